#include "core/wildcard.h"

#include <cctype>

namespace {

int fold(int c, int nocase)
{
    return nocase ? std::toupper(c) : c;
}

bool isdigitc(int c)
{
    return c >= 0 && std::isdigit(c);
}

bool isalphac(int c)
{
    return c >= 0 && std::isalpha(c);
}

// Inside the star procedure '#' and '!' are classes in both modes; every other
// pattern character, '?', '@', '$' and '\' included, stands for itself.
bool fits(int s, int p)
{
    if (p == '#')
        return isdigitc(s);
    if (p == '!')
        return isalphac(s);
    return s == p;
}

} // namespace

int wildcardmatch(const char* subject, const char* pattern, int nocase, int literal)
{
    if (!subject || !pattern)
        return 0;
    const unsigned char* s = reinterpret_cast<const unsigned char*>(subject);
    const unsigned char* p = reinterpret_cast<const unsigned char*>(pattern);
    bool escaped = false;

    while (*p && *s) {
        if (!escaped && *p == '\\') {
            escaped = true;
            p++;
            continue;
        }
        int pc = fold(*p, nocase);
        int sc = fold(*s, nocase);
        if (escaped || (literal && pc != '*')) {
            if (pc != sc)
                return 0;
            p++;
            s++;
            escaped = false;
            continue;
        }
        switch (pc) {
        case '?':
            p++;
            s++;
            break;
        case '#':
            if (!isdigitc(sc))
                return 0;
            p++;
            s++;
            break;
        case '!':
            if (!isalphac(sc))
                return 0;
            p++;
            s++;
            break;
        case '@':
            p++;
            while (*s && isdigitc(fold(*s, nocase)))
                s++;
            break;
        case '$':
            p++;
            while (*s && isalphac(fold(*s, nocase)))
                s++;
            break;
        case '*': {
            // The star procedure: find the first placement of the literal run
            // after the star that completes the match or ends at punctuation;
            // after punctuation the star is never retried.
            const unsigned char* after = p + 1;
            const unsigned char* q = s;
            for (;;) {
                p = after;
                s = q;
                int c = fold(*p, nocase);
                while (*s && !fits(fold(*s, nocase), c))
                    s++;
                if (!c)
                    break; // a trailing star takes the rest
                while (*p && *s && fits(fold(*s, nocase), fold(*p, nocase))) {
                    p++;
                    s++;
                }
                if (!*p) {
                    if (!*s)
                        break;
                } else if (!std::isalnum(*p)) {
                    // The run stopped at punctuation: back to the main loop,
                    // for good. The pattern character is classified as
                    // written, which is what folding leaves for letters and
                    // digits anyway.
                    break;
                }
                q++;
                if (!*q)
                    return 0;
            }
            break;
        }
        default:
            if (pc != sc)
                return 0;
            p++;
            s++;
            break;
        }
    }

    if (escaped)
        return !*p && !*s;
    if (!*s && (!*p || *p == '*' || *p == '@' || *p == '$'))
        return 1;
    return 0;
}

int wildcardmatchnocase(const char* subject, const char* pattern)
{
    return wildcardmatch(subject, pattern, 1, 0);
}
