// Sending messages over POP3: TOP and RETR, and the action scripts that
// run on a message before RETR sends it.
#include <algorithm>
#include <cstdio>
#include <string>
#include <sys/stat.h>

#include "core/configfile.h"
#include "core/wirenumber.h"
#include "mail/pop3/pop3session.h"
#include "platform/nativepath.h"
#include "store/mailstore.h"

namespace {

// Multi-line answers go out in writes of about this size.
constexpr size_t sendchunk = 64 * 1024;
// Longest line piece TOP reads from a message file at a time.
constexpr int toplinemax = 8193;

bool fileexists(const refstring& path)
{
    struct stat s;
    return ::stat(path.c_str(), &s) == 0 && S_ISREG(s.st_mode);
}

} // namespace

bool pop3session::cmdtop()
{
    bool present = false;
    uint32_t number = linebuffer[3] == ' ' ? messagenumber(linebuffer + 4, present) : 0;
    std::string error;
    listedmessage* m = pick(number, present, error);
    if (!m)
        return reply(error);
    // The line count: fewer than two numbers give 0 lines; a count past
    // any file's length sends the whole message, one that overflows is refused.
    int lines = 0;
    {
        const char* p = linebuffer + 4;
        while (*p == ' ' || *p == '\t')
            ++p;
        while (*p >= '0' && *p <= '9')
            ++p;
        while (*p == ' ' || *p == '\t')
            ++p;
        const char* end = p;
        while (*end >= '0' && *end <= '9')
            ++end;
        uint64_t n = 0;
        if (end > p && !parsedecimal(p, static_cast<size_t>(end - p), n))
            return reply("-ERR invalid message number\r\n");
        lines = n > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(n);
    }
    storefile* f = store->openfile(m->path, 1);
    if (!store->good(f)) {
        store->close(f);
        return reply("-ERR invalid message number\r\n");
    }
    bool ok = sendmessage(number, f, lines);
    store->close(f);
    return ok;
}

bool pop3session::cmdretr()
{
    bool present = false;
    uint32_t number = linebuffer[4] == ' ' ? messagenumber(linebuffer + 5, present) : 0;
    std::string error;
    listedmessage* m = pick(number, present, error);
    if (!m)
        return reply(error);
    // The action scripts run before anything of the message goes out; the
    // message is sent as the file is afterwards.
    runactions(m->path);
    storefile* f = store->openfile(m->path, 1);
    if (!store->good(f)) {
        store->close(f);
        return reply("-ERR invalid message number\r\n");
    }
    bool ok = sendmessage(number, f, -1);
    store->close(f);
    return ok;
}

bool pop3session::sendlost()
{
    debuglog("POP server: '" + peerhostname + "' unexpectedly disconnected from '" + localhostname + "'");
    return false;
}

bool pop3session::sendmessage(uint32_t number, storefile* f, int toplines)
{
    // The session's buffer keeps its room from message to message.
    std::string& out = sendbuffer;
    out.clear();
    char line[80];
    std::snprintf(line, sizeof line, "+OK message %lu follows\r\n", static_cast<unsigned long>(number));
    if (config->VERBOSE > 1)
        traceline(line);
    out = line;
    // Whether what went out so far ends with CR LF (the "+OK" line does).
    bool endscrlf = true;
    auto flush = [this, &out]() {
        bool ok = out.empty() || write(out.data(), static_cast<int>(out.size())) == static_cast<int>(out.size());
        out.clear();
        return ok;
    };

    if (toplines < 0) {
        // The file as stored, dots already doubled.
        uint64_t left = store->filesize(f);
        char previous = '\n';
        for (;;) {
            // Room for the rest of the file and one byte more, which finds its end.
            size_t want = static_cast<size_t>(std::min<uint64_t>(left + 1, sendchunk));
            size_t have = out.size();
            out.resize(have + want);
            int n = store->read(f, &out[have], static_cast<int>(want));
            out.resize(have + static_cast<size_t>(n > 0 ? n : 0));
            if (n <= 0)
                break;
            left = left > static_cast<uint64_t>(n) ? left - static_cast<uint64_t>(n) : 0;
            const char* end = out.data() + out.size();
            endscrlf = end[-1] == '\n' && (n >= 2 ? end[-2] : previous) == '\r';
            previous = end[-1];
            if (out.size() >= sendchunk && !flush())
                return sendlost();
        }
    } else {
        // The header, the blank line and `toplines` body lines, each line
        // with one CR LF; a long line comes from readline in pieces.
        char piece[toplinemax];
        bool linestart = true;
        bool inbody = false;
        int bodyline = 0;
        int n;
        while ((n = store->readline(f, piece, toplinemax, '\n', 0)) > 0) {
            bool complete = piece[n - 1] == '\n';
            if (linestart && !inbody && (piece[0] == '\r' || piece[0] == '\n')) {
                inbody = true;
                bodyline = 0;
            }
            int len = n;
            if (complete) {
                --len;
                if (len > 0 && piece[len - 1] == '\r')
                    --len;
            }
            out.append(piece, static_cast<size_t>(len));
            if (complete)
                out += "\r\n";
            linestart = complete;
            if (out.size() >= sendchunk && !flush())
                return sendlost();
            if (complete && inbody) {
                if (bodyline >= toplines)
                    break;
                ++bodyline;
            }
        }
        endscrlf = linestart;
    }
    out += endscrlf ? ".\r\n" : "\r\n.\r\n";
    if (!flush())
        return sendlost();
    return true;
}

void pop3session::runactions(const refstring& path)
{
    refstring rootname = config->setting(&configsettings::ROOT);
    refstring defaultdomain = config->setting(&configsettings::DEFAULT);
    stringlist scripts;
    config->getsymbols(scripts, "/=ACTION");
    if (!scripts.empty()) {
        script.setscript("", 0);
        refstring file;
        while (scripts.popfront(file)) {
            try {
                script.loadmessage(path, rootname, defaultdomain, 1, 0);
                if (script.runscript(path, file) == 0)
                    break;
            } catch (...) {
                debuglog("Error during action processing... '" + file + "'");
            }
        }
    }

    refstring dir = "~" + user + "/=USERROOT";
    if (!config->getsymbol(dir))
        config->getuserrootdir(dir, user);
    dir = dir + "/" + user;
    refstring file = nativepath((dir + "/action.wds").c_str()).c_str();
    if (!fileexists(file)) {
        file = nativepath((dir + "/.action").c_str()).c_str();
        if (!fileexists(file))
            return;
    }
    try {
        script.setscript(dir, 1);
        script.loadmessage(path, user, defaultdomain, 1, 0);
        script.runscript(path, file);
    } catch (...) {
        debuglog("Error during action processing... '" + file + "'");
    }
}
