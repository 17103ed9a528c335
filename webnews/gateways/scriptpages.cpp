// Script pages: a .wds page runs in the session's script engine with the
// request's CGI variables and form input; what it prints is the response.
// The server writes the status line and its prepared lines first, except
// for the ".nph_" forms, which write their own head.
#include <exception>

#include "core/configfile.h"
#include "webnews/http/httpsession.h"

namespace {

refstring rs(const std::string& s)
{
    return refstring(s.data(), static_cast<unsigned>(s.size()));
}

// The boundary parameter of a multipart Content-Type line.
std::string boundaryof(const std::string& value)
{
    size_t at = value.find("boundary=");
    if (at == std::string::npos)
        return "";
    std::string b = value.substr(at + 9);
    if (!b.empty() && b[0] == '"') {
        size_t end = b.find('"', 1);
        return b.substr(1, end == std::string::npos ? std::string::npos : end - 1);
    }
    size_t end = b.find_first_of("; \t");
    return end == std::string::npos ? b : b.substr(0, end);
}

} // namespace

uint64_t httpsession::scriptbodylimit() const
{
    // The body is read whole before the page runs: bounded by SIZELIMIT.
    return config->SIZELIMIT ? config->SIZELIMIT : 16u * 1024 * 1024;
}

int httpsession::runscript(const std::string& head, const std::string& path, int& hascontentlength)
{
    hascontentlength = 0;
    keepalive = 0;
    std::string page, directory;
    std::vector<std::string> argv;
    if (!cgicommand(path, page, directory, argv))
        return 0;

    if (contentlength > scriptbodylimit()) {
        sendfixed(413);
        return 1;
    }
    std::string body;
    if (contentlength > 0) {
        body.resize(static_cast<size_t>(contentlength));
        size_t got = 0;
        while (got < body.size()) {
            size_t n = cgibody(body.data() + got, body.size() - got);
            if (n == 0)
                break;
            got += n;
        }
        if (got < body.size()) {
            // The client went away mid-body: a page never runs on part of it.
            keepalive = 0;
            sendfixed(400);
            return 1;
        }
    }

    auto set = [this](const char* name, const std::string& value) { engine().setheader(name, rs(value)); };
    set("SERVER_NAME", host);
    set("GATEWAY_INTERFACE", "CGI/1.1");
    set("SERVER_SOFTWARE", tlson ? "Harrowin-WEB (SSL)" : "Harrowin-WEB");
    set("SERVER_PROTOCOL", tlson ? "https" : "http");
    set("SERVER_PORT", std::to_string(localport()));
    set("AUTH_TYPE", authscheme);
    set("REMOTE_ADDR", peeraddress.c_str());
    set("REMOTE_HOST", peerhostname.c_str());
    set("REMOTE_USER", user);
    set("SCRIPT_PATH", scriptpath);
    set("SCRIPT_NAME", scriptname);
    set("PATH_TRANSLATED", page);
    set("PATH_INFO", pathinfo);
    set("REQUEST_METHOD", ispost ? "POST" : "GET");
    set("QUERY_STRING", querytext);
    set("CONTENT_TYPE", contenttype);
    set("CONTENT_LENGTH", std::to_string(contentlength));
    set("HTTP_USER_AGENT", useragent);
    set("HTTP_HOST", host);
    set("HTTP_COOKIE", cookie);
    // A user's own page would collect its visitors' passwords.
    if (!userrequest)
        set("HTTP_AUTHORIZATION", authscheme + " " + credentials);
    set("HTTP_REFERER", referer);

    // Made before the run is marked, so a cancel always finds it.
    engine();
    gatewaycancel.store(0);
    gatewayrunning.store(1);
    activitytime = now();
    if (!isnph) {
        std::string out = (version.empty() ? std::string("HTTP/0.9") : version) + " 200 OK\r\n" + head +
                          "Connection: close\r\n";
        sendall(out);
    }
    engine().status = 200;
    engine().bytecount = 0;
    // HEAD: the page runs as for GET, but only its head lines go out.
    discardwrites = ishead ? linestart : 0;
    try {
        if (userrequest)
            engine().setscript(rs(docroot), 1);
        else
            engine().setscript(rs(directory), 0);
        auto found = headermap.find("HTTP_CONTENT_TYPE");
        std::string boundary = found == headermap.end() ? "" : boundaryof(found->second);
        engine().parseform(static_cast<uint32_t>(body.size()), ispost, isput, rs(querytext), rs(contenttype), body,
                         boundary);
        engine().readrequest(rs(user), userrequest ? refstring("") : rs(password), rs(host));
        engine().runscript(refstring(""), rs(page));
    } catch (const std::exception&) {
        debuglog(refstring(("Error during filter processing... '" + page + "'").c_str()));
    }
    discardwrites = 0;
    if (!ishead)
        bytesout += engine().bytecount;
    status = static_cast<int>(engine().status);
    gatewayrunning.store(0);
    return 1;
}
