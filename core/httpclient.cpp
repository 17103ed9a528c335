/*
 * Fetches a URL over HTTP/1.0 into a file or a string, directly or through a proxy, with cookies,
 * Basic credentials and form data. fetch wraps fetchtofile around a temporary file; fetchtofile
 * checks the URL and hands it to request, which does one exchange and calls itself again for a
 * redirect or a challenge. The cookie jar, the credential flag and the origin of the outer call
 * live in the object and link those rounds. httpsclient replaces the socket by a TLS one and does
 * the handshake in onconnect, which must come after any proxy tunnel and before the request head.
 */
#include "core/httpclient.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sstream>
#include <string>

#include "core/base64.h"
#include "core/netsocket.h"
#include "core/spliturl.h"
#include "core/textcase.h"
#include "core/tlsconnection.h"

namespace {

constexpr int workbuffer = 8192;
// A longer header line is cut, not refused: the bytes beyond this are dropped until its newline
// arrives.
constexpr int maxheadline = 8191;
constexpr int maxlocation = 4095;
// Limits the request line and headers together; form data is sent separately and does not count.
constexpr size_t maxrequesthead = 65536;
// What a server may make the client hold: header lines per response and
// cookies in the jar.
constexpr int maxheadlines = 1000;
constexpr uint32_t maxcookies = 300;
// Stands for a body whose length the server did not announce. It is also the starting value of the
// bytes remaining, so it caps such a body.
constexpr long long unknownlength = 2147483647LL;

// RFC 6265 domain matching: the host is the domain, or ends with "." domain.
// A leading dot of the stored domain is ignored.
bool domainmatches(const refstring& host, const refstring& domain)
{
    const char* d = domain.c_str();
    if (*d == '.')
        d++;
    size_t hl = host.length(), dl = std::strlen(d);
    // An empty domain, or one that is only a dot, matches no host.
    if (dl == 0 || dl > hl)
        return false;
    if (strcasecmp(host.c_str() + hl - dl, d) != 0)
        return false;
    return hl == dl || host.c_str()[hl - dl - 1] == '.';
}

// A URL part that would let its text reach the request as header lines.
bool hascontrol(const refstring& s)
{
    for (unsigned i = 0; i < s.length(); i++) {
        // Without the cast, bytes from 0x80 up would be negative where char is signed and would
        // count as controls.
        unsigned char c = static_cast<unsigned char>(s.c_str()[i]);
        if (c < 0x20 || c == 0x7f)
            return true;
    }
    return false;
}

// Whole-text decimal parse with an overflow check; false leaves out alone.
bool parselength(const char* text, long long& out)
{
    while (*text == ' ' || *text == '\t')
        text++;
    if (*text < '0' || *text > '9')
        return false;
    long long v = 0;
    for (; *text >= '0' && *text <= '9'; text++) {
        // Tested before the multiplication: a v that passes gives at most the maximum even when
        // the next digit is 9. The price is that the last few values below the maximum are refused
        // too.
        if (v > (0x7fffffffffffffffLL - 9) / 10)
            return false;
        v = v * 10 + (*text - '0');
    }
    while (*text == ' ' || *text == '\t')
        text++;
    if (*text)
        return false;
    out = v;
    return true;
}

// The value of a header line after the colon and blanks.
const char* headervalue(const char* line)
{
    // The result points into `line`, so it has to be copied or parsed before the line is changed.
    const char* v = std::strchr(line, ':');
    if (!v)
        return "";
    v++;
    while (*v == ' ' || *v == '\t')
        v++;
    return v;
}

// The value of "name=" in a Set-Cookie attribute list, up to ';' or the end;
// empty counts as absent.
refstring cookieattribute(const char* attributes, const char* name)
{
    size_t n = std::strlen(name);
    const char* p = attributes;
    // `name` includes its '='. With "path=/a; domain=x.org" and "domain=", the first comparison
    // fails, strchr moves to the ';', the separators are skipped and "x.org" is returned. The
    // first match wins.
    while (p && *p) {
        while (*p == ';' || *p == ' ' || *p == '\t')
            p++;
        if (strncasecmp(p, name, n) == 0) {
            const char* v = p + n;
            const char* end = std::strchr(v, ';');
            size_t len = end ? static_cast<size_t>(end - v) : std::strlen(v);
            while (len > 0 && (v[len - 1] == ' ' || v[len - 1] == '\t'))
                len--;
            return refstring(v, static_cast<unsigned>(len));
        }
        p = std::strchr(p, ';');
    }
    return refstring();
}

// Two of these are subtracted as unsigned numbers, so an interval stays right when the 32-bit
// count wraps.
uint32_t clocknow()
{
    return static_cast<uint32_t>(std::time(nullptr));
}

refstring origin(const refstring& scheme, const refstring& host, const refstring& port)
{
    refstring s(scheme.c_str());
    s.lower();
    refstring h(host.c_str());
    h.lower();
    return s + "://" + h + ":" + port;
}

} // namespace

