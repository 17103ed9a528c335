// The variables every run starts with: the moment of the run and its context.
#include <cstdio>
#include <time.h>

#include "script/scriptengine.h"

namespace {

// Fills the starting variables from a single clock reading, so the numeric fields and the three
// date texts cannot disagree across a second boundary, then adds the peer, user and Reply-To
// values; the fixed English names keep the date texts independent of the locale.
const char* const daynames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const monthnames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// zone 0 no suffix, 1 " GMT", 2 " UTC".
refstring rfc822date(const struct tm& t, int zone)
{
    static const char* const suffixes[] = {"", " GMT", " UTC"};
    char buf[260];
    // The double modulo keeps the table index in range even for a negative field: a weekday of -1
    // gives 6, "Sat".
    snprintf(buf, sizeof buf, "%s, %02d %s %d %02d:%02d:%02d%s", daynames[(t.tm_wday % 7 + 7) % 7], t.tm_mday,
             monthnames[(t.tm_mon % 12 + 12) % 12], t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec, suffixes[zone]);
    return refstring(buf);
}

} // namespace

void scriptengine::setbuiltins()
{
    time_t t = (time_t)now();
    struct tm local, universal;
    localtime_r(&t, &local);
    gmtime_r(&t, &universal);
    setvar("_TIME", formatnumber((double)t));
    setvar("_NOW", rfc822date(local, 0));
    setvar("_MDAY", formatnumber(local.tm_mday));
    // Month and year are stored as struct tm counts them: December is 11 and the year 2024 is 124.
    setvar("_MON", formatnumber(local.tm_mon));
    setvar("_YEAR", formatnumber(local.tm_year));
    setvar("_WDAY", formatnumber(local.tm_wday));
    setvar("_YDAY", formatnumber(local.tm_yday));
    setvar("_SEC", formatnumber(local.tm_sec));
    setvar("_MIN", formatnumber(local.tm_min));
    setvar("_HOUR", formatnumber(local.tm_hour));
    setvar("_ISDST", formatnumber(local.tm_isdst));
    setvar("_GMT", rfc822date(universal, 1));
    setvar("_UTC", rfc822date(universal, 2));
    setvar("_LDAP_EMAIL_ATTRIB", "mail");
    setvar("i", peeraddress);
    setvar("n", peername);
    setvar("a", user);
    setvar("x", domain);
    setaddressvars(getheader("reply-to"));
}
