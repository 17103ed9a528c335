#include "webnews/http/accesslog.h"

#include <cstdio>

#include "core/configfile.h"
#include "webnews/http/httpsession.h"

namespace {

std::string clean(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7f || c == '"' || c == '\\') {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        } else
            out += static_cast<char>(c);
    }
    return out;
}

std::string orhyphen(const std::string& text)
{
    return text.empty() ? "-" : clean(text);
}

} // namespace

// The date field of a format: the lines of one second share it, and the
// local time takes the C library's time-zone lock.
const std::string& datefield(int format, time_t when)
{
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    struct kept {
        time_t when = -1;
        int format = -1;
        long zone = 0;      // the zone tzset last read
        int summer = 0;
        std::string text;
    };
    thread_local kept last;
    if (last.when == when && last.format == format && last.zone == ::timezone && last.summer == ::daylight)
        return last.text;
    struct tm t;
    localtime_r(&when, &t);
    char date[64];
    if (format == 0 || format == 1) {
        long offset = t.tm_gmtoff;
        char sign = offset < 0 ? '-' : '+';
        if (offset < 0)
            offset = -offset;
        std::snprintf(date, sizeof date, "[%02d/%s/%04d:%02d:%02d:%02d %c%02ld%02ld] ", t.tm_mday,
                      months[t.tm_mon % 12], t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec, sign, offset / 3600,
                      offset / 60 % 60);
    } else {
        std::snprintf(date, sizeof date, "%d/%02d/%02d, %d:%02d:%02d, ", t.tm_mon + 1, t.tm_mday, t.tm_year % 100,
                      t.tm_hour, t.tm_min, t.tm_sec);
    }
    last = kept{when, format, ::timezone, ::daylight, date};
    return last.text;
}

std::string formataccessline(int format, const accessrecord& r, time_t when)
{
    const std::string& date = datefield(format, when);
    std::string line;
    line.reserve(256);
    // Built by appending: one long chain of + trips a false warning of GCC 12.
    auto add = [&line](const std::string& text) { line += text; };
    if (format == 0 || format == 1) {
        const char* separator = format == 0 ? " " : ", ";
        add(clean(r.clienthost));
        add(format == 0 ? " - " : ", -, ");
        add(orhyphen(r.user));
        add(separator);
        add(date);
        add("\"");
        add(clean(r.method));
        add(" ");
        add(clean(r.target));
        add(" ");
        add(clean(r.protocol));
        add(format == 0 ? "\" " : "\", ");
        add(std::to_string(r.status));
        add(separator);
        add(std::to_string(r.bytesout));
        if (format == 1) {
            add(r.tls ? ", \"https://" : ", \"http://");
            add(clean(r.host));
            add("/\", \"");
            add(clean(r.agent));
            add("\"");
        }
        add("\n");
        return line;
    }
    // Every field, the last included, is followed by ", ".
    auto field = [&add](const std::string& text) {
        add(text);
        add(", ");
    };
    field(clean(r.clienthost));
    field(orhyphen(r.user));
    add(date);
    field(r.tls ? "Harrowin-WEB (SSL)" : "Harrowin-WEB");
    field(clean(r.host));
    field(clean(r.clientaddress));
    field(std::to_string(r.elapsed));
    field(std::to_string(r.bytesin));
    field(std::to_string(r.bytesout));
    field(std::to_string(r.status));
    field("0");
    field(clean(r.method));
    field(clean(r.target));
    if (format >= 3) {
        field(orhyphen(r.agent));
        field(orhyphen(r.referer));
        field(orhyphen(r.query));
    }
    add("\n");
    return line;
}

void httpsession::logaccess()
{
    if (!config)
        return;
    accessrecord r;
    r.status = status;
    r.method = ishead      ? "HEAD"
               : ispost    ? "POST"
               : isget     ? "GET"
               : isput     ? "PUT"
               : isdelete  ? "DELETE"
               : isoptions ? "OPTIONS"
                           : "UNKNOWN";
    r.target = url;
    r.query = querytext;
    r.referer = referer;
    r.agent = useragent;
    r.user = user;
    r.host = host;
    r.protocol = version;
    r.clienthost = peerhostname.c_str();
    r.clientaddress = peeraddress.c_str();
    r.bytesin = bytesin;
    r.bytesout = bytesout;
    int64_t elapsed = monotonicms() - starttime;
    r.elapsed = elapsed > 0 ? static_cast<uint64_t>(elapsed) : 0;
    r.tls = tlson;
    int format = config->LOGFILEFORMAT == 4 ? 3 : config->LOGFILEFORMAT;
    std::string line = formataccessline(format, r, time(nullptr));
    // No lock 12: the thread's own log stream writes the line whole in one
    // append, and a process-wide lock here would queue every request.
    config->log(0, 1) << line;
}