// Appends the text to exchangelog line by line, masking credentials on the way, then trims the
// oldest part once the log exceeds maxexchangelog.
void httpclient::logexchange(const std::string& text)
{
    std::string add;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        end = end == std::string::npos ? text.size() : end + 1;
        std::string line = text.substr(at, end - at);
        if (startsnocase(line.c_str(), "Authorization:") || startsnocase(line.c_str(), "Proxy-Authorization:")) {
            // Keep the scheme word, hide the credentials.
            size_t value = line.find_first_not_of(" \t", line.find(':') + 1);
            // In "Authorization: Basic abc" the value starts at 15 and the blank is at 20, so
            // "Authorization: Basic" is kept and the rest replaced. Without a blank after the
            // value's first word nothing after the colon is kept.
            size_t blank = value == std::string::npos ? std::string::npos : line.find(' ', value);
            line = line.substr(0, blank == std::string::npos ? line.find(':') + 1 : blank) + " ********\r\n";
        }
        add += line;
        at = end;
    }
    std::string all = std::string(exchangelog.c_str(), exchangelog.length()) + add;
    if (all.size() > maxexchangelog) {
        // Cuts after the first newline past the excess, so that the log starts with a whole line;
        // with no newline there, exactly the excess goes.
        size_t cut = all.find('\n', all.size() - maxexchangelog);
        all.erase(0, cut == std::string::npos ? all.size() - maxexchangelog : cut + 1);
    }
    exchangelog = refstring(all.data(), static_cast<unsigned>(all.size()));
}

// The object owns the connection through a pointer that a derived class may replace; the
// destructor deletes whichever socket is there at the end.
httpclient::httpclient() : connection(new clientsocket(0, '\n')), headerlines("User-Agent: Harrowin-LIB\r\n")
{
    errortext[0] = 0;
}

httpclient::~httpclient()
{
    cookies.clear();
    delete connection;
}

// Gets the percentage and the seconds left, or 0 and -1 while the head is still awaited. Zero
// makes request stop, except in the final call after the body, whose result is ignored.
int httpclient::progress(int, long)
{
    return 1;
}

// Called once per round, when the connection and any tunnel stand but nothing of the request is
// written. Zero ends the round with an error.
int httpclient::onconnect(const refstring&)
{
    return 1;
}

// An empty host means a direct connection; an empty port makes request use 80.
void httpclient::setproxy(const refstring& host, const refstring& port)
{
    proxyhost = host;
    proxyport = port;
}

// Only stores the Base64 form of "user:password"; request sends it after the origin has answered
// 401.
void httpclient::setauthorization(const refstring& user, const refstring& password)
{
    std::ostringstream out;
    base64encoder enc(out, 0);
    refstring plain = user + ":" + password;
    enc.encode(plain.c_str(), plain.length());
    enc.finish();
    std::string text = out.str();
    // The text is placed inside a header line, where a trailing line end from the encoder would
    // end the header early.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    authorization = refstring(text.c_str(), static_cast<unsigned>(text.size()));
}

// Fields accumulate in formdata: ("a", "1 2") followed by ("b", "3") gives "a=1+2&b=3".
void httpclient::addformfield(const refstring& name, const refstring& value)
{
    if (!formdata.isempty())
        formdata += '&';
    formdata += urlencodeform(name);
    formdata += '=';
    formdata += urlencodeform(value);
}

