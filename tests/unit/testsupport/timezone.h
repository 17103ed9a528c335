// The process's time zone and UTC calendar times for tests of dates.
#pragma once

#include <cstdlib>
#include <ctime>

namespace testsupport {

// Sets TZ and makes the C library read it again.
inline void settz(const char* tz)
{
    setenv("TZ", tz, 1);
    tzset();
}

// Seconds since the epoch of a calendar time in UTC.
inline time_t utc(int year, int month, int day, int hour, int minute, int second)
{
    struct tm t = {};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    return timegm(&t);
}

} // namespace testsupport
