/*
 * Turns a request into one access-log line and hands it to the log. logaccess gathers the
 * session's fields into a record of views and settles the format number; formataccessline then
 * lays the fields out, escaping peer text on the way. The date comes from a per-thread cache that
 * is renewed when the second, the format or the time zone changes. Since the record holds views
 * and the date is a reference into that cache, both must be used up before the session's strings
 * change or the thread asks for another date.
 */
#include "webnews/http/accesslog.h"

#include <cstdio>

#include "core/configfile.h"
#include "webnews/http/httpsession.h"

namespace {

// Peer text, with its control bytes, '"' and '\\' as \xHH.
void addclean(std::string& line, std::string_view text)
{
    static const char hex[] = "0123456789ABCDEF";
    // The unsigned type matters: as negative chars, bytes from 0x80 up would pass the `< 0x20`
    // test and be escaped. A quote becomes \x22, and a backslash becomes \x5C, so a peer's literal
    // \x22 cannot pass for an escaped quote.
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7f || c == '"' || c == '\\') {
            // There is no terminating NUL, so the append needs the explicit length.
            const char escaped[4] = {'\\', 'x', hex[c >> 4], hex[c & 15]};
            line.append(escaped, 4);
        } else
            line += static_cast<char>(c);
    }
}

// The hyphen holds the place of an empty field, so that the fields after it keep their position.
void addorhyphen(std::string& line, std::string_view text)
{
    if (text.empty())
        line += '-';
    else
        addclean(line, text);
}

void addnumber(std::string& line, uint64_t n)
{
    // The largest 64-bit value has 20 digits, which fits with its NUL.
    char digits[24];
    int used = std::snprintf(digits, sizeof digits, "%llu", static_cast<unsigned long long>(n));
    line.append(digits, static_cast<size_t>(used));
}

void addnumber(std::string& line, int n)
{
    char digits[16];
    int used = std::snprintf(digits, sizeof digits, "%d", n);
    line.append(digits, static_cast<size_t>(used));
}

} // namespace

// The date field of a format: the lines of one second share it, and the
// local time takes the C library's time-zone lock.
const std::string& datefield(int format, time_t when)
{
    // Fixed English names, since those of strftime would follow the locale.
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    struct kept {
        time_t when = -1;
        int format = -1;
        long zone = 0;      // the zone tzset last read
        int summer = 0;
        std::string text;
    };
    // One copy per thread needs no lock. The returned reference stays good until the same thread
    // asks for a different date.
    thread_local kept last;
    if (last.when == when && last.format == format && last.zone == ::timezone && last.summer == ::daylight)
        return last.text;
    struct tm t;
    localtime_r(&when, &t);
    char date[64];
    if (format == 0 || format == 1) {
        long offset = t.tm_gmtoff;
        char sign = offset < 0 ? '-' : '+';
        // The sign is split off first so the divisions work on a positive number: -12600 seconds
        // gives '-', 12600 / 3600 = 3 and 210 % 60 = 30, written -0330.
        if (offset < 0)
            offset = -offset;
        std::snprintf(date, sizeof date, "[%02d/%s/%04d:%02d:%02d:%02d %c%02ld%02ld] ", t.tm_mday,
                      months[t.tm_mon % 12], t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec, sign, offset / 3600,
                      offset / 60 % 60);
    } else {
        // 5 March 2024, 07:08:09 becomes "3/05/24, 7:08:09, ". The separator is part of the text,
        // so the caller adds none after it.
        std::snprintf(date, sizeof date, "%d/%02d/%02d, %d:%02d:%02d, ", t.tm_mon + 1, t.tm_mday, t.tm_year % 100,
                      t.tm_hour, t.tm_min, t.tm_sec);
    }
    last = kept{when, format, ::timezone, ::daylight, date};
    return last.text;
}

// Formats 0 and 1 share the first layout, and any other number takes the comma-separated one
// below.
std::string formataccessline(int format, const accessrecord& r, time_t when)
{
    const std::string& date = datefield(format, when);
    std::string line;
    line.reserve(256);
    if (format == 0 || format == 1) {
        // Format 0 gives: host - user [date] "GET /a HTTP/1.1" 200 512. Format 1 puts commas
        // between most of these fields and appends the quoted site address and the agent.
        const char* separator = format == 0 ? " " : ", ";
        addclean(line, r.clienthost);
        line += format == 0 ? " - " : ", -, ";
        addorhyphen(line, r.user);
        line += separator;
        line += date;
        line += '"';
        addclean(line, r.method);
        line += ' ';
        addclean(line, r.target);
        line += ' ';
        addclean(line, r.protocol);
        line += format == 0 ? "\" " : "\", ";
        addnumber(line, r.status);
        line += separator;
        addnumber(line, r.bytesout);
        if (format == 1) {
            line += r.tls ? ", \"https://" : ", \"http://";
            addclean(line, r.host);
            line += "/\", \"";
            addclean(line, r.agent);
            line += '"';
        }
        line += '\n';
        return line;
    }
    // Every field, the last included, is followed by ", ".
    auto next = [&line] { line += ", "; };
    addclean(line, r.clienthost);
    next();
    addorhyphen(line, r.user);
    next();
    line += date;
    line += r.tls ? "Harrowin-WEB (SSL)" : "Harrowin-WEB";
    next();
    addclean(line, r.host);
    next();
    addclean(line, r.clientaddress);
    next();
    // The order is part of the format: elapsed milliseconds, bytes received, bytes sent.
    for (uint64_t n : {r.elapsed, r.bytesin, r.bytesout}) {
        addnumber(line, n);
        next();
    }
    addnumber(line, r.status);
    next();
    line += '0';
    next();
    addclean(line, r.method);
    next();
    addclean(line, r.target);
    next();
    if (format >= 3) {
        addorhyphen(line, r.agent);
        next();
        addorhyphen(line, r.referer);
        next();
        addorhyphen(line, r.query);
        next();
    }
    line += '\n';
    return line;
}

void httpsession::logaccess()
{
    if (!config)
        return;
    accessrecord r;
    r.status = status;
    // The first flag set decides, so a request marked both ishead and isget is logged as HEAD.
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
    r.clienthost = std::string_view(peerhostname.c_str(), peerhostname.length());
    r.clientaddress = std::string_view(peeraddress.c_str(), peeraddress.length());
    r.bytesin = bytesin;
    r.bytesout = bytesout;
    int64_t elapsed = monotonicms() - starttime;
    // A negative difference is logged as 0; converted to unsigned, -1 would become
    // 18446744073709551615.
    r.elapsed = elapsed > 0 ? static_cast<uint64_t>(elapsed) : 0;
    r.tls = tlson;
    // Format 4 has the same layout as 3, and folding it here lets both share the cached date.
    int format = config->LOGFILEFORMAT == 4 ? 3 : config->LOGFILEFORMAT;
    std::string line = formataccessline(format, r, time(nullptr));
    // No lock 12: the thread's own log stream writes the line whole in one
    // append, and a process-wide lock here would queue every request.
    config->log(0, 1) << line;
}