// This also removes the User-Agent line that the constructor put there.
void httpclient::clearheaders()
{
    headerlines = "";
}

// The text enters the request head unchanged, so it must consist of whole lines, each with its CR
// LF; otherwise the Accept line that follows would be joined to it.
void httpclient::addheader(const refstring& text)
{
    headerlines += text;
}

refstring httpclient::urlencodeform(const refstring& text)
{
    if (text.isempty())
        return text;
    std::string out;
    for (unsigned i = 0; i < text.length(); i++) {
        unsigned char c = static_cast<unsigned char>(text.c_str()[i]);
        if (c == ' ')
            out += '+';
        else if (std::strchr("\"#%&'+/<>", c) && c != 0) {
            // The zero test above is needed because strchr also finds the terminating zero of its
            // set. Three characters and a zero byte fill the array exactly: '&' becomes "%26".
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        } else
            out += static_cast<char>(c);
    }
    return refstring(out.c_str(), static_cast<unsigned>(out.size()));
}

// Text too long for errortext is cut. The constant -1 lets callers return the call itself; request
// also uses it merely to set the text and then returns 0.
int httpclient::fail(const char* format, const char* a, const char* b)
{
    std::snprintf(errortext, sizeof errortext, format, a, b);
    return -1;
}

int httpclient::fetchtofile(const char* url, const char* filename, int post)
{
    refstring scheme, host, port, path, fragment;
    if (!url || !splitURL(url, scheme, host, port, path, fragment) || hascontrol(host) || hascontrol(port) ||
        hascontrol(path))
        return fail("500 PARSE ERROR");
    if (!equalsnocase(scheme.c_str(), "http") && !equalsnocase(scheme.c_str(), "https"))
        return fail("500 %s UNSUPPORTED PROTOCOL", scheme.c_str());
    // The default port is filled in for the origin only; request does the same for its own copy,
    // so both origins have the same form.
    refstring originport = port;
    if (originport.isempty())
        originport = equalsnocase(scheme.c_str(), "https") ? "443" : "80";
    // Stays fixed while request follows redirects, so that a later 401 can be compared with the
    // server the caller named.
    fetchorigin = origin(scheme, host, originport);
    return request(scheme, host, port, path, filename, post, 0);
}

// Asks the proxy for a plain byte path to the server. Gives 1 after a 2xx answer, otherwise 0, and
// leaves closing the connection to the caller.
int httpclient::opentunnel(const refstring& host, const refstring& port)
{
    refstring head = "CONNECT " + host + ":" + port + " HTTP/1.0\r\nHost: " + host + ":" + port + "\r\n\r\n";
    if (connection->write(head.c_str(), static_cast<int>(head.length())) != static_cast<int>(head.length()))
        return 0;
    // The proxy's answer ends with an empty line; read it byte by byte so no
    // byte of the TLS handshake that follows is taken.
    std::string line;
    int code = 0;
    bool first = true;
    uint32_t last = clocknow();
    // Counts finished header lines only, so rounds spent waiting do not use up the limit.
    for (int lines = 0; lines < maxheadlines;) {
        int w = connection->waitinput(1, 0);
        if (w < 0)
            return 0;
        // Zero means that no input came in this round; waiting goes on until stallseconds have
        // passed since the last byte.
        if (w == 0) {
            if (clocknow() - last > static_cast<uint32_t>(stallseconds))
                return 0;
            continue;
        }
        char c;
        if (connection->read(&c, 1) != 1)
            return 0;
        last = clocknow();
        if (c != '\n') {
            if (line.size() < maxheadline)
                line += c;
            continue;
        }
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        // An empty line before any status line fails as well, because code is still 0.
        if (line.empty())
            return code >= 200 && code <= 299 ? 1 : 0;
        if (first) {
            float version;
            if (std::sscanf(line.c_str(), "HTTP/%f %d", &version, &code) < 2)
                return 0;
            first = false;
        }
        line.clear();
        lines++;
    }
    return 0;
}

