#include "core/httpdate.h"

#include <cstdio>

refstring httpdate(time_t t)
{
    // A busy server formats the same few seconds (now, a file's time) over
    // and over: each thread keeps its last two answers.
    struct kept {
        time_t t = -1;
        refstring text;
    };
    thread_local kept last[2];
    thread_local int next = 0;
    for (const kept& k : last)
        if (k.t == t)
            return k.text;
    refstring text = formathttpdate(t);
    last[next] = kept{t, text};
    next ^= 1;
    return text;
}

refstring formathttpdate(time_t t)
{
    static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    struct tm u;
    if (!gmtime_r(&t, &u))
        return refstring("");
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s, %02d %s %d %02d:%02d:%02d GMT", days[u.tm_wday % 7], u.tm_mday,
                  months[u.tm_mon % 12], u.tm_year + 1900, u.tm_hour, u.tm_min, u.tm_sec);
    return refstring(buf);
}
