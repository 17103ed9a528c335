// The forwarding proxy of the web session: an admitted client's absolute
// URL is fetched from its server (or through a further proxy) over a new
// HTTP/1.0 connection, the answer relayed and, when nothing in the request
// or answer is private, kept in the proxy cache.
//
// A copy is never served without asking upstream: the proxy's own
// conditional request (If-Modified-Since with the copy's date) gets the
// copy on a 304, and so does any request while the server cannot be
// reached. A client's own If-Modified-Since goes upstream as it is and the
// server's 304 goes back to the client.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <ostream>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/configfile.h"
#include "core/locks.h"
#include "core/netsocket.h"
#include "core/textcase.h"
#include "core/tlsconnection.h"
#include "core/wirenumber.h"
#include "webnews/proxy/bypassmatch.h"
#include "webnews/proxy/cacheprune.h"
#include "webnews/proxy/cachefilename.h"
#include "webnews/http/httpsession.h"

#include <arpa/inet.h>
#include "webnews/proxy/proxycache.h"
#include "webnews/proxy/proxypermission.h"
#include "webnews/proxy/proxytarget.h"

namespace {

const char notfoundtext[] = "HTTP/1.0 404\r\nConnection: close\r\n\r\n"
                            "<html><head><title>404 NOT FOUND</title></head><body><b>404 NOT FOUND</b></body></html>";
const char failedtext[] =
    "HTTP/1.0 500\r\nConnection: close\r\n\r\n"
    "<html><head><title>500 SERVER ERROR</title></head><body><b>500 SERVER ERROR</b></body></html>";

// Request headers that belong to one connection, never forwarded (the
// upstream request is HTTP/1.0 and made by the proxy).
const char requesthop[] = ",connection,proxy-connection,keep-alive,proxy-authorization,proxy-authenticate,te,"
                          "trailer,transfer-encoding,upgrade,expect,if-modified-since,";
// Answer headers that belong to the upstream connection.
const char answerhop[] = ",connection,proxy-connection,keep-alive,proxy-authenticate,proxy-authorization,";

std::atomic<time_t> lastpurge{0};

std::string lowername(const std::string& line)
{
    std::string name = line.substr(0, line.find(':'));
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t'))
        name.pop_back();
    for (char& c : name)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return name;
}

// ",a,b," of the names a Connection value lists, lower case.
std::string connectiontokens(const std::string& value)
{
    std::string out = ",";
    for (char c : value) {
        if (c == ',')
            out += ',';
        else if (c != ' ' && c != '\t')
            out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return out + ",";
}

// A line as read, ended with CR LF whatever it ended with.
std::string withcrlf(const char* data, int n)
{
    std::string line(data, static_cast<size_t>(n));
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.pop_back();
    return line + "\r\n";
}

bool listed(const std::string& list, const std::string& name)
{
    return !name.empty() && list.find("," + name + ",") != std::string::npos;
}

bool contains(const std::string& text, const char* word)
{
    return strcasestr(text.c_str(), word) != nullptr;
}

bool writefully(int fd, const char* data, size_t length)
{
    while (length > 0) {
        ssize_t r = ::write(fd, data, length);
        if (r <= 0)
            return false;
        data += r;
        length -= static_cast<size_t>(r);
    }
    return true;
}

// The copy being written for one answer: dropped when it cannot be
// written or grows past the cache's size.
struct copywriter {
    int fd = -1;
    std::string path;
    uint64_t written = 0, limit = 0;
    void add(const char* data, size_t length)
    {
        if (fd == -1)
            return;
        written += length;
        if (written > limit || !writefully(fd, data, length))
            drop();
    }
    void drop()
    {
        if (fd != -1) {
            ::close(fd);
            ::unlink(path.c_str());
            fd = -1;
        }
    }
};

// Checks how an upstream answer head frames its body: true when sound, with
// its Content-Length (when it has one) in `haslength` and `length`; false
// for two different lengths, a length that is no number, a length beside
// Transfer-Encoding, or a bare CR inside a line. Relayed on a kept-alive
// client connection, such an answer could put a second answer in the
// client's queue.
bool soundframing(const std::string& statusline, const std::vector<std::string>& lines, bool& haslength,
                  uint64_t& length)
{
    auto barecr = [](const std::string& line) { return line.find('\r') < line.size() - 2; };
    if (barecr(statusline))
        return false;
    bool chunked = false;
    haslength = false;
    for (const std::string& line : lines) {
        if (barecr(line))
            return false;
        std::string lname = lowername(line);
        if (lname == "transfer-encoding")
            chunked = true;
        if (lname != "content-length")
            continue;
        std::string_view value(line);
        value.remove_prefix(line.find(':') + 1);
        value.remove_suffix(2);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
            value.remove_prefix(1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
            value.remove_suffix(1);
        uint64_t v = 0;
        if (!parsedecimal(value, v) || (haslength && v != length))
            return false;
        haslength = true;
        length = v;
    }
    return !(chunked && haslength);
}

} // namespace

int httpsession::isproxyrequest()
{
    headermap.clear();
    proxyheaders.clear();
    proxyhttps = 0;
    size_t skip;
    if (strncasecmp(url.c_str(), "http://", 7) == 0)
        skip = 7;
    else if (strncasecmp(url.c_str(), "https://", 8) == 0)
        skip = 8;
    else
        return 0;
    if (!config)
        return 0;

    // Host and port run to the path; a bracketed IPv6 literal keeps its colons.
    size_t end = url.find_first_of("/?#", skip);
    std::string authority = url.substr(skip, end == std::string::npos ? std::string::npos : end - skip);
    std::string path = end == std::string::npos ? "/" : url.substr(end);
    if (path[0] != '/')
        path = "/" + path;
    std::string h, p;
    if (!authority.empty() && authority[0] == '[') {
        size_t close = authority.find(']');
        if (close == std::string::npos)
            return 0;
        h = authority.substr(1, close - 1);
        if (close + 1 < authority.size() && authority[close + 1] == ':')
            p = authority.substr(close + 2);
    } else {
        size_t colon = authority.find(':');
        h = authority.substr(0, colon);
        if (colon != std::string::npos)
            p = authority.substr(colon + 1);
    }
    // Only an absolute URL asks for the proxy: the admission list is read then.
    if (!proxyclientadmitted(config, peeraddress, peerhostname)) {
        // Any client may name this server's own resources in the absolute
        // form (RFC 9112 3.2.2): by its address, or its own name, on this port.
        bool ours = equalsnocase(h.c_str(), localaddress.c_str()) ||
                    equalsnocase(h.c_str(), config->setting(&configsettings::DEFAULT).c_str()) ||
                    (equalsnocase(h.c_str(), "localhost") && localaddress.equals("127.0.0.1"));
        int expected = p.empty() ? (skip == 8 ? 443 : 80) : std::atoi(p.c_str());
        if (ours && expected == localport())
            url = path;
        return 0;
    }
    proxyhttps = skip == 8;
    if (p.empty())
        p = proxyhttps ? "443" : "80";
    proxyauthority = authority;

    bool local = h.empty() || equalsnocase(h.c_str(), config->setting(&configsettings::DEFAULT).c_str()) ||
                 equalsnocase(h.c_str(), "127.0.0.1") || equalsnocase(h.c_str(), "localhost");
    refstring bypass("/=BYPASSPROXY");
    if (!local && config->getsymbol(bypass))
        local = bypassmatch(h, bypass.c_str());
    in_addr numeric{};
    proxylookup = 0;
    if (!local && onloop && ::inet_pton(AF_INET, h.c_str(), &numeric) != 1) {
        // Forwarded for now; the pool looks the name up before it acts.
        proxylookup = 1;
        lookuphost = h;
        lookuppath = path;
    } else if (!local)
        local = resolvehost(refstring(h.c_str())).equals(localaddress.c_str());

    int forwarded = 0;
    if (local)
        url = path;
    else {
        forwarded = 1;
        std::string further = config->setting(&configsettings::HTTP_PROXY).c_str();
        if (!further.empty()) {
            size_t colon = further.rfind(':');
            proxyhost = further.substr(0, colon);
            proxyport = colon == std::string::npos ? "80" : further.substr(colon + 1);
            forwardtarget = url;
            // The further proxy speaks TLS with the server itself.
            proxyhttps = 0;
        } else {
            proxyhost = h;
            proxyport = p;
            forwardtarget = path;
        }
    }
    if (tracelevel > 9)
        debuglog(refstring(("proxy=" + std::to_string(forwarded) + ", host='" + h + "', port = " + p + ", url='" +
                            (forwarded ? forwardtarget : path) + "'")
                               .c_str()));
    return forwarded;
}

void httpsession::settleproxylookup()
{
    proxylookup = 0;
    if (resolvehost(refstring(lookuphost.c_str())).equals(localaddress.c_str())) {
        // This server after all: its own resource, served here.
        url = lookuppath;
        isproxy = 0;
    }
}

int httpsession::checkproxycache(time_t& datetime, std::string& datetext)
{
    return judgecachecopy(cachedirectory(config) + "/" + cachefilename(url), time(nullptr), datetime, datetext);
}

int httpsession::getproxycache()
{
    std::string path = cachedirectory(config) + "/" + cachefilename(url);
    keepalive = 0;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    struct stat st;
    std::string head;
    bool readable = fd != -1 && ::fstat(fd, &st) == 0;
    size_t headend = std::string::npos;
    if (readable) {
        char buffer[8192];
        while (head.size() < maxhead && headend == std::string::npos) {
            ssize_t n = ::pread(fd, buffer, sizeof buffer, static_cast<off_t>(head.size()));
            if (n <= 0)
                break;
            head.append(buffer, static_cast<size_t>(n));
            headend = head.find("\r\n\r\n");
        }
        readable = headend != std::string::npos;
    }
    if (!readable) {
        if (fd != -1)
            ::close(fd);
        ::unlink(path.c_str());
        status = 500;
        sendall(failedtext, sizeof failedtext - 1);
        endconnection();
        return 0;
    }
    head.resize(headend + 4);
    int code = 0;
    std::sscanf(head.c_str(), "%*s %d", &code);
    status = code;
    // The copy answers this request only: the connection closes after it.
    size_t firstline = head.find("\r\n") + 2;
    std::string out = head.substr(0, firstline) + "Connection: close\r\n" + head.substr(firstline);
    uint64_t body = static_cast<uint64_t>(st.st_size) - head.size();
    activitytime = now();
    bool sent = sendall(out);
    if (sent && !ishead && !sendfiledata(fd, head.size(), body)) {
        // Shorter than it said: a broken copy.
        ::unlink(path.c_str());
        endconnection();
    }
    ::close(fd);
    return 1;
}

int httpsession::forwardproxy(const std::string& headers, int& hascontentlength)
{
    hascontentlength = 0;
    std::string cachedir = cachedirectory(config);
    std::string name = cachefilename(url);
    // Copies serve and take only GET and HEAD requests that carry nothing
    // private ("Cache-Control: public" notwithstanding).
    bool privaterequest = headermap.count("HTTP_AUTHORIZATION") || headermap.count("HTTP_COOKIE");
    bool usecache = isget && !ispost && !nocache && !privaterequest;
    time_t copytime = 0;
    std::string copydate;
    int cached = usecache && checkproxycache(copytime, copydate);
    bool ownconditional = cached && ifmodifiedsince.empty();

    auto fallback = [&](const char* text, size_t length, int code) {
        if (cached)
            return getproxycache();
        status = code;
        keepalive = 0;
        sendall(text, length);
        endconnection();
        return 0;
    };

    // The target is checked at the address connected to (a further proxy
    // is the administrator's choice).
    refstring dotted = resolvehost(refstring(proxyhost.c_str()));
    bool further = !config->setting(&configsettings::HTTP_PROXY).isempty();
    if (!further && !dotted.equals("0.0.0.0") &&
        !proxytargetallowed(config, refstring(proxyhost.c_str()), dotted)) {
        keepalive = 0;
        sendfixed(403);
        return 0;
    }
    tlsconnection remote(0, '\n');
    if (config->TIMEOUT > 0)
        remote.timeout = config->TIMEOUT;
    int reached = dotted.equals("0.0.0.0") ? 0 : remote.connect(dotted, refstring(proxyport.c_str()));
    if (reached > 0 && proxyhttps) {
        // The server's certificate must name the host of the URL.
        remote.host = proxyhost.c_str();
        remote.setcapaths(config->setting(&configsettings::CAFILE), config->setting(&configsettings::CAPATH));
        if (remote.tlsconnect("", 1, 0) != 1) {
            debuglog("HTTP proxy Enable SSL failed");
            reached = 0;
        }
    }
    if (reached < 1)
        return fallback(notfoundtext, sizeof notfoundtext - 1, 404);
    if (tracelevel > 1)
        debuglog(refstring(("Connected to '" + proxyhost + ":" + proxyport + "', len = " +
                            std::to_string(contentlength) + ", '" + forwardtarget + "'")
                               .c_str()));

    // The request line, the conditional and the client's lines that go on.
    const char* word = ishead ? "HEAD" : ispost ? "POST" : isget ? "GET" : isput ? "PUT" : isdelete ? "DELETE"
                                                                                                    : "UNKNOWN";
    std::string request = std::string(word) + " " + forwardtarget.substr(0, 1024) + " HTTP/1.0\r\n";
    // The URL names the server; a client's own Host would get a page made
    // for another site stored under this URL (RFC 9112 3.2.2).
    request += "Host: " + proxyauthority.substr(0, 1024) + "\r\n";
    if (!ifmodifiedsince.empty())
        request += "If-Modified-Since: " + ifmodifiedsince.substr(0, 1024) + "\r\n";
    else if (cached && !copydate.empty())
        request += "If-Modified-Since: " + copydate.substr(0, 1024) + "\r\n";
    auto connection = headermap.find("HTTP_CONNECTION");
    std::string named = connection == headermap.end() ? "," : connectiontokens(connection->second);
    size_t at = 0;
    while (at < headers.size()) {
        size_t eol = headers.find("\r\n", at);
        eol = eol == std::string::npos ? headers.size() : eol + 2;
        std::string line = headers.substr(at, eol - at);
        at = eol;
        std::string lname = lowername(line);
        if (line != "\r\n" && lname != "host" && !listed(requesthop, lname) && !listed(named, lname))
            request += line;
    }
    request += "Connection: close\r\n\r\n";
    if (tracelevel > 1) {
        // Line ends as LF; credentials and cookies never reach the log.
        std::string shown;
        for (size_t b = 0; b < request.size();) {
            size_t e = request.find("\r\n", b);
            e = e == std::string::npos ? request.size() : e;
            std::string line = request.substr(b, e - b);
            std::string lname = lowername(line);
            if (lname == "authorization" || lname == "cookie")
                line = line.substr(0, line.find(':') + 1) + " ****";
            shown += line + "\n";
            b = e + 2;
        }
        debuglog(refstring(shown.c_str()));
    }
    if (remote.write(request.data(), static_cast<int>(request.size())) != static_cast<int>(request.size()))
        return fallback(failedtext, sizeof failedtext - 1, 500);

    // The request body.
    char buffer[8192];
    while (bodyleft > 0) {
        int n = readbody(buffer, static_cast<size_t>(std::min<uint64_t>(bodyleft, sizeof buffer)));
        if (n <= 0) {
            keepalive = 0;
            endconnection();
            return 0;
        }
        bodyleft -= static_cast<uint64_t>(n);
        if (remote.write(buffer, n) != n) {
            bodyleft = 0;
            return fallback(failedtext, sizeof failedtext - 1, 500);
        }
    }

    // The status line; interim (1xx) answers are passed over.
    std::string statusline;
    int code = 0;
    for (int interim = 0;; interim++) {
        int n = remote.readline(buffer, sizeof buffer - 1);
        if (n <= 0)
            return fallback(failedtext, sizeof failedtext - 1, 500);
        statusline = withcrlf(buffer, n);
        code = 0;
        std::sscanf(statusline.c_str(), "%*s %d", &code);
        if (code < 100 || code >= 200 || interim >= 8)
            break;
        while ((n = remote.readline(buffer, sizeof buffer - 1)) > 2) {
        }
        if (n <= 0)
            return fallback(failedtext, sizeof failedtext - 1, 500);
    }
    if (tracelevel > 1)
        debuglog(refstring(statusline.substr(0, statusline.find_first_of("\r\n")).c_str()));
    if (code < 100 || code > 999)
        return fallback(failedtext, sizeof failedtext - 1, 500);
    if (code == 304 && ownconditional) {
        remote.close();
        return getproxycache();
    }

    // The head, up to its empty line.
    std::vector<std::string> lines;
    size_t headbytes = statusline.size();
    for (;;) {
        int n = remote.readline(buffer, sizeof buffer - 1);
        if (n <= 0 || lines.size() > static_cast<size_t>(maxheaders) || headbytes > maxhead)
            return fallback(failedtext, sizeof failedtext - 1, 500);
        headbytes += static_cast<size_t>(n);
        if (n <= 2)
            break;
        lines.push_back(withcrlf(buffer, n));
    }
    bool haslength = false;
    uint64_t length = 0;
    if (!soundframing(statusline, lines, haslength, length)) {
        debuglog(refstring(("HTTP proxy refused an ambiguous answer from '" + proxyhost + ":" + proxyport + "'").c_str()));
        remote.close();
        keepalive = 0;
        sendfixed(502);
        return 0;
    }
    bool keep = usecache && !ishead && (code == 200 || code == 301);
    std::string upstreamnamed = ",";
    for (const std::string& line : lines)
        if (lowername(line) == "connection")
            upstreamnamed += connectiontokens(line.substr(line.find(':') + 1)).substr(1);
    std::string relayed;
    for (const std::string& line : lines) {
        std::string lname = lowername(line);
        if (listed(answerhop, lname) || listed(upstreamnamed, lname))
            continue;
        if (lname == "pragma" && contains(line, "no-cache"))
            keep = false;
        else if (lname == "cache-control") {
            if (contains(line, "no-store"))
                nostore = 1;
            if (contains(line, "no-store") || contains(line, "no-cache") || contains(line, "private"))
                keep = false;
        } else if (lname == "set-cookie" || lname == "set-cookie2" || lname == "vary")
            keep = false;
        relayed += line;
    }
    bool bodyless = ishead || code < 200 || code == 204 || code == 304;
    hascontentlength = bodyless || haslength;
    if (!hascontentlength)
        keepalive = 0;
    status = code;

    copywriter copy;
    copy.limit = cachemaxbytes(config);
    if (keep) {
        copy.fd = opencacheincoming(cachedir, name, copy.path);
        copy.add(statusline.data(), statusline.size());
        copy.add(relayed.data(), relayed.size());
        copy.add("\r\n", 2);
    }
    std::string head = statusline + relayed + (keepalive ? "Connection: Keep-Alive\r\n" : "Connection: close\r\n") + "\r\n";
    bool broken = !sendall(head);
    if (!broken && !bodyless) {
        uint64_t left = length;
        while (!haslength || left > 0) {
            activitytime = now();
            int want = haslength ? static_cast<int>(std::min<uint64_t>(left, sizeof buffer)) : static_cast<int>(sizeof buffer);
            int n = remote.read(buffer, want);
            if (n <= 0) {
                // Without a length the server's clean close ends the answer;
                // a reset or a TLS end without close_notify is a cut copy.
                broken = haslength || n < 0;
                break;
            }
            if (tracelevel > 2)
                debuglog(refstring(("got " + std::to_string(n) + " bytes").c_str()));
            putresult put = putdone;
            if (poolrun) {
                // A plain upstream can wait on its own socket; over TLS the
                // run waits for its client instead.
                put = poolput(buffer, static_cast<size_t>(n), !remote.tlsactive());
                if (put != putfailed)
                    bytesout += static_cast<uint64_t>(n);
            } else if (!sendall(buffer, static_cast<size_t>(n)))
                put = putfailed;
            if (put == putfailed) {
                broken = true;
                break;
            }
            copy.add(buffer, static_cast<size_t>(n));
            left -= haslength ? static_cast<uint64_t>(n) : 0;
            if (put == putfull) {
                // Past what may wait for the client: the loop reads the rest
                // from the upstream socket as the client reads, and no copy
                // is kept of it.
                copy.drop();
                return handupstream(remote, haslength, left);
            }
        }
    }
    if (copy.fd != -1) {
        ::close(copy.fd);
        copy.fd = -1;
        if (broken)
            ::unlink(copy.path.c_str());
        else
            commitcachecopy(copy.path, cachedir, name);
    }
    if (broken) {
        keepalive = 0;
        endconnection();
        return 0;
    }
    return 1;
}

int httpsession::handupstream(tlsconnection& remote, bool haslength, uint64_t left)
{
    // What the connection has read ahead goes first.
    char buffer[8192];
    while (remote.pendingcount() > 0 && (!haslength || left > 0)) {
        int want = std::min(remote.pendingcount(), static_cast<int>(sizeof buffer));
        if (haslength)
            want = static_cast<int>(std::min<uint64_t>(left, static_cast<uint64_t>(want)));
        int n = remote.read(buffer, want);
        if (n <= 0 || poolput(buffer, static_cast<size_t>(n), true) == putfailed) {
            keepalive = 0;
            endconnection();
            return 0;
        }
        bytesout += static_cast<uint64_t>(n);
        left -= haslength ? static_cast<uint64_t>(n) : 0;
    }
    int fd = remote.handle;
    remote.handle = -1;
    remote.connected = 0;
    handsource(fd, -1, haslength ? left : UINT64_MAX, haslength);
    return 1;
}

void httpsession::purgeproxycache()
{
    if (!config)
        return;
    time_t t = time(nullptr);
    {
        lockguard hold(0);
        if (t - lastpurge.load() <= 3600)
            return;
        lastpurge = t;
    }
    // Walking a large cache takes long: not on the thread that ended the
    // connection (a loop's).
    configfile* settings = config;
    std::string dir = cachedirectory(config);
    time_t maxage = config->HTTPCACHEINTERVAL;
    uint64_t maxbytes = cachemaxbytes(config);
    cacheprune::start([settings, dir, maxage, maxbytes, t] {
        try {
            int removed = prunecache(dir, maxage, maxbytes, t);
            if (removed > 0)
                settings->log(1) << "Purged " << removed << " entries from proxy cache\n";
        } catch (const std::exception&) {
            settings->log(1) << "Exception handled... pruning cache\n";
        }
    });
}
