// The statistics page: the traffic of one protocol, or of all, over the
// last hour or day, read from the scoreboard files the listeners write and
// drawn as five text strip charts.
#pragma once

#include <iosfwd>
#include <string>

struct statsoptions {
    int protocol = -1; // -1 all
    bool day = false;  // else the last hour
    unsigned options = 0; // 1 squared x, 2 squared y, 4 reversed y
};

// The options of the query string (texts searched anywhere in it).
statsoptions parsestatsoptions(const std::string& query);

// The page (header lines included) from the scoreboard file at `path`.
void writestatspage(std::ostream& out, const statsoptions& options, const std::string& path);

// The CGI program: argv[1] is the query string. Exit status 0, or 1 outside
// a CGI environment.
int runstats(int argc, char** argv);
