// headscan: whether a web connection's buffered input holds a request head
// the session can read without waiting: the whole head up to its blank line,
// or enough bytes to break a bound the session refuses on (an over-long
// line, too many header lines, too large a head). The session's own reader
// then parses it; this only frames, with the same bounds and the same line
// rules (LF ends a line, a CR before it is dropped, blank lines before the
// request line are skipped).
#pragma once

#include <cstddef>
#include <cstdint>

struct headlimits {
    size_t maxline;   // bytes of one line with its line end
    int maxheaders;   // header lines (and blank lines before a request line)
    size_t maxhead;   // request line and header lines with their CR LF
};

struct headscan {
    enum { partial = 0, ready = 1 };
    int state = partial;
    size_t headend = 0;    // bytes of the head (with its blank line) when complete
    bool complete = false; // the head ended (not merely a bound broken)
};

// Scans `length` bytes of input. `ready` when the session may read a head
// now: complete, or over a bound.
headscan scanhead(const char* data, size_t length, const headlimits& limits);
