/*
 * Turns the text of an HTTP date into a broken-down time by one pass from left to right, without
 * backtracking. A cursor holds an upper-cased copy of the text and the position reached, and each
 * step moves it past what it recognised or makes the whole parse fail. The character after the
 * first number picks the form: a slash means a numeric date, a hyphen or blank a named month with
 * an optional time and zone. The caller's struct is written only once everything has passed.
 */
#include "webnews/http/parsehttpdate.h"

#include <cctype>
#include <cstring>

namespace {

struct cursor {
    std::string s;
    size_t i = 0;
    // False at the end of the text, so callers can test the next character without a bounds check.
    bool at(char c) const { return i < s.size() && s[i] == c; }
    bool digit() const { return i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])); }
    void blanks()
    {
        while (at(' ') || at('\t'))
            i++;
    }
    // A decimal number of at most 4 digits; false when none is there.
    bool number(int& n)
    {
        if (!digit())
            return false;
        n = 0;
        for (int k = 0; k < 4 && digit(); k++)
            n = n * 10 + (s[i++] - '0');
        // A fifth digit fails the number: "12345" stops after 1234 with a digit still ahead. The
        // limit also keeps n from overflowing.
        return !digit();
    }
    bool month(int& m)
    {
        static const char* const names[12] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                              "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
        if (i + 3 > s.size())
            return false;
        for (int k = 0; k < 12; k++)
            if (s.compare(i, 3, names[k]) == 0) {
                m = k + 1;
                i += 3;
                return true;
            }
        return false;
    }
};

bool zone(cursor& c)
{
    std::string rest = c.s.substr(c.i);
    while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\t'))
        rest.pop_back();
    // The zone is optional, so a time with nothing after it passes.
    if (rest.empty())
        return true;
    if ((rest[0] == '+' || rest[0] == '-') && rest.size() == 5) {
        for (size_t k = 1; k < 5; k++)
            if (!std::isdigit(static_cast<unsigned char>(rest[k])))
                return false;
        return true;
    }
    static const char* const names[] = {"UT", "GMT", "EST", "EDT", "CST", "CDT", "MST", "MDT", "PST", "PDT"};
    for (const char* n : names)
        if (rest == n)
            return true;
    // Military letters: A to Z without J.
    return rest.size() == 1 && std::isalpha(static_cast<unsigned char>(rest[0])) && rest[0] != 'J';
}

} // namespace

int parsehttpdate(const std::string& text, struct tm& out)
{
    if (text.size() > 255)
        return 0;
    cursor c;
    c.s = text;
    // The month and zone tables are in capitals and compared exactly, so "Nov" has to become "NOV"
    // first.
    for (char& ch : c.s)
        ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    c.blanks();
    // Only a three-letter weekday with ", " is skipped.
    if (c.s.size() >= c.i + 5 && std::isalpha(static_cast<unsigned char>(c.s[c.i])) &&
        c.s.compare(c.i + 3, 2, ", ") == 0)
        c.i += 5;
    c.blanks();

    int day = 0, mon = 0, year = 0, hour = 0, min = 0, sec = 0;
    if (!c.number(day))
        return 0;
    bool numeric = false;
    if (c.at('/')) {
        // month/day/year, nothing after it.
        numeric = true;
        c.i++;
        // The number already read as the day was the month: "11/06/94" gives mon 11, then day 6
        // and year 94.
        mon = day;
        if (!c.number(day) || !c.at('/'))
            return 0;
        c.i++;
        if (!c.number(year))
            return 0;
        c.blanks();
        if (c.i != c.s.size())
            return 0;
    } else {
        // The separator found here must also follow the month, so "06-Nov 94" fails.
        char sep = c.at('-') ? '-' : ' ';
        if (sep == '-')
            c.i++;
        else if (!c.at(' ') && !c.at('\t'))
            return 0;
        else
            c.blanks();
        if (!c.month(mon))
            return 0;
        if (sep == '-') {
            if (!c.at('-'))
                return 0;
            c.i++;
        } else {
            if (!c.at(' ') && !c.at('\t'))
                return 0;
            c.blanks();
        }
        if (!c.number(year))
            return 0;
    }
    // A two-digit year counts from 1900: 94 becomes 1994.
    if (year < 100)
        year += 1900;
    if (day < 1 || day > 31 || mon < 1 || mon > 12)
        return 0;
    if (!numeric) {
        c.blanks();
        // A date that ends after its year is accepted and keeps midnight.
        if (c.i < c.s.size()) {
            if (!c.number(hour) || !c.at(':'))
                return 0;
            c.i++;
            if (!c.number(min))
                return 0;
            if (c.at(':')) {
                c.i++;
                if (!c.number(sec))
                    return 0;
            }
            if (hour > 23 || min > 59 || sec > 59)
                return 0;
            c.blanks();
            if (!zone(c))
                return 0;
        }
    }
    // Fields not set below, such as tm_wday and tm_yday, stay zero and are not worked out from the
    // date.
    std::memset(&out, 0, sizeof out);
    out.tm_mday = day;
    out.tm_mon = mon - 1;
    out.tm_year = year - 1900;
    out.tm_hour = hour;
    out.tm_min = min;
    out.tm_sec = sec;
    return 1;
}
