// parsemaildate and parsedatefields under universal time and a zone one
// hour east of it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <time.h>

#include "script/scriptengine.h"
#include "testsupport/timezone.h"

using testsupport::settz;
using testsupport::utc;

namespace {

// Runs each date test once per zone named at the bottom. SetUp switches the process to that zone
// before the test body, and TearDown puts UTC back so that later tests do not inherit it. shift()
// reads the C library's timezone global, so it is only meaningful after SetUp: 0 under UTC, -3600
// one hour east. Most expectations are a true instant plus shift().
class maildate : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override { settz(GetParam()); }
    void TearDown() override { settz("UTC"); }
    // seconds west of UTC: the scale parsemaildate answers on
    int64_t shift() const { return (int64_t)timezone; }
};

TEST_P(maildate, dates)
{
    // Each instant is true universal time: 10:00 at +0100 is 09:00, and the letter Y, twelve hours
    // west, makes it 22:00. Two-digit years split between centuries, 49 being 2049 and 99 being
    // 1999. The 2040 row lies past what 32-bit signed seconds can hold.
    struct row {
        const char* text;
        int64_t instant;
    } rows[] = {
        {"Mon, 3 Feb 2003 10:00:00 +0100", utc(2003, 2, 3, 9, 0, 0)},
        {"Mon, 03 Feb 2003 10:00:00 -0230", utc(2003, 2, 3, 12, 30, 0)},
        {"3-FEB-2003 10:00 EST", utc(2003, 2, 3, 15, 0, 0)},
        {"3 Feb 2003 10:00:00 GMT", utc(2003, 2, 3, 10, 0, 0)},
        {"3 Feb 2003 10:00:00 PDT", utc(2003, 2, 3, 17, 0, 0)},
        {"3 Feb 2003 10:00:00 Z", utc(2003, 2, 3, 10, 0, 0)},
        {"3 Feb 2003 10:00:00 B", utc(2003, 2, 3, 8, 0, 0)},
        {"3 Feb 2003 10:00:00 Y", utc(2003, 2, 3, 22, 0, 0)},
        {"3 Feb 2003 10:00:00 +0000 (UTC)", utc(2003, 2, 3, 10, 0, 0)},
        {"Wed, 1 Jan 03 00:00:00 +0000", utc(2003, 1, 1, 0, 0, 0)},
        {"1 Jan 49 00:00:00 +0000", utc(2049, 1, 1, 0, 0, 0)},
        {"1 Jan 99 00:00:00 +0000", utc(1999, 1, 1, 0, 0, 0)},
        {"31 Dec 2037 23:59:59 +0000", utc(2037, 12, 31, 23, 59, 59)},
        {"1 Jan 2040 00:00:00 +0000", utc(2040, 1, 1, 0, 0, 0)},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.text);
        EXPECT_EQ(parsemaildate(r.text), r.instant + shift());
    }
}

TEST_P(maildate, localforms)
{
    // the numeric form (month first) has no zone: midnight of that day, universal time
    EXPECT_EQ(parsemaildate("2/3/2003"), utc(2003, 2, 3, 0, 0, 0) + shift());
    // no zone, an unknown zone or J: the server's own offset
    int64_t instant = utc(2003, 2, 3, 10, 0, 0) + shift();
    for (const char* text : {"3 Feb 2003 10:00:00", "3 Feb 2003 10:00:00 XYZ", "3 Feb 2003 10:00:00 J",
                             "3 Feb 2003 10:00:00 EASTERN"}) {
        SCOPED_TRACE(text);
        // The shift counts twice. The one inside instant turns local wall time into universal
        // time, and this one moves it to the scale of the answer: one hour east, 10:00 ends up
        // 7200 seconds lower.
        EXPECT_EQ(parsemaildate(text), instant + shift());
    }
}

TEST_P(maildate, unreadable)
{
    // Empty and null text answer 0, unlike the unreadable texts below, which answer the current
    // time.
    EXPECT_EQ(parsemaildate(""), 0);
    EXPECT_EQ(parsemaildate((const char*)nullptr), 0);
    for (const char* text : {"Mon 3 Feb 2003 10:00:00 +0000", "0 Feb 2003", "32 Feb 2003 10:00", "3 Foo 2003",
                             "3 Feb-2003", "3 Feb 2003 24:00", "3 Feb 2003 10:60", "13/3/2003", "2/3/2003 10:00",
                             "garbage", "3 Feb 2003 10"}) {
        SCOPED_TRACE(text);
        // The clock is read before and after the call, so the answer is held between two bounds
        // even if a second passes meanwhile. No shift is added here.
        int64_t before = (int64_t)time(nullptr);
        int64_t got = parsemaildate(text);
        EXPECT_GE(got, before);
        EXPECT_LE(got, (int64_t)time(nullptr));
    }
    std::string longtext(300, '1');
    EXPECT_GE(parsemaildate(longtext.c_str()), (int64_t)time(nullptr) - 1);
}

TEST_P(maildate, before1970)
{
    // cannot be represented: -1 before the zone offset
    EXPECT_EQ(parsemaildate("1 Jan 1960 00:00:00 +0100"), -1 - 3600);
}

TEST_P(maildate, fields)
{
    datezone zone;
    struct tm fields;
    ASSERT_EQ(parsedatefields(zone, fields, "Tue, 15 Dec 2026 14:57:58 -0500"), 1);
    // The offset is kept as a direction and a size: -0500 gives west 1 and hours 5, not a negative
    // hour.
    EXPECT_EQ(zone.west, 1);
    EXPECT_EQ(zone.hours, 5);
    EXPECT_EQ(zone.minutes, 0);
    // struct tm counts years from 1900 and months from 0, so 2026 is 126 and December is 11.
    EXPECT_EQ(fields.tm_year, 126);
    EXPECT_EQ(fields.tm_mon, 11);
    EXPECT_EQ(fields.tm_mday, 15);
    EXPECT_EQ(fields.tm_hour, 14);
    EXPECT_EQ(fields.tm_min, 57);
    EXPECT_EQ(fields.tm_sec, 58);
    EXPECT_EQ(parsedatefields(zone, fields, "3 Feb"), 0);
}

// POSIX zone strings count west as positive, so "CET-1" is one hour east of UTC.
INSTANTIATE_TEST_SUITE_P(zones, maildate, ::testing::Values("UTC", "CET-1"));

} // namespace
