// RFC 822 dates of message headers, for age conditions and deferred delivery.
#include <cctype>
#include <cstring>
#include <string>
#include <time.h>

#include "script/scriptengine.h"

namespace {

// The position is the month number from 0, as struct tm counts it. The names are in capitals
// because the text is converted before the comparison.
const char* const monthnames[] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                  "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};

// Reads decimal digits at p; false when there are none.
bool readnumber(const char*& p, int& value)
{
    if (!isdigit((unsigned char)*p))
        return false;
    long v = 0;
    while (isdigit((unsigned char)*p)) {
        // Digits stop counting once the value has nine of them, so it stays at or below 999999999
        // and fits an int. The loop still consumes the rest, leaving p behind the whole number.
        if (v < 100000000)
            v = v * 10 + (*p - '0');
        p++;
    }
    value = (int)v;
    return true;
}

// The server's own offset east of UTC, in minutes, now.
int localoffsetminutes()
{
    time_t t = time(nullptr);
    struct tm local;
    localtime_r(&t, &local);
    // tm_gmtoff is in seconds and includes summer time when that is in force now, whatever the
    // date being parsed.
    return (int)(local.tm_gmtoff / 60);
}

void setoffset(datezone& zone, int minuteseast)
{
    // The sign is kept apart from the amounts: -210 becomes west, 3 hours and 30 minutes.
    zone.west = minuteseast < 0;
    int m = minuteseast < 0 ? -minuteseast : minuteseast;
    zone.hours = m / 60;
    zone.minutes = m % 60;
}

// Hours east of UTC of a zone name; false when unknown. J is the local zone.
bool zonehours(const std::string& name, int& hours, bool& local)
{
    // Names are compared exactly, so the caller must pass capitals. Summer zones have their own
    // entries: EST is -5 and EDT is -4.
    static const struct {
        const char* name;
        int hours;
    } table[] = {{"GMT", 0}, {"UT", 0},  {"UTC", 0},  {"Z", 0},    {"MET", 1},  {"EET", 2},
                 {"JST", 9}, {"ADT", -3}, {"AST", -4}, {"EDT", -4}, {"EST", -5}, {"CDT", -5},
                 {"CST", -6}, {"MDT", -6}, {"MST", -7}, {"PDT", -7}, {"PST", -8}, {"YDT", -8},
                 {"YST", -9}, {"HST", -10}};
    local = false;
    for (const auto& z : table)
        if (name == z.name) {
            hours = z.hours;
            return true;
        }
    if (name.size() == 1) {
        char c = name[0];
        // J gives no hours, so a caller must test local before using them.
        if (c == 'J') {
            local = true;
            return true;
        }
        // The letters run east from A to M with J left out, then west from N: C is 3, L is 11 and
        // P is -3. Z is in the table above.
        if (c >= 'A' && c <= 'I') {
            hours = c - 'A' + 1;
            return true;
        }
        if (c >= 'K' && c <= 'M') {
            hours = c - 'K' + 10;
            return true;
        }
        if (c >= 'N' && c <= 'Y') {
            hours = -(c - 'N' + 1);
            return true;
        }
    }
    return false;
}

} // namespace

