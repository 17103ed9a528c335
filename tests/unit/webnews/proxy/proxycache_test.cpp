/*
 * Checks the proxy's file cache and the HTTP date parser it is tested with. The cache tests write
 * response files with chosen modification times into a scratch directory, then look at both the
 * return value and what is left on disk, since judging and pruning delete files as well as report.
 * Time is passed in as a fixed number, so ages are exact and do not depend on the clock. New
 * copies are written under "incoming" and only a commit gives them their final name.
 */
#include "webnews/proxy/proxycache.h"

#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include "testsupport/scratchdir.h"
#include "webnews/http/parsehttpdate.h"

namespace {

TEST(parsehttpdate, formsAndLimits)
{
    // The expected numbers follow struct tm: years count from 1900 and months from 0, so November
    // 1994 is 94 and 10. Zone names and offsets are accepted but do not shift the result: 08:49
    // +0100 still gives hour 8.
    struct {
        const char* text;
        int ok;
        int year, mon, day, hour, min, sec;
    } cases[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", 1, 94, 10, 6, 8, 49, 37},
        {"sun, 06 nov 1994 08:49:37 gmt", 1, 94, 10, 6, 8, 49, 37},
        {"06-Nov-94 08:49:37 GMT", 1, 94, 10, 6, 8, 49, 37},
        {"6 Nov 1994 08:49 +0100", 1, 94, 10, 6, 8, 49, 0},
        {"Sun, 06 Nov 1994 08:49:37 Z", 1, 94, 10, 6, 8, 49, 37},
        {"Sun, 06 Nov 1994 08:49:37 PDT", 1, 94, 10, 6, 8, 49, 37},
        {"11/06/94", 1, 94, 10, 6, 0, 0, 0},
        {"Sunday, 06-Nov-94 08:49:37 GMT", 0, 0, 0, 0, 0, 0, 0},  // full weekday names are not skipped
        {"06-Nov 1994 08:49:37 GMT", 0, 0, 0, 0, 0, 0, 0},        // separators differ
        {"32 Nov 1994 08:49:37 GMT", 0, 0, 0, 0, 0, 0, 0},
        {"06 Nov 1994 24:00:00 GMT", 0, 0, 0, 0, 0, 0, 0},
        {"06 Nov 1994 08:60:00 GMT", 0, 0, 0, 0, 0, 0, 0},
        {"06 Foo 1994 08:49:37 GMT", 0, 0, 0, 0, 0, 0, 0},
        {"13/06/94", 0, 0, 0, 0, 0, 0, 0},
        {"06 Nov 1994 08:49:37 XYZ", 0, 0, 0, 0, 0, 0, 0},
        {"", 0, 0, 0, 0, 0, 0, 0},
        {"yesterday", 0, 0, 0, 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        struct tm t;
        ASSERT_EQ(parsehttpdate(c.text, t), c.ok) << c.text;
        // A refused text promises nothing about t, which starts uninitialised, so its fields are
        // not read.
        if (!c.ok)
            continue;
        EXPECT_EQ(t.tm_year, c.year) << c.text;
        EXPECT_EQ(t.tm_mon, c.mon) << c.text;
        EXPECT_EQ(t.tm_mday, c.day) << c.text;
        EXPECT_EQ(t.tm_hour, c.hour) << c.text;
        EXPECT_EQ(t.tm_min, c.min) << c.text;
        EXPECT_EQ(t.tm_sec, c.sec) << c.text;
    }
    struct tm t;
    std::string padded = "Sun, 06 Nov 1994 08:49:37 GMT";
    // This date parses in the first row of the table; filled up with blanks to 256 characters it
    // is refused.
    padded.resize(256, ' ');
    EXPECT_EQ(parsehttpdate(padded, t), 0);
}

class proxycachefiles : public ::testing::Test {
protected:
    testsupport::scratchdir dir{"wdcache"};
    // Opening a file does not create its directory, so "incoming" has to exist before a test puts
    // anything there.
    void SetUp() override { ::mkdir((dir.path + "/incoming").c_str(), 0700); }
    // Writes a file and sets its age. The temporary stream is closed at the end of its statement,
    // before utime runs; a later flush would set the modification time back to the present.
    std::string put(const std::string& name, const std::string& text, time_t mtime)
    {
        std::string path = dir.path + "/" + name;
        std::ofstream(path, std::ios::binary) << text;
        struct utimbuf times{mtime, mtime};
        ::utime(path.c_str(), &times);
        return path;
    }
    static bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }
};

TEST_F(proxycachefiles, judgingACopyByItsFreshness)
{
    time_t now = 1700000000;
    struct {
        const char* head;
        time_t age;
        int usable;
    } cases[] = {
        {"HTTP/1.0 200 OK\r\nCache-Control: max-age=60\r\n\r\nbody", 30, 1},
        {"HTTP/1.0 200 OK\r\nCache-Control: max-age=60\r\n\r\nbody", 61, 0},
        // Expires earlier than the moment of storing; max-age overrides it.
        {"HTTP/1.0 200 OK\r\nExpires: Sun, 06 Nov 1994 08:49:37 GMT\r\n\r\nbody", 5, 0},
        {"HTTP/1.0 200 OK\r\nExpires: Sun, 06 Nov 1994 08:49:37 GMT\r\nCache-Control: max-age=60\r\n\r\nb", 5, 1},
        // An Expires in the future has no effect of its own.
        {"HTTP/1.0 200 OK\r\nExpires: Fri, 01 Jan 2100 00:00:00 GMT\r\n\r\nbody", 99999, 1},
        {"", 0, 0},
    };
    for (const auto& c : cases) {
        // The age lies in the file's modification time, not in its headers. With max-age=60, a
        // copy stored 30 seconds ago is usable and one stored 61 seconds ago is not.
        std::string path = put("copy", c.head, now - c.age);
        time_t when = 0;
        std::string date;
        EXPECT_EQ(judgecachecopy(path, now, when, date), c.usable) << c.head;
        // Judging also cleans up: a copy found unusable is gone afterwards, a usable one stays.
        EXPECT_EQ(exists(path), c.usable == 1) << c.head;
    }
    time_t when = 0;
    std::string date;
    EXPECT_EQ(judgecachecopy(dir.path + "/absent", now, when, date), 0);
}

TEST_F(proxycachefiles, dateOfTheConditionalRequest)
{
    time_t now = 1700000000;
    time_t when = 0;
    std::string date;
    // Last-Modified is preferred to Date even though it comes second, and the blanks around its
    // value are dropped.
    std::string both = put("both",
                           "HTTP/1.0 200 OK\r\nDate: Mon, 07 Nov 1994 00:00:00 GMT\r\n"
                           "Last-Modified:  Sun, 06 Nov 1994 08:49:37 GMT \r\n\r\nx",
                           now);
    ASSERT_EQ(judgecachecopy(both, now, when, date), 1);
    EXPECT_EQ(date, "Sun, 06 Nov 1994 08:49:37 GMT");
    // The same moment as the date text, in seconds since 1970.
    EXPECT_EQ(when, 784111777);
    // Without Last-Modified, the Date header takes its place.
    std::string dateonly = put("dateonly", "HTTP/1.0 200 OK\r\nDate: Mon, 07 Nov 1994 00:00:00 GMT\r\n\r\nx", now);
    ASSERT_EQ(judgecachecopy(dateonly, now, when, date), 1);
    EXPECT_EQ(date, "Mon, 07 Nov 1994 00:00:00 GMT");
}

TEST_F(proxycachefiles, incomingCopiesAreUniqueAndCommitReplaces)
{
    std::string name = "0123456789abcdef0123456789abcdef";
    std::string a, b;
    // Both copies are opened for the same name before either is committed, as when two requests
    // fetch one page together. Each needs its own file, or their bytes would mix.
    int fa = opencacheincoming(dir.path, name, a);
    int fb = opencacheincoming(dir.path, name, b);
    ASSERT_NE(fa, -1);
    ASSERT_NE(fb, -1);
    EXPECT_NE(a, b);
    ASSERT_EQ(::write(fa, "old", 3), 3);
    ASSERT_EQ(::write(fb, "newer", 5), 5);
    ::close(fa);
    ::close(fb);
    // The order of the commits decides: a is put in place first, then b replaces it, so "newer"
    // remains. Neither incoming file is left behind.
    EXPECT_EQ(commitcachecopy(a, dir.path, name), 1);
    EXPECT_EQ(commitcachecopy(b, dir.path, name), 1);
    std::ifstream in(dir.path + "/" + name);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "newer");
    EXPECT_FALSE(exists(a));
    EXPECT_FALSE(exists(b));
}

TEST_F(proxycachefiles, purgeByAgeThenOldestUntilTheRestFit)
{
    // The age limit of 14400 seconds is 4 hours, so the two 5-hour files go first, the one in
    // "incoming" included. The other three hold 1200 bytes against a limit of 1000; removing the
    // oldest leaves 800, which fits. That makes 3 files removed.
    time_t now = 1700000000;
    std::string old = put("old", std::string(10, 'x'), now - 5 * 3600);
    std::string oldincoming = put("incoming/stale", "x", now - 5 * 3600);
    std::string first = put("first", std::string(400, 'x'), now - 300);
    std::string second = put("second", std::string(400, 'x'), now - 200);
    std::string third = put("third", std::string(400, 'x'), now - 100);
    EXPECT_EQ(prunecache(dir.path, 14400, 1000, now), 3);
    EXPECT_FALSE(exists(old));
    EXPECT_FALSE(exists(oldincoming));
    EXPECT_FALSE(exists(first));
    EXPECT_TRUE(exists(second));
    EXPECT_TRUE(exists(third));
    // A second run finds 800 bytes and nothing too old, so it removes nothing.
    EXPECT_EQ(prunecache(dir.path, 14400, 1000, now), 0);
}

} // namespace
