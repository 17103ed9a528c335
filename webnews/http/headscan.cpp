/*
 * Finds the end of a request head in buffered bytes, without copying or changing them. It goes
 * line by line, past leading blank lines to the request line, then through the headers to the
 * blank line that ends them. Each call starts again from the first byte, so no state is kept
 * between reads.
 */
#include "webnews/http/headscan.h"

#include <cstring>

headscan scanhead(const char* data, size_t length, const headlimits& limits)
{
    headscan out;
    size_t pos = 0;
    bool requestline = false;
    int blanks = 0;
    int headers = 0;
    size_t headbytes = 0;
    for (;;) {
        const char* start = data + pos;
        size_t have = length - pos;
        const char* lf = have ? static_cast<const char*>(std::memchr(start, '\n', have)) : nullptr;
        if (!lf) {
            // The reader refuses a line once more than its bound is there.
            if (have > limits.maxline)
                out.state = headscan::ready;
            return out;
        }
        size_t withend = static_cast<size_t>(lf - start) + 1;
        if (withend > limits.maxline) {
            out.state = headscan::ready;
            return out;
        }
        size_t text = withend - 1;
        if (text > 0 && start[text - 1] == '\r')
            text--;
        pos += withend;
        if (!requestline) {
            // With maxheaders 3, two blank lines are skipped and the third stands as the request
            // line: ready, but not complete.
            if (text == 0 && ++blanks < limits.maxheaders)
                continue;
            // Past the blank lines allowed, one is read as the request line
            // (and refused).
            requestline = true;
            headbytes = text;
            if (text == 0) {
                out.state = headscan::ready;
                return out;
            }
            continue;
        }
        // The 2 stands for CR LF, and is counted even when the line ended in a bare LF.
        headbytes += text + 2;
        if (text == 0)
            break;
        if (++headers > limits.maxheaders || headbytes > limits.maxhead) {
            out.state = headscan::ready;
            return out;
        }
    }
    out.state = headscan::ready;
    out.complete = true;
    out.headend = pos;
    return out;
}
