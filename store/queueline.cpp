/*
 * Converts one recipient of a queue entry to its text line and back, and supplies the clock its
 * times are written in. formatqueueline and parsequeueline mirror each other: six numbers, then
 * five encoded texts in the same order, so a change to one needs the same change in the other.
 * Nothing here keeps state or touches the file; writequeueline and readqueueline do that.
 */
#include "store/queueline.h"

#include <cstdio>
#include <cstring>

namespace {

void appendfield(std::string& line, const refstring& text, bool dashwhenempty)
{
    if (text.isempty() && dashwhenempty) {
        line += '-';
        return;
    }
    refstring encoded = xtextencode(text);
    line.append(encoded.c_str(), encoded.length());
}

int hexvalue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// Moves p past the digits only on success; on failure p and out stay as they were. Values wrap at
// 32 bits, so 4294967296 reads as 0.
bool readnumber(const char*& p, const char* end, uint32_t& out)
{
    const char* q = p;
    while (q < end && (*q == ' ' || *q == '\t'))
        q++;
    if (q >= end || *q < '0' || *q > '9')
        return false;
    uint32_t v = 0;
    while (q < end && *q >= '0' && *q <= '9')
        v = v * 10u + static_cast<uint32_t>(*q++ - '0');
    out = v;
    p = q;
    return true;
}

} // namespace

// Encoding '+' as well keeps decoding exact: "a+3Ab" is written as "a+2B3Ab" and comes back
// unchanged, where a bare '+' would turn it into "a:b".
refstring xtextencode(const refstring& text)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned i = 0; i < text.length(); i++) {
        unsigned char c = static_cast<unsigned char>(text.c_str()[i]);
        if (c == ':' || c == '+' || c == '\r' || c == '\n') {
            out += '+';
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return refstring(out.c_str(), static_cast<unsigned>(out.size()));
}

refstring xtextdecode(const char* text, size_t length)
{
    std::string out;
    for (size_t i = 0; i < length; i++) {
        if (text[i] == '+' && i + 2 < length) {
            int hi = hexvalue(text[i + 1]);
            int lo = hexvalue(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        out += text[i];
    }
    return refstring(out.c_str(), static_cast<unsigned>(out.size()));
}

std::string formatqueueline(const queueline& q)
{
    char numbers[80];
    // The fixed width must stay: updateretry overwrites the first four numbers in place, 4 * 10
    // digits and 3 colons = 43 bytes.
    snprintf(numbers, sizeof numbers, "%010u:%010u:%010u:%010u:%010u:%010u:", q.attempts, q.holdtime,
             q.firstattempt, q.nextattempt, q.flags, q.size);
    std::string line = numbers;
    appendfield(line, q.sender, true);
    line += ':';
    appendfield(line, q.recipient, false);
    line += ':';
    appendfield(line, q.messageid, false);
    line += ':';
    appendfield(line, q.envelopeid, true);
    line += ':';
    appendfield(line, q.origrecipient, true);
    if (line.size() > queuelinemax)
        return "";
    line += '\n';
    return line;
}

int parsequeueline(const char* line, size_t length, queueline& q)
{
    const char* p = line;
    const char* end = line + length;
    while (end > p && (end[-1] == '\n' || end[-1] == '\r'))
        end--;
    uint32_t* numbers[6] = {&q.attempts, &q.holdtime, &q.firstattempt, &q.nextattempt, &q.flags, &q.size};
    // Numbers go straight into q, so a refused line may leave it partly filled.
    for (uint32_t* n : numbers) {
        if (!readnumber(p, end, *n) || p >= end || *p != ':')
            return 0;
        p++;
    }
    refstring* texts[5] = {&q.sender, &q.recipient, &q.messageid, &q.envelopeid, &q.origrecipient};
    for (int i = 0; i < 5; i++) {
        // The last field runs to the line end; the others to the next ':'.
        const char* stop = end;
        if (i < 4) {
            // Without a further ':' the field takes the rest of the line and p lands on end, so
            // the fields after it come out empty.
            const void* colon = memchr(p, ':', static_cast<size_t>(end - p));
            if (colon)
                stop = static_cast<const char*>(colon);
        }
        *texts[i] = xtextdecode(p, static_cast<size_t>(stop - p));
        p = stop < end ? stop + 1 : end;
    }
    if (q.sender.equals("-"))
        q.sender = "";
    if (q.envelopeid.equals("-"))
        q.envelopeid = "";
    if (q.origrecipient.equals("-"))
        q.origrecipient = "";
    return q.recipient.isempty() ? 0 : 1;
}

uint32_t queueclock(time_t t)
{
    struct tm utc;
    gmtime_r(&t, &utc);
    // The result differs from t by the zone's standard offset: at UTC+1, t = 3600 is 01:00 UTC,
    // which taken as local time gives 0.
    utc.tm_isdst = 0;
    return static_cast<uint32_t>(mktime(&utc));
}

uint32_t queueclocknow()
{
    return queueclock(time(nullptr));
}