// Runs one exchange and, for a redirect or a challenge, the next one. Gives 1 on success, 0 for a
// status outside 200 to 299, too many redirects or a location that cannot be parsed, and -1 for
// the other failures.
int httpclient::request(const refstring& scheme, const refstring& host, const refstring& portarg,
                        const refstring& path, const char* filename, int post, int redirects)
{
    // Preset for the rounds that end with 0 because of the status: they keep this text whatever
    // the code was, and the code itself is in `status`.
    fail("404 NOT FOUND");
    stopflag = 0;
    status = 0;

    bool https = equalsnocase(scheme.c_str(), "https");
    refstring port = portarg;
    if (port.isempty())
        port = https ? "443" : "80";

    bool viaproxy = !proxyhost.isempty();
    // The socket goes to targetname, which is also what the error texts show; targethost keeps the
    // server named in the URL.
    refstring targetname = viaproxy ? proxyhost : host;
    refstring targetport = viaproxy ? (proxyport.isempty() ? refstring("80") : proxyport) : port;
    targethost = host;

    if (!progress(0, -1))
        stopflag = 1;
    connection->timeout = stallseconds;
    if (connection->connect(targetname, targetport) <= 0)
        return fail("500 %s:%s CONNECTION FAILED", targetname.c_str(), targetport.c_str());
    connection->timeout = stallseconds;

    // https through a proxy: a tunnel to the server, then TLS with the
    // server itself, so its certificate and name are what gets checked.
    bool tunnel = viaproxy && https;
    if (tunnel) {
        if (!opentunnel(host, port)) {
            connection->close();
            return fail("500 %s:%s CONNECT FAILED", targetname.c_str(), targetport.c_str());
        }
        // The socket was connected under the proxy's name, and onconnect is about to start TLS
        // with the server.
        connection->host = host;
    }
    if (!onconnect(scheme)) {
        connection->close();
        return fail("500 %s:%s ENABLE SSL FAILED", targetname.c_str(), targetport.c_str());
    }
    if (!progress(0, -1))
        stopflag = 1;

    // The request head.
    refstring myorigin = origin(scheme, host, port);
    const char* method = post ? "POST" : "GET";
    std::string head;
    // A proxy without a tunnel needs the full URL to find the server. A server, also one behind a
    // tunnel, gets only the path.
    if (viaproxy && !tunnel)
        head = std::string(method) + " " + scheme.c_str() + "://" + host.c_str() + ":" + port.c_str() + "/" +
               path.c_str() + " HTTP/1.0\r\n";
    else
        head = std::string(method) + " /" + path.c_str() + " HTTP/1.0\r\n";
    // Credentials go only to the origin that asked for them, never to a
    // redirect target elsewhere.
    bool authsent = false;
    if (sendauthorization && !authorization.isempty() && authorigin == myorigin) {
        head += "Authorization: Basic ";
        head += authorization.c_str();
        head += "\r\n";
        authsent = true;
    }
    {
        bool anycookie = false;
        cookielistiter it(cookies);
        httpcookie c;
        for (int more = it.first(c); more; more = it.next(c)) {
            if (!domainmatches(host, c.domain))
                continue;
            // Paths from splitURL come without their leading '/', so the cookie's first character
            // is skipped too. The default "/" becomes an empty prefix, which fits every path.
            const char* cp = c.path.isempty() ? "" : c.path.c_str() + 1;
            if (strncasecmp(path.c_str(), cp, std::strlen(cp)) != 0)
                continue;
            // The first match writes the header name and later ones a separator, giving "Cookie:
            // a=1; b=2".
            head += anycookie ? ";" : "Cookie:";
            head += " ";
            head += c.namevalue.c_str();
            anycookie = true;
        }
        if (anycookie)
            head += "\r\n";
    }
    head += "Host: ";
    head += host.c_str();
    head += "\r\n";
    head += headerlines.c_str();
    head += "Accept: */*\r\n";
    if (post) {
        char len[64];
        std::snprintf(len, sizeof len, "%lu", static_cast<unsigned long>(formdata.length()));
        head += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: ";
        head += len;
        head += "\r\n";
    }
    head += "\r\n";
    // Tested before the first write, so a head that is too long sends nothing at all.
    if (head.size() > maxrequesthead) {
        connection->close();
        return fail("500 %s:%s REQUEST TOO LONG", targetname.c_str(), targetport.c_str());
    }

    // Logged before the write, so a send that fails still shows what was attempted. The form data
    // is not logged.
    logexchange(head);
    if (connection->write(head.data(), static_cast<int>(head.size())) != static_cast<int>(head.size())) {
        connection->close();
        return fail("500 %s:%s WRITE FAILED", targetname.c_str(), targetport.c_str());
    }
    if (post && !formdata.isempty() &&
        connection->write(formdata.c_str(), static_cast<int>(formdata.length())) !=
            static_cast<int>(formdata.length())) {
        connection->close();
        return fail("500 %s:%s WRITE FORM DATA FAILED", targetname.c_str(), targetport.c_str());
    }

    // The response head. Bytes read past it stay in `buffer` for the body.
    char* buffer = new char[workbuffer];
    int buffered = 0;
    std::string line;
    bool responsefailed = false;
    bool headdone = false;
    bool haslength = false;
    long long length = unknownlength;
    refstring location;
    // Carried on into the body loop, so the stall limit there counts from the last bytes read
    // here.
    uint32_t lastdata = clocknow();
    int headlines = 0;
    // stopflag ends this loop for a refusal by progress, a stall, a lost connection or too many
    // header lines; all of them are reported as CANCELLED below.
    while (!stopflag && !headdone) {
        if (buffered == 0) {
            int w = connection->waitinput(1, 0);
            if (w == 0) {
                if (!progress(0, -1))
                    stopflag = 1;
                if (clocknow() - lastdata > static_cast<uint32_t>(stallseconds))
                    stopflag = 1;
                continue;
            }
            int n = w > 0 ? connection->read(buffer, workbuffer) : -1;
            if (n <= 0) {
                stopflag = 1;
                break;
            }
            buffered = n;
            lastdata = clocknow();
        }
        int used = 0;
        while (used < buffered && !headdone) {
            char c = buffer[used++];
            // Bytes above the limit are dropped while the search for the newline goes on, so an
            // endless line cannot grow the string.
            if (line.size() < static_cast<size_t>(maxheadline))
                line += c;
            if (c != '\n')
                continue;
            // The size still includes the line end here: 1 is a bare LF and 2 a CR LF, either of
            // which closes the head.
            if (line.size() <= 2) {
                logexchange("\r\n");
                headdone = true;
                break;
            }
            if (++headlines > maxheadlines) {
                stopflag = 1;
                break;
            }
            while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
                line.pop_back();
            logexchange(line + "\r\n");
            const char* l = line.c_str();
            float version;
            int code;
            if (std::sscanf(l, "HTTP/%f %d", &version, &code) == 2) {
                status = code;
                if (code < 200 || code > 299)
                    responsefailed = true;
            } else if (startsnocase(l, "Location:")) {
                const char* v = headervalue(l);
                location = refstring(v, static_cast<unsigned>(std::min<size_t>(std::strlen(v), maxlocation)));
            } else if (startsnocase(l, "Set-Cookie:")) {
                const char* v = headervalue(l);
                const char* semi = std::strchr(v, ';');
                httpcookie ck;
                // Name and value stay together as sent, and go back unchanged in the Cookie line.
                ck.namevalue = refstring(v, static_cast<unsigned>(semi ? semi - v : std::strlen(v)));
                const char* attrs = semi ? semi + 1 : "";
                ck.domain = cookieattribute(attrs, "domain=");
                // Without a domain attribute the cookie belongs to the host just asked, which
                // passes the domain check below.
                if (ck.domain.isempty())
                    ck.domain = host;
                ck.path = cookieattribute(attrs, "path=");
                if (ck.path.isempty())
                    ck.path = "/";
                ck.expires = cookieattribute(attrs, "expires=");
                // A server may set cookies only for its own domain (RFC 6265 5.3);
                // a bare CR in the value would end our Cookie line early.
                if (!ck.namevalue.isempty() && !hascontrol(ck.namevalue) && domainmatches(host, ck.domain)) {
                    // New cookies enter at the front and the surplus leaves at the back, so those
                    // set longest ago go first.
                    cookies.pushfront(ck);
                    while (cookies.count() > maxcookies)
                        cookies.dropback();
                }
            } else if (startsnocase(l, "Content-Length:")) {
                long long v;
                // A value that does not parse is ignored and leaves length and haslength as they
                // were.
                if (parselength(headervalue(l), v)) {
                    length = v;
                    haslength = true;
                }
            }
            line.clear();
        }
        // Moves the start of the body to the front: when a read of 500 bytes holds 300 of the
        // head, 200 stay in `buffered`.
        std::memmove(buffer, buffer + used, static_cast<size_t>(buffered - used));
        buffered -= used;
    }

    if (stopflag) {
        delete[] buffer;
        connection->close();
        return fail("500 %s:%s CANCELLED", targetname.c_str(), targetport.c_str());
    }

    // Opened only now, so a failure before the body leaves an existing file untouched. Each round
    // truncates it, so the body of a redirect or challenge is replaced by that of the next round.
    FILE* out = std::fopen(filename, "wb");
    if (!out) {
        delete[] buffer;
        connection->close();
        return fail("500 %s:%s TEMPORARY FILE FAILURE", targetname.c_str(), targetport.c_str());
    }

    // The body.
    const long long total = length;
    long long remaining = length;
    long long received = 0;
    time_t bodystart = std::time(nullptr);
    time_t lastprogress = bodystart;
    int percent = 0;
    long secondsleft = -1;
    const char* bodyfailure = nullptr;
    // With total 1000, remaining 750, received 250 and 10 seconds gone, percent is 25 and the time
    // left 10 * 1000 / 250 - 10 = 30 seconds.
    auto updateestimates = [&]() {
        // In floating point: the lengths come from the server and may be
        // near the top of the range, where "* 100" would overflow.
        percent = total > 0 ? static_cast<int>(100 - static_cast<double>(remaining) * 100 / static_cast<double>(total))
                            : 100;
        long elapsed = static_cast<long>(std::time(nullptr) - bodystart);
        double left = -1;
        // Avoids a division by zero; until something arrives the estimate stays -1.
        if (received > 0)
            left = static_cast<double>(elapsed) * static_cast<double>(total) / static_cast<double>(received) -
                   static_cast<double>(elapsed);
        // Bounded before the conversion, because a double outside the range of long has no defined
        // result.
        secondsleft = left < static_cast<double>(LONG_MAX / 2) ? static_cast<long>(left) : LONG_MAX / 2;
    };
    // Flushing each piece makes a full disk show at once. The counters move only after success, so
    // received plus remaining stays equal to total.
    auto store = [&](const char* data, int n) -> bool {
        if (std::fwrite(data, 1, static_cast<size_t>(n), out) != static_cast<size_t>(n) || std::fflush(out) != 0)
            return false;
        remaining -= n;
        received += n;
        return true;
    };
    if (buffered > 0) {
        // Bytes beyond the announced length are not stored.
        int n = static_cast<int>(std::min<long long>(buffered, remaining));
        if (!store(buffer, n))
            bodyfailure = "500 %s:%s TEMPORARY FILE FAILURE";
    }
    while (!bodyfailure && remaining > 0) {
        int w = connection->waitinput(1, 0);
        if (w < 0) {
            bodyfailure = "500 %s:%s READ FAILED";
            break;
        }
        updateestimates();
        if (w == 0) {
            if (clocknow() - lastdata > static_cast<uint32_t>(stallseconds)) {
                bodyfailure = "500 %s:%s TIMED OUT";
                break;
            }
            if (!progress(percent, secondsleft)) {
                bodyfailure = "500 %s:%s CANCELLED";
                break;
            }
            continue;
        }
        // Asking for no more than what remains lets the loop end at Content-Length without waiting
        // for the server to close.
        int want = static_cast<int>(std::min<long long>(workbuffer, remaining));
        int n = connection->read(buffer, want);
        if (n == 0) {
            // The end of the connection ends a body of unknown length.
            if (haslength)
                bodyfailure = "500 %s:%s INCOMPLETE BODY";
            break;
        }
        if (n < 0) {
            bodyfailure = "500 %s:%s READ FAILED";
            break;
        }
        lastdata = clocknow();
        if (!store(buffer, n)) {
            bodyfailure = "500 %s:%s TEMPORARY FILE FAILURE";
            break;
        }
        time_t t = std::time(nullptr);
        // While data flows, progress is called at most once per clock second; the idle branch
        // above calls it after each empty wait.
        if (t != lastprogress) {
            lastprogress = t;
            updateestimates();
            if (!progress(percent, secondsleft)) {
                bodyfailure = "500 %s:%s CANCELLED";
                break;
            }
        }
    }
    delete[] buffer;
    // fclose can be the first to report a failed write, so its result counts, but an earlier
    // failure keeps its own text.
    bool closedok = std::fclose(out) == 0;
    connection->close();
    updateestimates();
    progress(percent, secondsleft);
    if (!bodyfailure && !closedok)
        bodyfailure = "500 %s:%s TEMPORARY FILE FAILURE";
    if (bodyfailure)
        return fail(bodyfailure, targetname.c_str(), targetport.c_str());

    // Only 302 is followed, and only after its body was read. Other 3xx codes end as a failed
    // status.
    if (status == 302 && !location.isempty()) {
        if (redirects >= maxredirects) {
            fail("500 %s TOO MANY REDIRECTS", location.c_str());
            return 0;
        }
        refstring newurl;
        const char* target = location.c_str();
        if (startsnocase(target, "http:") || startsnocase(target, "https:"))
            newurl = location;
        else {
            std::string u = std::string(scheme.c_str()) + "://" + host.c_str() + ":" + port.c_str();
            if (*target != '/')
                u += '/';
            while (std::strncmp(target, "../", 3) == 0) {
                target += 2;
                size_t slash = u.rfind('/');
                if (slash != std::string::npos && slash > std::strlen(scheme.c_str()) + 2)
                    u.erase(slash);
            }
            u += target;
            newurl = refstring(u.c_str(), static_cast<unsigned>(u.size()));
        }
        refstring ns, nh, np, npath, nf;
        // The new URL comes from the server and gets the same checks as the caller's, since its
        // parts enter the next request head.
        if (!splitURL(newurl.c_str(), ns, nh, np, npath, nf) || hascontrol(nh) || hascontrol(np) ||
            hascontrol(npath)) {
            fail("500 %s PARSE LOCATION FAILED", location.c_str());
            return 0;
        }
        if (!equalsnocase(ns.c_str(), "http") && !equalsnocase(ns.c_str(), "https"))
            return fail("500 %s UNSUPPORTED PROTOCOL", ns.c_str());
        // The next round is a GET without form data, whatever this one was; the raised count
        // bounds the recursion.
        return request(ns, nh, np, npath, filename, 0, redirects + 1);
    }

    // Only the origin the caller asked for may challenge for the
    // credentials: a redirect target elsewhere answering 401 gets nothing.
    if (status == 401 && !authorization.isempty() && !authsent && myorigin == fetchorigin) {
        // The repeated round sends the credentials, so authsent is true there and a second 401
        // falls through to the final return. request does not clear these two fields, so its later
        // rounds to this origin send the credentials at once.
        sendauthorization = 1;
        authorigin = myorigin;
        return request(scheme, host, port, path, filename, post, redirects);
    }

    return responsefailed ? 0 : 1;
}

