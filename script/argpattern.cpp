/*
 * Splits a text into string fields by a scanf-like pattern. readpattern walks the pattern twice:
 * the first walk sizes the result, the second moves through pattern and text together and fills
 * it. After a failed literal or field the text stands still while the pattern is still walked.
 * Both public functions run this parse and differ in which of its two results they answer.
 */
#include "script/argpattern.h"

#include <cctype>
#include <climits>
#include <cstring>

namespace {

// One parse; answers the number of stored fields read and whether every
// conversion of the pattern read something.
int readpattern(const char* text, const char* pattern, std::vector<refstring>& fields, bool& complete)
{
    fields.clear();
    // Count the stored fields first so the caller always gets one entry each.
    for (const char* p = pattern; *p; p++) {
        // This walk must step over '%', '*', the width and the set as the second one does, because
        // index there counts through the entries made here.
        if (*p != '%')
            continue;
        p++;
        if (*p == '%')
            continue;
        bool suppress = *p == '*';
        if (suppress)
            p++;
        while (isdigit((unsigned char)*p))
            p++;
        if (*p == '[') {
            p++;
            if (*p == '^')
                p++;
            if (*p == ']')
                p++;
            while (*p && *p != ']')
                p++;
        }
        if (!suppress)
            fields.emplace_back();
        if (!*p)
            break;
    }

    complete = true;
    int stored = 0;
    size_t index = 0;
    const char* t = text ? text : "";
    const char* p = pattern;
    bool failed = false;
    while (*p) {
        unsigned char pc = (unsigned char)*p;
        if (isspace(pc)) {
            while (isspace((unsigned char)*p))
                p++;
            if (!failed)
                while (isspace((unsigned char)*t))
                    t++;
            continue;
        }
        if (pc != '%' || p[1] == '%') {
            // For "%%" the second '%' is compared with the text like any other literal.
            if (pc == '%')
                p++;
            if (!failed && *t == *p && *t)
                t++;
            else
                failed = true;
            p++;
            continue;
        }
        p++;
        bool suppress = *p == '*';
        if (suppress)
            p++;
        long width = 0;
        while (isdigit((unsigned char)*p)) {
            // The cap keeps width within an int's range: further digits are read but ignored. A
            // width of 0 counts as none.
            if (width < INT_MAX / 10)
                width = width * 10 + (*p - '0');
            p++;
        }
        if (width == 0)
            width = LONG_MAX;
        bool scanset = false, negate = false;
        const char* setstart = nullptr;
        const char* setend = nullptr;
        if (*p == '[') {
            scanset = true;
            p++;
            if (*p == '^') {
                negate = true;
                p++;
            }
            setstart = p;
            // A ']' directly after "[" or "[^" is a member, so "[]a]" holds ']' and 'a'. A '-' is
            // an ordinary member too.
            if (*p == ']')
                p++;
            while (*p && *p != ']')
                p++;
            setend = p;
            if (*p)
                p++;
        } else if (*p == 's') {
            p++;
        } else {
            // Unknown conversion: the pattern is ours, so treat it as the end.
            break;
        }
        // After a failed literal, a conversion still to come makes the parse incomplete; a failed
        // literal with none after it does not.
        if (failed) {
            complete = false;
            if (!suppress)
                index++;
            continue;
        }
        const char* start;
        long n = 0;
        if (scanset) {
            start = t;
            while (*t && n < width) {
                // With "%[^,]" on "ab,c", 'a' and 'b' are not in the set and are read; ',' is,
                // which equals negate, so n ends at 2.
                bool inset = memchr(setstart, *t, setend - setstart) != nullptr;
                if (inset == negate)
                    break;
                t++;
                n++;
            }
        } else {
            while (isspace((unsigned char)*t))
                t++;
            start = t;
            while (*t && !isspace((unsigned char)*t) && n < width) {
                t++;
                n++;
            }
        }
        if (n == 0) {
            failed = true;
            complete = false;
            if (!suppress)
                index++;
            continue;
        }
        if (!suppress) {
            fields[index++] = refstring(start, (unsigned)n);
            stored++;
        }
    }
    return stored;
}

} // namespace

int argpattern(const char* text, const char* pattern, std::vector<refstring>& fields)
{
    bool complete;
    return readpattern(text, pattern, fields, complete);
}

// "%[^=]=%s" on "k=v" gives "k" and "v" and true; on "k" the '=' fails, the second field stays
// empty and the answer is false.
bool argmatch(const char* text, const char* pattern, std::vector<refstring>& fields)
{
    bool complete;
    readpattern(text, pattern, fields, complete);
    return complete;
}
