/*
 * Converts between date text and calendar values in three independent ways: a strict reader for
 * search dates, a writer for UTC timestamps and a tolerant reader for message headers. Both
 * readers move one pointer through the text; readnumber advances it and reports a missing number
 * as -1, which the range checks then refuse. The tolerant reader stores the date first, then an
 * optional time, and last settles the zone from a number, a name or the host's own offset.
 */
#include "mail/imap/imapdates.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <strings.h>

namespace {

const char* const months[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Index 0..11 of a three-letter month name (case ignored), else -1.
int monthindex(const char* name)
{
    // Only three characters are compared, so the caller has to check what follows the name.
    for (int i = 0; i < 12; i++)
        if (strncasecmp(name, months[i], 3) == 0)
            return i;
    return -1;
}

// Reads decimal digits (at most 9) at p; -1 when there are none.
long readnumber(const char*& p)
{
    if (!std::isdigit(static_cast<unsigned char>(*p)))
        return -1;
    long n = 0;
    int digits = 0;
    while (std::isdigit(static_cast<unsigned char>(*p))) {
        // Nine digits fit a 32-bit long, so n cannot overflow. A longer number also gives -1, with
        // p left inside it.
        if (++digits > 9)
            return -1;
        n = n * 10 + (*p++ - '0');
    }
    return n;
}

// The host's own offset from GMT at this moment.
void localzone(rfc822zone& zone)
{
    time_t now = std::time(nullptr);
    struct tm local {}, utc {};
    localtime_r(&now, &local);
    gmtime_r(&now, &utc);
    // Clock times alone are off by a day when the two dates differ. Local 23:30 against 04:30 UTC
    // the next day gives 19 hours, or 1140 minutes; taking off 1440 leaves -300, which is 5 hours
    // west.
    long minutes = (local.tm_hour - utc.tm_hour) * 60L + (local.tm_min - utc.tm_min);
    // The year is compared before the day of the year, because around New Year the later date has
    // the smaller day number.
    if (local.tm_yday != utc.tm_yday)
        minutes += (local.tm_year > utc.tm_year || (local.tm_year == utc.tm_year && local.tm_yday > utc.tm_yday))
                       ? 1440
                       : -1440;
    // The sign goes into west before it is dropped, since hours and minutes are stored without
    // one.
    zone.west = minutes < 0;
    if (minutes < 0)
        minutes = -minutes;
    zone.hours = static_cast<int32_t>(minutes / 60);
    zone.minutes = static_cast<int32_t>(minutes % 60);
}

struct namedzone {
    const char* name;
    int hours; // negative: west
};

const namedzone zonenames[] = {
    {"UT", 0},   {"UTC", 0},  {"GMT", 0},  {"EET", 2},  {"MET", 1},  {"JST", 9},  {"ADT", -3},
    {"AST", -4}, {"EDT", -4}, {"EST", -5}, {"CDT", -5}, {"CST", -6}, {"MDT", -6}, {"MST", -7},
    {"PDT", -7}, {"PST", -8}, {"YDT", -8}, {"YST", -9}, {"HST", -10},
};

// A zone name (upper case) into zone; false when unknown.
bool zonebyname(const std::string& name, rfc822zone& zone)
{
    zone = rfc822zone();
    if (name.size() == 1) {
        char c = name[0];
        if (c >= 'A' && c <= 'I')
            zone.hours = c - 'A' + 1;
        else if (c >= 'K' && c <= 'M')
            zone.hours = c - 'K' + 10;
        else if (c >= 'N' && c <= 'Y') {
            zone.hours = c - 'N' + 1;
            zone.west = true;
        } else if (c != 'Z')
            return false;
        return true;
    }
    for (const namedzone& z : zonenames) {
        if (name == z.name) {
            zone.west = z.hours < 0;
            zone.hours = z.hours < 0 ? -z.hours : z.hours;
            return true;
        }
    }
    return false;
}

} // namespace

time_t imapdate(const char* text)
{
    if (!text)
        return -1;
    const char* p = text;
    long day = readnumber(p);
    // The range test also catches the -1 of readnumber. It comes first, so p moves past the dash
    // only after a valid day.
    if (day < 1 || day > 31 || *p++ != '-')
        return -1;
    // The length test makes p[3] readable and leaves p + 4 within the text.
    if (std::strlen(p) < 4 || p[3] != '-')
        return -1;
    int month = monthindex(p);
    if (month < 0)
        return -1;
    p += 4;
    long year = readnumber(p);
    // Nothing may follow the year, so a date with a time behind it is refused.
    if (year < 1900 || year > 9999 || *p)
        return -1;
    struct tm tm {};
    tm.tm_mday = static_cast<int>(day);
    tm.tm_mon = month;
    tm.tm_year = static_cast<int>(year - 1900);
    tm.tm_isdst = 0;
    return std::mktime(&tm);
}

refstring& internaldate(refstring& out, time_t t)
{
    struct tm u {};
    gmtime_r(&t, &u);
    char buf[64];
    // The month name comes from the table rather than strftime, so the locale has no influence on
    // it.
    std::snprintf(buf, sizeof buf, "%02d-%3s-%4d %02d:%02d:%02d +0000", u.tm_mday, months[u.tm_mon % 12],
                  u.tm_year + 1900, u.tm_hour, u.tm_min, u.tm_sec);
    out = buf;
    return out;
}

int rfc822time(rfc822zone& zone, struct tm& tm, const char* text)
{
    zone = rfc822zone();
    if (!text || !*text || std::strlen(text) > 255)
        return 0;
    // Works on an upper-case copy because zonebyname compares exactly; month names are matched
    // without regard to case anyway.
    std::string upper(text);
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const char* p = upper.c_str();
    // Any three letters before a comma and a blank pass as a weekday; whether it fits the date is
    // not checked. On short text the tests stop at the terminating null.
    if (std::isalpha(static_cast<unsigned char>(p[0])) && std::isalpha(static_cast<unsigned char>(p[1])) &&
        std::isalpha(static_cast<unsigned char>(p[2])) && p[3] == ',' && p[4] == ' ')
        p += 5;
    while (*p == ' ')
        ++p;
    long first = readnumber(p);
    if (first <= 0)
        return 0;
    long day = first, month = 0, year = 0;
    bool slashform = false;
    if (*p == '/') {
        // month/day/year, nothing after it
        ++p;
        // The first number is the month here: 12/15/1998 is 15 December.
        month = first;
        day = readnumber(p);
        if (day < 0 || *p++ != '/')
            return 0;
        year = readnumber(p);
        if (year < 0 || *p)
            return 0;
        slashform = true;
    } else if (*p == ' ' || *p == '-') {
        // The same separator must stand on both sides of the month, so 15-Dec-98 is read and
        // "15-Dec 98" is refused. Repeated separators count as one.
        char separator = *p;
        while (*p == separator)
            ++p;
        if (std::strlen(p) < 3)
            return 0;
        int m = -1;
        for (int i = 0; i < 12; i++)
            if (std::strncmp(p, months[i], 3) == 0 || strncasecmp(p, months[i], 3) == 0)
                m = i;
        if (m < 0)
            return 0;
        p += 3;
        // Also refuses full month names: after the first three letters of "December" comes another
        // letter.
        if (*p != separator)
            return 0;
        while (*p == separator)
            ++p;
        year = readnumber(p);
        if (year < 0 || (*p && *p != ' '))
            return 0;
        month = m + 1;
    } else {
        return 0;
    }
    if (day < 1 || day > 31 || month < 1 || month > 12)
        return 0;
    // A two-digit year belongs to the 1900s: 98 becomes 1998.
    if (year < 100)
        year += 1900;
    // The date is stored before the time is read, so a bad time returns 0 with these three fields
    // already changed.
    tm.tm_mday = static_cast<int>(day);
    tm.tm_mon = static_cast<int>(month - 1);
    tm.tm_year = static_cast<int>(year - 1900);
    if (slashform) {
        localzone(zone);
        return 1;
    }

    while (*p == ' ')
        ++p;
    if (!*p) {
        // A date without a time leaves the hour, minute and second of tm alone, so the caller has
        // to set them beforehand.
        localzone(zone);
        return 1;
    }
    long hours = readnumber(p);
    if (hours < 0 || hours > 23 || *p++ != ':')
        return 0;
    long minutes = readnumber(p);
    if (minutes < 0 || minutes > 59)
        return 0;
    long seconds = 0;
    if (*p == ':') {
        ++p;
        seconds = readnumber(p);
        if (seconds < 0 || seconds > 59)
            return 0;
    }
    tm.tm_hour = static_cast<int>(hours);
    tm.tm_min = static_cast<int>(minutes);
    tm.tm_sec = static_cast<int>(seconds);

    const char* z = p;
    while (*z == ' ')
        ++z;
    // Recognises a zone name joined to the time by a dash, as in 11:39-EST. Otherwise a zone is
    // looked for only after a blank.
    bool dashname = *p == '-' && std::isalpha(static_cast<unsigned char>(p[1]));
    if (dashname)
        z = p + 1;
    if (z > p || dashname) {
        if (!dashname && *z && !std::isalpha(static_cast<unsigned char>(*z))) {
            // numeric offset: [+-]hhmm
            bool west = *z == '-';
            if (*z == '+' || *z == '-')
                ++z;
            if (std::isdigit(static_cast<unsigned char>(z[0])) && std::isdigit(static_cast<unsigned char>(z[1])) &&
                std::isdigit(static_cast<unsigned char>(z[2])) && std::isdigit(static_cast<unsigned char>(z[3]))) {
                // For -0500 this gives 5 hours, 0 minutes and west. Text after the four digits is
                // ignored, such as a zone name in parentheses.
                zone.hours = (z[0] - '0') * 10 + (z[1] - '0');
                zone.minutes = (z[2] - '0') * 10 + (z[3] - '0');
                zone.west = west;
            }
            return 1;
        }
        if (std::isalpha(static_cast<unsigned char>(*z))) {
            std::string name;
            while (std::isalpha(static_cast<unsigned char>(*z)))
                name += *z++;
            // The name must end the text. If anything follows it, or the name is unknown, the
            // local zone set below replaces whatever zonebyname left.
            if (!*z && zonebyname(name, zone))
                return 1;
        }
    }
    localzone(zone);
    return 1;
}
