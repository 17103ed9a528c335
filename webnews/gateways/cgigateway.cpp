// The CGI gateway: runs a program for one request and relays its answer.
// The program's header block is collected (bounded) and turned into the
// response head; the body then streams to the client as it comes. The child
// leads its own process group, which a cancel (time limit, shutdown) ends.
// In a pool run, once the answer has passed what may wait for its client,
// the program's output pipe goes to the connection's loop, which reads it
// as the client reads: the program waits on its pipe, not a pool thread.
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <strings.h>
#include <unistd.h>

#include "platform/spawn.h"
#include "webnews/http/httpsession.h"

namespace {

// A program's head larger than this is a failure, not a response.
constexpr size_t maxcgihead = 64 * 1024;

bool startswith(const std::string& line, const char* word)
{
    return strncasecmp(line.c_str(), word, std::strlen(word)) == 0;
}

} // namespace

int httpsession::runCGI(const std::string& head, const std::string& path, int& hascontentlength)
{
    hascontentlength = 0;
    std::string program, directory;
    std::vector<std::string> argv;
    if (!cgicommand(path, program, directory, argv))
        return 0;
    // The program runs from its path: the descriptor resolution opened is
    // not held while it runs (nor while its answer waits for the client).
    closetarget();
    argv.push_back(querytext);
    std::vector<std::string> env = cgienvironment(program);
    spawnoptions options;
    options.directory = directory;
    options.environment = &env;
    int input = -2;
    if (cgiinput(input) <= 0) {
        // The client stopped sending (or the body could not be kept): the
        // program is not started rather than shown an early end it could
        // take for the whole body.
        gatewayfailed();
        return 1;
    }
    options.stdinfd = input;
    // A pipe or file made for it goes when the program has started; the
    // spool file is the session's.
    struct inputend {
        int fd;
        ~inputend()
        {
            if (fd >= 0)
                ::close(fd);
        }
    } closeinput{input == spoolfd ? -1 : input};
    streamhandoff handing;

    std::string reason = "OK";
    std::string line;           // the header line being collected
    std::string headers = head; // prepared lines, then the program's
    size_t headsize = 0;
    bool inhead = true;
    bool clientgone = false;
    uint64_t bodylimit = UINT64_MAX; // the program's Content-Length
    uint64_t relayed = 0;

    auto relay = [this, &clientgone, &handing](const char* data, size_t length) {
        if (poolrun) {
            putresult r = poolput(data, length, true);
            if (r == putfailed) {
                clientgone = true;
                return false;
            }
            // Past what may wait: the loop reads the rest as the client does.
            if (r == putfull)
                handing.wanted = true;
            bytesout += length;
            return true;
        }
        size_t sent = 0;
        while (sent < length) {
            int r = write(data + sent, static_cast<int>(length - sent));
            if (r <= 0) {
                clientgone = true;
                return false;
            }
            sent += static_cast<size_t>(r);
            bytesout += static_cast<uint64_t>(r);
        }
        return true;
    };
    auto body = [&](const char* data, size_t length) {
        if (ishead)
            return true; // drained, never sent
        if (relayed >= bodylimit)
            return true;
        size_t n = static_cast<size_t>(std::min<uint64_t>(length, bodylimit - relayed));
        relayed += n;
        return relay(data, n);
    };
    auto output = [&](const char* data, size_t length) -> bool {
        activitytime = now();
        if (!inhead)
            return body(data, length);
        for (size_t i = 0; i < length; i++) {
            char c = data[i];
            if (c == '\r')
                continue;
            if (c != '\n') {
                line += c;
                if (++headsize > maxcgihead) {
                    return false;
                }
                continue;
            }
            headsize++;
            if (line.size() <= 1) {
                // The end of the head: send it, then the rest as body.
                inhead = false;
                std::string out = (version.empty() ? std::string("HTTP/0.9") : version) + " " +
                                  std::to_string(status) + " " + reason + "\r\n";
                if (!hascontentlength)
                    out += "Connection: close\r\n";
                out += headers;
                out += "\r\n";
                if (!sendall(out)) {
                    clientgone = true;
                    return false;
                }
                return body(data + i + 1, length - i - 1);
            }
            if (startswith(line, "Content-Length:")) {
                char* end = nullptr;
                const char* v = line.c_str() + 15;
                errno = 0;
                unsigned long long n = std::strtoull(v, &end, 10);
                if (errno == 0 && end != v) {
                    hascontentlength = 1;
                    bodylimit = n;
                }
            } else if (startswith(line, "Location:")) {
                status = 302;
                reason = "REDIRECTED";
            } else if (startswith(line, "Status:")) {
                int code = 0;
                char text[256] = "";
                if (std::sscanf(line.c_str() + 7, "%d %255[^\r\n]", &code, text) >= 1 && code >= 100 &&
                    code <= 999) {
                    status = code;
                    reason = text;
                }
            }
            headers += line;
            headers += "\r\n";
            line.clear();
        }
        return true;
    };

    gatewaycancel.store(0);
    gatewayrunning.store(1);
    activitytime = now();
    runresult r = runstream(argv, options, nullptr, output, &gatewaycancel, true, 8191, 2000, &handing);
    if (handing.pid != -1) {
        // The answer's end and the request's are the loop's (endsource).
        handsource(handing.outfd, handing.pid, hascontentlength ? bodylimit - relayed : UINT64_MAX,
                   hascontentlength != 0);
        return 1;
    }
    gatewayrunning.store(0);
    dropspool();
    if (!r.started) {
        int error = errno;
        std::string command;
        for (const std::string& a : argv)
            command += (command.empty() ? "" : " ") + a;
        debuglog(refstring(("CreateProcess(\"" + command + "\") failed: " + std::to_string(error)).c_str()));
        gatewayfailed();
        return 1;
    }
    if (inhead) {
        // Output ended (or broke the rules) before the blank line.
        if (!clientgone)
            gatewayfailed();
        status = 500;
        hascontentlength = 0;
        return 1;
    }
    if (clientgone || (hascontentlength && !ishead && relayed < bodylimit))
        hascontentlength = 0; // a short body: the connection closes
    return 1;
}
