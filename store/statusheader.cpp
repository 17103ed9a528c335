/*
 * Formats the header and per-user lines of a status file and parses the header, as plain text
 * without file access. The status methods of mailstore place the text in the file and scan the
 * per-user lines themselves.
 */
#include "store/statusheader.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

std::string formatstatusheader(const statusheader& h)
{
    char numbers[64];
    snprintf(numbers, sizeof numbers, "%010u:%010u:%010u:%010u:<", h.flags, h.arrival, h.size, h.uid);
    std::string line = numbers;
    for (unsigned i = 0; i < h.messageid.length(); i++) {
        char c = h.messageid.c_str()[i];
        line += (c == '\r' || c == '\n') ? ' ' : c;
    }
    line += ">\r\n";
    return line;
}

namespace {

// One "%lu" as sscanf reads it: optional blanks, digits; the value wraps to 32 bits.
bool readnumber(const char*& p, uint32_t& out)
{
    const char* q = p;
    while (*q == ' ' || *q == '\t')
        q++;
    if (*q < '0' || *q > '9')
        return false;
    unsigned long long v = 0;
    while (*q >= '0' && *q <= '9') {
        // v is below 2^32 before each step, so ten times it plus a digit fits 64 bits, and masking
        // equals wrapping: 4294967296 ends as 0.
        v = v * 10 + static_cast<unsigned>(*q - '0');
        if (v > 0xffffffffull)
            v &= 0xffffffffull;
        q++;
    }
    out = static_cast<uint32_t>(v);
    p = q;
    return true;
}

} // namespace

int parsestatusheader(const char* line, statusheader& h)
{
    uint32_t* fields[4] = {&h.flags, &h.arrival, &h.size, &h.uid};
    const char* p = line;
    int got = 0;
    h.messageid = "";
    for (; got < 4; got++) {
        if (!readnumber(p, *fields[got]))
            return got;
        // The line "5:7" stores two numbers and returns 2 here; readstatusheader fills h
        // beforehand, so size and uid keep its caller's values.
        if (*p != ':')
            return got + 1;
        p++;
    }
    if (*p != '<')
        return got;
    p++;
    // A missing '>' is accepted: the id then ends at CR, LF or the string's end.
    size_t n = strcspn(p, ">\r\n");
    if (n > statusidmax)
        n = statusidmax;
    h.messageid = refstring(p, static_cast<unsigned>(n));
    return got;
}

std::string formatuserline(uint32_t flags, const refstring& user)
{
    char number[16];
    snprintf(number, sizeof number, "%010u:", flags);
    std::string line = number;
    for (unsigned i = 0; i < user.length(); i++) {
        char c = user.c_str()[i];
        line += (c == '\r' || c == '\n') ? ' ' : c;
    }
    line += "\r\n";
    return line;
}
