// Reading a request: the request line, the header lines and the framing
// rules that keep every request apart from the bodies around it.
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <strings.h>

#include "core/base64.h"
#include "core/wirenumber.h"
#include "webnews/http/httpsession.h"

namespace {

// Strips blanks and tabs from both ends only; other control bytes stay in the text. A value of
// blanks alone comes back empty, because the first loop stops at the end and the second then has
// nothing to do.
std::string trimmed(std::string_view v)
{
    size_t b = 0, e = v.size();
    while (b < e && (v[b] == ' ' || v[b] == '\t'))
        b++;
    while (e > b && (v[e - 1] == ' ' || v[e - 1] == '\t'))
        e--;
    return std::string(v.substr(b, e - b));
}

// The value up to its first ';', trimmed, at most `limit` bytes.
std::string beforesemicolon(const std::string& value, size_t limit)
{
    std::string v = trimmed(std::string_view(value).substr(0, value.find(';')));
    if (v.size() > limit)
        v.resize(limit);
    // The cut at the limit can leave a blank at the new end, so the value is trimmed once more.
    // "text/html; charset=utf-8" gives "text/html".
    return trimmed(v);
}

std::string capped(const std::string& value, size_t limit)
{
    return value.size() > limit ? trimmed(std::string_view(value).substr(0, limit)) : value;
}

// A case-blind substring search, not a token match: the word counts wherever it stands in the
// text, even inside a longer word.
bool contains(const std::string& text, const char* word)
{
    return strcasestr(text.c_str(), word) != nullptr;
}

bool isnamechar(unsigned char c)
{
    // RFC 9110 token characters.
    return std::isalnum(c) || std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

} // namespace

// Clears what the previous request on a kept-alive connection left behind, before any line of the
// next one is parsed. A new per-request field has to be cleared here too, or its old value shows
// up in the next request.
void httpsession::resetrecord()
{
    penaltyms = 0;
    penaltypassed = 0;
    penaltywaited = 0;
    abandoned = 0;
    checkinpool = 0;
    checkadmitted = 0;
    ishead = ispost = isput = isdelete = isoptions = istrace = isconnect = isget = 0;
    isrange = nocache = nostore = upgradetls = connectionupgrade = isproxy = 0;
    method.clear();
    url.clear();
    contenttype.clear();
    port.clear();
    credentials.clear();
    authscheme.clear();
    loginname.clear();
    password.clear();
    referer.clear();
    cookie.clear();
    useragent.clear();
    user.clear();
    ifmodifiedsince.clear();
    acceptlanguage.clear();
    contentrange.clear();
    connecthost.clear();
    connectport.clear();
    proxyheaders.clear();
    headermap.clear();
    querytext.clear();
    scriptpath.clear();
    scriptname.clear();
    pathinfo.clear();
    // The range from byte 0 to the end, which stands unless a Range header in bytes replaces it.
    range = "0-";
    contentlength = 0;
    bytesout = 0;
    bodyleft = 0;
    continuepending = 0;
    dropspool();
    status = 0;
    // headerline tests these to catch repeats, so they must start at zero: a hostseen left over
    // from the last request would make the next one's first Host line a 400.
    headercount = hostseen = contentlengthseen = transferencoding = rangeheader = 0;
    contentlengthvalue = 0;
    host = localaddress.c_str();
    starttime = monotonicms();
}

// Returns 1 when the line is accepted, otherwise the HTTP status to refuse it with. It must run
// before headerline, which depends on the versionnumber and isproxy set here.
int httpsession::startrequest(const std::string& line)
{
    resetrecord();
    // The two extra bytes stand for the line end, which the line passed in no longer carries.
    bytesin = line.size() + 2;
    requestcount++;
    version = "HTTP/1.1"; // what a refused request line is answered with

    size_t sp = line.find(' ');
    method = line.substr(0, sp);
    static const struct {
        const char* word;
        int httpsession::*flag;
    } methods[] = {
        {"GET", &httpsession::isget},       {"HEAD", &httpsession::ishead},
        {"POST", &httpsession::ispost},     {"PUT", &httpsession::isput},
        {"DELETE", &httpsession::isdelete}, {"OPTIONS", &httpsession::isoptions},
        {"TRACE", &httpsession::istrace},   {"CONNECT", &httpsession::isconnect},
    };
    bool known = false;
    for (const auto& m : methods)
        if (strcasecmp(method.c_str(), m.word) == 0) {
            this->*m.flag = 1;
            known = true;
        }
    if (!known || method.size() > 16)
        return 501;
    // HEAD and POST also count as GET, so code that tests isget takes in all three; ishead and
    // ispost still tell them apart. Of the three, only POST is marked nocache below.
    if (ishead || ispost)
        isget = 1;
    if (!isget || ispost)
        nocache = 1;

    // Target and version; blanks between them may repeat.
    size_t t = sp == std::string::npos ? line.size() : line.find_first_not_of(' ', sp);
    // Catches both a method with nothing after it ("GET") and one followed only by blanks.
    if (t == std::string::npos || t >= line.size())
        return 400;
    size_t te = line.find(' ', t);
    url = line.substr(t, te == std::string::npos ? std::string::npos : te - t);
    std::string rest = te == std::string::npos ? "" : trimmed(std::string_view(line).substr(te));
    // No version after the target means the old short form, "GET /a"; trailing blanks change
    // nothing, as rest is already trimmed.
    if (rest.empty()) {
        version = "HTTP/0.9";
        versionnumber = 0.9;
    } else {
        // "HTTP/" digit "." digit: the text is echoed in the status line.
        if (rest.size() != 8 || strncmp(rest.c_str(), "HTTP/", 5) != 0 || !std::isdigit((unsigned char)rest[5]) ||
            rest[6] != '.' || !std::isdigit((unsigned char)rest[7]))
            return 400;
        version = rest;
        // "HTTP/1.1" gives 1 + 1/10.0 = 1.1 and turns keepalive on. "HTTP/1.0" gives exactly 1.0,
        // which is not above 1.0, so there a header has to ask for it.
        versionnumber = (rest[5] - '0') + (rest[7] - '0') / 10.0;
        if (versionnumber > 1.0)
            keepalive = 1;
    }
    for (unsigned char c : url)
        if (c < 0x20 || c == 0x7f)
            return 400;
    if (isconnect) {
        // The last colon splits host from port, so an IPv6 target such as "[::1]:443" gives
        // "[::1]" and "443", with the brackets kept.
        size_t colon = url.rfind(':');
        if (colon == std::string::npos || colon == 0)
            return 400;
        connecthost = url.substr(0, colon);
        connectport = url.substr(colon + 1);
    } else
        isproxy = isproxyrequest();
    return 1;
}

// Takes one header line and returns 0 to go on, or 400 to refuse the request. Success is 0 here
// but 1 in startrequest.
int httpsession::headerline(const std::string& line)
{
    // A folded line (obsolete line folding) or a line without a name.
    if (line[0] == ' ' || line[0] == '\t')
        return 400;
    size_t colon = line.find(':');
    if (colon == std::string::npos || colon == 0)
        return 400;
    // A blank is not a name character, so "Host : x" is refused rather than read as Host.
    for (size_t i = 0; i < colon; i++)
        if (!isnamechar(static_cast<unsigned char>(line[i])))
            return 400;
    std::string name = line.substr(0, colon);
    std::string value = trimmed(std::string_view(line).substr(colon + 1));

    // Builds a CGI-style variable name: "User-Agent" becomes "HTTP_USER_AGENT". When a name
    // repeats, the later value replaces the earlier one in the map.
    std::string key = "HTTP_";
    for (char c : name)
        key += c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    headermap[key] = value;
    // What goes upstream is sorted out when the request is forwarded.
    if (isproxy)
        proxyheaders += line + "\r\n";

    auto is = [&name](const char* h) { return strcasecmp(name.c_str(), h) == 0; };
    if (is("Accept-Language"))
        acceptlanguage = beforesemicolon(value, 255);
    else if (is("Content-Length")) {
        uint64_t n = 0;
        // Repeating the same length is accepted, but two different lengths would leave the end of
        // the body in doubt.
        if (!parsedecimal(value, n) || (contentlengthseen && n != contentlengthvalue))
            return 400;
        contentlengthseen = 1;
        contentlengthvalue = n;
    } else if (is("Transfer-Encoding")) {
        std::string v = value;
        // 1 means exactly one header saying "chunked". Any other coding, a list such as "gzip,
        // chunked", or a second such header gives 2.
        transferencoding = strcasecmp(v.c_str(), "chunked") == 0 && transferencoding == 0 ? 1 : 2;
    } else if (is("Content-Type"))
        contenttype = beforesemicolon(value, 255);
    else if (is("If-Modified-Since"))
        ifmodifiedsince = beforesemicolon(value, 255);
    else if (is("Authorization")) {
        size_t blank = value.find_first_of(" \t");
        authscheme = value.substr(0, std::min<size_t>(blank, 255));
        credentials = blank == std::string::npos ? "" : capped(trimmed(std::string_view(value).substr(blank)), 255);
        // decodebasic leaves both untouched when it fails, so they are emptied first; otherwise an
        // earlier Authorization line's login would survive a malformed one.
        loginname.clear();
        password.clear();
        if (strcasecmp(authscheme.c_str(), "Basic") == 0)
            decodebasic(credentials, loginname, password);
        nocache = 1;
    } else if (is("Host")) {
        // A second Host makes the request ambiguous (RFC 9112 3.2).
        if (hostseen++)
            return 400;
        for (unsigned char c : value)
            if (c < 0x20 || c == 0x7f || c == '/' || c == '\\')
                return 400;
        // An IPv6 address holds colons itself, so the port is looked for only after the bracket:
        // "[::1]:8080" gives host "::1" and port "8080".
        if (!value.empty() && value[0] == '[') {
            size_t close = value.find(']');
            if (close == std::string::npos)
                return 400;
            host = value.substr(1, close - 1);
            port = close + 1 < value.size() && value[close + 1] == ':' ? value.substr(close + 2) : "";
        } else {
            size_t c = value.find(':');
            host = value.substr(0, c);
            port = c == std::string::npos ? "" : value.substr(c + 1);
        }
        if (host.size() > 255)
            return 400;
        // An empty Host falls back to the same local address that resetrecord sets for a request
        // without one.
        if (host.empty())
            host = localaddress.c_str();
    } else if (is("Range")) {
        // Only byte ranges are known; any other unit is ignored.
        size_t eq = value.find('=');
        if (eq != std::string::npos && strcasecmp(trimmed(std::string_view(value).substr(0, eq)).c_str(), "bytes") == 0) {
            // "bytes=0-499" leaves "0-499".
            range = capped(value.substr(eq + 1), 1023);
            isrange = 1;
            rangeheader = 1;
        }
        nocache = 1;
    } else if (is("Content-Range")) {
        size_t blank = value.find(' ');
        // Drops the unit: "bytes 100-199/500" leaves "100-199/500", from which serveput reads 100
        // as the first byte to replace. rangeheader stays as it was, which sets this apart from a
        // Range header.
        contentrange = blank == std::string::npos ? "" : capped(trimmed(std::string_view(value).substr(blank)), 255);
        isrange = 1;
        nocache = 1;
    } else if (is("Referer"))
        referer = capped(value, 1023);
    else if (is("User-Agent"))
        useragent = capped(value, 255);
    else if (is("Cookie")) {
        cookie = capped(value, 4095);
        nocache = 1;
    } else if (is("Connection")) {
        connectionupgrade = 0;
        // Above 1.0 the connection stays open unless "close" is given; at 1.0 and below it takes
        // an explicit request to keep it open.
        if (versionnumber > 1.0) {
            keepalive = contains(line, "close") ? 0 : 1;
            if (contains(line, "upgrade"))
                connectionupgrade = 1;
        } else if (contains(line, "keep-alive") || contains(line, "persist"))
            keepalive = 1;
    } else if (is("Proxy-Connection")) {
        if (versionnumber > 1.0)
            keepalive = contains(line, "close") ? 0 : 1;
        else if (contains(line, "keep-alive") || contains(line, "persist"))
            keepalive = 1;
    } else if (is("Cache-Control")) {
        if (contains(line, "no-cache"))
            nocache = 1;
        else if (contains(line, "no-store"))
            nocache = nostore = 1;
        else if (contains(line, "private"))
            nocache = 1;
        else if (contains(line, "public"))
            nocache = 0;
    } else if (is("Pragma")) {
        if (contains(line, "no-cache"))
            nocache = 1;
    } else if (is("Upgrade")) {
        // Only noted here, separately from connectionupgrade, so Upgrade and Connection may arrive
        // in either order.
        if (contains(line, "TLS/"))
            upgradetls = 1;
    }
    return 0;
}

// Splits at the first colon, so a password may contain colons: "user:pa:ss" gives "user" and
// "pa:ss". Without a colon it returns false and changes neither output.
bool httpsession::decodebasic(const std::string& creds, std::string& name, std::string& secret)
{
    std::ostringstream out;
    base64decoder decoder(out);
    decoder.decode(creds.data(), static_cast<unsigned>(creds.size()));
    decoder.finish();
    std::string text = out.str();
    size_t colon = text.find(':');
    if (colon == std::string::npos)
        return false;
    name = text.substr(0, colon);
    secret = text.substr(colon + 1);
    return true;
}