int parsedatefields(datezone& zone, struct tm& fields, const char* text)
{
    // Both results are cleared first, but a text refused later on may leave fields partly filled,
    // so they count only when 1 is returned.
    zone = datezone();
    memset(&fields, 0, sizeof fields);
    if (!text || !*text || strlen(text) > 255)
        return 0;
    std::string upper = text;
    for (char& c : upper)
        c = (char)toupper((unsigned char)c);
    const char* p = upper.c_str();

    // A weekday is skipped by its shape alone, three letters, a comma and a blank; it isn't
    // compared with the date.
    if (isalpha((unsigned char)p[0]) && isalpha((unsigned char)p[1]) && isalpha((unsigned char)p[2]) && p[3] == ','
        && p[4] == ' ')
        p += 5;
    while (*p == ' ')
        p++;

    int day = 0, month = 0, year = 0;
    if (!readnumber(p, day) || day == 0)
        return 0;
    bool numericform = false;
    // The first number was read as the day but is the month in this form: "3/14/2025" is 14 March.
    if (*p == '/') {
        // month/day/year, nothing after it
        month = day;
        p++;
        if (!readnumber(p, day))
            return 0;
        if (*p++ != '/')
            return 0;
        if (!readnumber(p, year) || *p)
            return 0;
        numericform = true;
    } else if (*p == ' ' || *p == '-') {
        // The same separator must stand on both sides of the month: "5 Mar 2024" and "5-Mar-2024"
        // are read, "5-Mar 2024" is refused.
        char sep = *p;
        while (*p == sep)
            p++;
        int m = 0;
        for (; m < 12; m++)
            if (strncmp(p, monthnames[m], 3) == 0)
                break;
        if (m == 12)
            return 0;
        month = m + 1;
        p += 3;
        // A separator must follow the three letters directly, so a month written in full, such as
        // "March", is refused.
        if (*p != sep)
            return 0;
        while (*p == sep)
            p++;
        if (!readnumber(p, year))
            return 0;
        if (*p && *p != ' ')
            return 0;
    } else {
        return 0;
    }
    // The day isn't checked against its month: 31 Feb 2023 passes, and mktime in parsemaildate
    // carries it over to 3 March.
    if (day > 31 || month < 1 || month > 12)
        return 0;
    // Two-digit years: 00-49 are 20yy, 50-99 are 19yy.
    if (year < 50)
        year += 2000;
    else if (year < 100)
        year += 1900;
    fields.tm_mday = day;
    fields.tm_mon = month - 1;
    // struct tm counts years from 1900, so 2024 is stored as 124.
    fields.tm_year = year - 1900;
    // The numeric form has no time or zone: the clock fields stay at 0 and the zone as it was
    // reset.
    if (numericform)
        return 1;

    while (*p == ' ')
        p++;
    // A zone is looked for only after a time; a date that ends with its year gets the server's
    // offset at the end.
    bool timeread = false;
    if (*p) {
        int h = 0, mi = 0, s = 0;
        // The middle test also moves p past the colon, so the minutes are read from the right
        // place. Seconds are optional.
        if (!readnumber(p, h) || *p++ != ':' || !readnumber(p, mi))
            return 0;
        if (*p == ':') {
            p++;
            if (!readnumber(p, s))
                return 0;
        }
        if (h > 23 || mi > 59 || s > 59)
            return 0;
        fields.tm_hour = h;
        fields.tm_min = mi;
        fields.tm_sec = s;
        timeread = true;
    }

    // The zone after the time.
    const char* afterblanks = p;
    while (*afterblanks == ' ')
        afterblanks++;
    bool blanks = afterblanks != p;
    const char* letters = nullptr;
    // A zone name may follow with or without blanks, "12:30 EST" or "12:30EST", or after a hyphen
    // with no blank, "12:30-EST".
    if (timeread && *afterblanks && isalpha((unsigned char)*afterblanks))
        letters = afterblanks;
    else if (timeread && !blanks && *p == '-' && isalpha((unsigned char)p[1]))
        letters = p + 1;
    else if (timeread && blanks && *afterblanks) {
        // numeric zone: "-" is west, any other sign east
        const char* z = afterblanks;
        zone.west = *z == '-';
        z++;
        // Exactly four digits are taken: "-0530" gives west, 5 hours and 30 minutes. With another
        // number of digits, hours and minutes stay as they were reset. The tests stop at the first
        // non-digit, so they don't read past the end of the text.
        if (isdigit((unsigned char)z[0]) && isdigit((unsigned char)z[1]) && isdigit((unsigned char)z[2])
            && isdigit((unsigned char)z[3]) && !isdigit((unsigned char)z[4])) {
            zone.hours = (z[0] - '0') * 10 + (z[1] - '0');
            zone.minutes = (z[2] - '0') * 10 + (z[3] - '0');
        }
        return 1;
    }
    if (letters) {
        std::string name;
        while (isalpha((unsigned char)*letters))
            name += *letters++;
        int hours = 0;
        bool local = false;
        // The table has no name longer than three letters, so longer ones go straight to the
        // server's offset, as J does.
        if (name.size() <= 3 && zonehours(name, hours, local) && !local) {
            setoffset(zone, hours * 60);
            return 1;
        }
    }
    // No zone, an unknown one, or J: the server's own offset.
    setoffset(zone, localoffsetminutes());
    return 1;
}

int64_t parsemaildate(const char* text)
{
    if (!text || !*text)
        return 0;
    datezone zone;
    struct tm fields;
    // A text that can't be read as a date counts as the current time, while an empty one gave 0
    // above.
    if (!parsedatefields(zone, fields, text))
        return (int64_t)time(nullptr);
    tzset();
    // As though local standard time, so that now + timezone is the same scale.
    fields.tm_isdst = 0;
    int64_t t = (int64_t)mktime(&fields);
    // Times before 1970 and a failure of mktime both become -1, before the zone is applied.
    if (t < 0)
        t = -1;
    int64_t offset = (int64_t)zone.hours * 3600 + (int64_t)zone.minutes * 60;
    // East zones are ahead of UTC, so their offset is taken off, and west ones are added. On a
    // server at UTC+1, 12:00 +0200 is first read as 11:00 UTC and becomes 9:00, which is the true
    // 10:00 UTC plus a timezone of -3600 seconds.
    return zone.west ? t + offset : t - offset;
}
