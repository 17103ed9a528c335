// What a CGI program is started with: its absolute path and directory, the
// interpreter that runs it, and the environment of the CGI contract. Shared
// by the CGI gateway and the exec directive of server-side includes.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/durablefile.h"
#include "platform/nativepath.h"
#include "platform/spawn.h"
#include "webnews/http/httpsession.h"

namespace {

// The PATH of every program the gateways start.
const char* const cgipath = "/usr/local/bin:/usr/bin:/bin";

// `path` made absolute against the server's directory, its leading ".."
// steps taken off that directory.
std::string absolutepath(const std::string& path)
{
    if (!path.empty() && path[0] == '/')
        return path;
    char buf[4096];
    if (!::getcwd(buf, sizeof buf))
        return path;
    std::string base = buf;
    std::string rest = path;
    for (;;) {
        if (rest.compare(0, 2, "./") == 0) {
            rest.erase(0, 2);
        } else if (rest.compare(0, 3, "../") == 0) {
            rest.erase(0, 3);
            size_t slash = base.rfind('/');
            base.resize(slash == std::string::npos || slash == 0 ? 1 : slash);
        } else {
            break;
        }
    }
    if (base.back() != '/')
        base += '/';
    return base + rest;
}

std::string lower(std::string s)
{
    for (char& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

} // namespace

bool httpsession::cgicommand(const std::string& path, std::string& program, std::string& directory,
                             std::vector<std::string>& argv)
{
    program = absolutepath(nativepath(path));
    size_t slash = program.rfind('/');
    size_t dot = program.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
        return false;
    std::string ext = lower(program.substr(dot));
    directory = program.substr(0, slash == 0 ? 1 : slash);
    argv.clear();
    std::string mapped;
    if (findsymbol(ext, mapped) && !mapped.empty()) {
        // The interpreter's words, split at blanks; no shell reads them.
        size_t at = 0;
        while (at < mapped.size()) {
            size_t end = mapped.find_first_of(" \t", at);
            if (end == std::string::npos)
                end = mapped.size();
            if (end > at)
                argv.push_back(mapped.substr(at, end - at));
            at = end + 1;
        }
    } else if (ext == ".pl") {
        argv = {"perl"};
    } else if (ext == ".tcl") {
        argv = {"tclsh"};
    } else if (ext == ".py") {
        argv = {"python3", "-u"};
    } else if (ext == ".sh") {
        argv = {"/bin/sh"};
    }
    // The interpreter is looked up where the child's own PATH would find it.
    if (argv.size() > 0) {
        std::string found = findprogram(argv[0], cgipath);
        if (!found.empty())
            argv[0] = found;
    }
    argv.push_back(program);
    return true;
}

std::vector<std::string> httpsession::cgienvironment(const std::string& program)
{
    std::vector<std::string> env;
    env.push_back(std::string("PATH=") + cgipath);
    for (const char* name : {"LANG", "TZ"})
        if (const char* v = ::getenv(name))
            env.push_back(std::string(name) + "=" + v);
    for (const auto& [name, value] : cgivariables(program))
        env.push_back(name + "=" + value);
    return env;
}

std::vector<std::pair<std::string, std::string>> httpsession::cgivariables(const std::string& program)
{
    std::vector<std::pair<std::string, std::string>> vars;
    auto add = [&vars](const char* name, const std::string& value) { vars.emplace_back(name, value); };
    add("AUTH_TYPE", authscheme);
    add("CONTENT_LENGTH", std::to_string(contentlength));
    // The whole value: a multipart body cannot be read without its boundary.
    auto fulltype = headermap.find("HTTP_CONTENT_TYPE");
    add("CONTENT_TYPE", fulltype != headermap.end() ? fulltype->second : contenttype);
    add("GATEWAY_INTERFACE", "CGI/1.1");
    // A user's own program would collect its visitors' passwords.
    if (!userrequest)
        add("HTTP_AUTHORIZATION", authscheme + " " + credentials);
    add("HTTP_USER_AGENT", useragent);
    add("HTTP_COOKIE", cookie);
    add("HTTP_HOST", host);
    add("HTTP_REFERER", referer);
    add("PATH_TRANSLATED", program);
    add("PATH_INFO", pathinfo);
    add("QUERY_STRING", querytext);
    add("REMOTE_ADDR", peeraddress.c_str());
    add("REMOTE_HOST", peerhostname.c_str());
    add("REMOTE_USER", user);
    add("REQUEST_METHOD", ispost ? "POST" : "GET");
    add("SCRIPT_NAME", scriptname);
    add("SCRIPT_PATH", scriptpath);
    add("SERVER_NAME", host.empty() ? std::string(localaddress.c_str()) : host);
    add("SERVER_PORT", std::to_string(localport()));
    add("SERVER_PROTOCOL", tlson ? "https" : "http");
    add("SERVER_SOFTWARE", tlson ? "Harrowin-WEB (SSL)" : "Harrowin-WEB");
    return vars;
}

size_t httpsession::cgibody(char* buffer, size_t count)
{
    if (bodyleft == 0)
        return 0;
    activitytime = now();
    int n = readbody(buffer, static_cast<size_t>(std::min<uint64_t>(bodyleft, count)));
    if (n <= 0) {
        // The client stopped sending: the program is ended rather than
        // shown an early end it could take for the whole body.
        bodyleft = 0;
        keepalive = 0;
        gatewaycancel.store(1);
        return 0;
    }
    bodyleft -= static_cast<uint64_t>(n);
    activitytime = now();
    return static_cast<size_t>(n);
}

int httpsession::cgiinput(int& fd)
{
    fd = -2;
    if (bodyleft == 0)
        return 1;
    if (spoolfd != -1 && inbegin == inend) {
        // The loop spooled it whole: the program reads the file itself.
        struct stat st;
        off_t at = ::lseek(spoolfd, 0, SEEK_CUR);
        if (::fstat(spoolfd, &st) != 0 || at < 0)
            return -1;
        uint64_t there = static_cast<uint64_t>(st.st_size - at);
        uint64_t wanted = bodyleft;
        bodyleft = 0;
        if (there < wanted)
            return 0;
        fd = spoolfd;
        return 1;
    }
    // In memory (read from the connection here when no loop took it in).
    std::string body;
    body.resize(static_cast<size_t>(std::min<uint64_t>(bodyleft, maxdiscard)));
    size_t got = 0;
    while (got < body.size()) {
        int n = readbody(body.data() + got, body.size() - got);
        if (n <= 0) {
            bodyleft = 0;
            keepalive = 0;
            return 0;
        }
        got += static_cast<size_t>(n);
    }
    bodyleft -= got;
    if (bodyleft == 0) {
        // A pipe that holds it all, its writing end closed.
        int p[2];
        if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) == 0) {
            if (::fcntl(p[1], F_GETPIPE_SZ) < static_cast<int>(got))
                ::fcntl(p[1], F_SETPIPE_SZ, static_cast<int>(got));
            ssize_t w = ::write(p[1], body.data(), got);
            ::close(p[1]);
            if (w == static_cast<ssize_t>(got)) {
                int f = ::fcntl(p[0], F_GETFL);
                ::fcntl(p[0], F_SETFL, f & ~O_NONBLOCK);
                fd = p[0];
                return 1;
            }
            ::close(p[0]);
        }
    }
    // Too large for a pipe: an unnamed file.
    int file = makespoolfile();
    if (file == -1 || !writeall(file, body.data(), got)) {
        if (file != -1)
            ::close(file);
        return -1;
    }
    char piece[65536];
    while (bodyleft > 0) {
        int n = readbody(piece, static_cast<size_t>(std::min<uint64_t>(bodyleft, sizeof piece)));
        if (n <= 0 || !writeall(file, piece, static_cast<size_t>(n))) {
            ::close(file);
            bodyleft = 0;
            keepalive = 0;
            return n <= 0 ? 0 : -1;
        }
        bodyleft -= static_cast<uint64_t>(n);
    }
    ::lseek(file, 0, SEEK_SET);
    fd = file;
    return 1;
}

void httpsession::gatewayfailed()
{
    status = 500;
    keepalive = 0;
    std::string head = (version.empty() ? std::string("HTTP/0.9") : version) + " 500 Server Error\r\n";
    head += tlson ? "Server: Harrowin-WEB (SSL)\r\n" : "Server: Harrowin-WEB\r\n";
    head += "Content-Length: 0\r\nConnection: close\r\n\r\n";
    sendall(head);
}
