// The web server's access-log line in the formats LOGFILEFORMAT chooses:
// 0 common (clf), 1 extended common (eclf), 2 comma-separated service
// format (iis), 3 and 4 the same with agent, referrer and query (eiis, heiis).
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

struct accessrecord {
    int status = 0;
    std::string method;
    std::string target;       // the request target as received, query included
    std::string query;
    std::string referer;
    std::string agent;
    std::string user;         // "" when nobody authenticated
    std::string host;
    std::string protocol;
    std::string clienthost;
    std::string clientaddress;
    uint64_t bytesin = 0;
    uint64_t bytesout = 0;
    uint64_t elapsed = 0;     // milliseconds
    int tls = 0;
};

// One line with its line feed, dated `when` in local time (the zone from the
// offset in effect then). Peer text has its control bytes, '"' and '\'
// written as \xHH, so a field can neither end early nor forge a line.
std::string formataccessline(int format, const accessrecord& r, time_t when);
