// The web server's access-log line in the formats LOGFILEFORMAT chooses:
// 0 common (clf), 1 extended common (eclf), 2 comma-separated service
// format (iis), 3 and 4 the same with agent, referrer and query (eiis, heiis).
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

// Views of the request's own text: a record lives only while its line is made.
struct accessrecord {
    int status = 0;
    std::string_view method;
    std::string_view target;  // the request target as received, query included
    std::string_view query;
    std::string_view referer;
    std::string_view agent;
    std::string_view user;    // "" when nobody authenticated
    std::string_view host;
    std::string_view protocol;
    std::string_view clienthost;
    std::string_view clientaddress;
    uint64_t bytesin = 0;
    uint64_t bytesout = 0;
    uint64_t elapsed = 0;     // milliseconds
    int tls = 0;
};

// One line with its line feed, dated `when` in local time (the zone from the
// offset in effect then). Peer text has its control bytes, '"' and '\'
// written as \xHH, so a field can neither end early nor forge a line.
std::string formataccessline(int format, const accessrecord& r, time_t when);