// On -1 `out` holds the error text. On 0 it still holds the body that was stored, such as the
// server's error page.
int httpclient::fetch(refstring& out, const char* url, int post)
{
    const char* dir = std::getenv("TMPDIR");
    std::string path = std::string(dir && *dir ? dir : "/tmp") + "/wdhttpXXXXXX";
    // mkstemp writes the chosen name over the X characters in `path` and creates the file. The
    // descriptor is not needed, because request opens the file by name.
    int fd = mkstemp(path.data());
    if (fd < 0) {
        fail("500 TEMPORARY FILE FAILURE");
        out = errortext;
        return -1;
    }
    ::close(fd);
    int result = fetchtofile(url, path.c_str(), post);
    if (result == -1) {
        ::unlink(path.c_str());
        out = errortext;
        return -1;
    }
    std::string text;
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
        char piece[1024];
        size_t n;
        while ((n = std::fread(piece, 1, 1023, f)) > 0)
            text.append(piece, n);
        std::fclose(f);
    }
    ::unlink(path.c_str());
    // Turns CR LF into LF and keeps a lone CR: "a\r\nb\rc" becomes "a\nb\rc".
    std::string plain;
    plain.reserve(text.size());
    for (size_t i = 0; i < text.size(); i++)
        if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n'))
            plain += text[i];
    out = refstring(plain.c_str(), static_cast<unsigned>(plain.size()));
    return result;
}

// Reads the proxy from the environment. Gives 1 with host and port set, or 0 with both untouched
// when there is no usable proxy or the target is exempt.
int httpclient::getproxysettings(refstring& host, refstring& port, const char* scheme, const char* targethostname)
{
    const char* names[] = {nullptr, nullptr, nullptr};
    if (scheme && strcasecmp(scheme, "https") == 0) {
        names[0] = "https_proxy";
        names[1] = "HTTPS_PROXY";
    } else {
        names[0] = "http_proxy";
        names[1] = "HTTP_PROXY";
    }
    const char* value = nullptr;
    // The lower-case name has precedence, and an empty value is passed over like a missing one.
    for (const char* n : names)
        if (n && (value = std::getenv(n)) && *value)
            break;
    if (!value || !*value)
        return 0;

    // The upper-case name counts only when the lower-case one is unset; an empty no_proxy still
    // hides it.
    const char* noproxy = std::getenv("no_proxy");
    if (!noproxy)
        noproxy = std::getenv("NO_PROXY");
    if (noproxy && targethostname && *targethostname) {
        std::string list = noproxy;
        size_t start = 0;
        while (start <= list.size()) {
            size_t comma = list.find(',', start);
            std::string entry = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
            while (!entry.empty() && entry.front() == ' ')
                entry.erase(0, 1);
            while (!entry.empty() && entry.back() == ' ')
                entry.pop_back();
            // Entries follow the cookie domain rule: "example.org" and ".example.org" both cover
            // that host and its subdomains.
            if (entry == "*" || (!entry.empty() && domainmatches(targethostname, entry.c_str())))
                return 0;
            if (comma == std::string::npos)
                break;
            start = comma + 1;
        }
    } else if (noproxy && std::strcmp(noproxy, "*") == 0)
        return 0;

    const char* p = value;
    if (const char* s = std::strstr(p, "://"))
        p = s + 3;
    if (const char* at = std::strrchr(p, '@'))
        p = at + 1;
    std::string hostport = p;
    size_t slash = hostport.find('/');
    if (slash != std::string::npos)
        hostport.erase(slash);
    size_t colon = hostport.rfind(':');
    std::string h = colon == std::string::npos ? hostport : hostport.substr(0, colon);
    std::string pt = colon == std::string::npos ? "80" : hostport.substr(colon + 1);
    if (h.empty() || h.size() > 255 || pt.size() > 255)
        return 0;
    host = h.c_str();
    port = pt.c_str();
    return 1;
}

// The base constructor has already made a plain socket, which is deleted here. Afterwards `tls`
// and `connection` point to one object.
httpsclient::httpsclient()
{
    delete connection;
    tls = new tlsclientconnection(0, '\n');
    connection = tls;
}

// Must not delete `tls`: the base destructor deletes the same object through `connection`.
httpsclient::~httpsclient() = default;

// An http URL passes without a handshake, so one client serves both schemes and can follow
// redirects between them.
int httpsclient::onconnect(const refstring& scheme)
{
    if (!equalsnocase(scheme.c_str(), "https"))
        return 1;
    // Only a result of exactly 1 counts as a handshake; everything else makes request close the
    // connection and fail.
    return tls->tlsconnect("", 1, 0) == 1 ? 1 : 0;
}
