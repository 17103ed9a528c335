// Golden access-log lines per format, at a fixed time in a +0530 zone.
#include "webnews/http/accesslog.h"

#include <gtest/gtest.h>

#include "testsupport/timezone.h"
#include "webnews/proxy/cachefilename.h"

namespace {

// Base record that the tests alter one field at a time. User, agent and tls keep their defaults,
// and a missing user is logged as "-".
accessrecord sample()
{
    accessrecord r;
    r.status = 200;
    r.method = "GET";
    r.target = "/index.html?a=1";
    r.query = "a=1";
    r.host = "www.example.com";
    r.protocol = "HTTP/1.1";
    r.clienthost = "127.0.0.1";
    r.clientaddress = "127.0.0.1";
    r.bytesin = 78;
    // 5000000000 is above 4294967295, so a count cut to 32 bits would be logged as 705032704.
    r.bytesout = 5000000000ull; // byte counts are 64-bit
    r.elapsed = 12;
    return r;
}

class AccessLog : public ::testing::Test {
protected:
    // In this notation the sign counts hours west of Greenwich, so "IST-5:30" lies east, at +0530.
    // The zone holds for the whole process, hence the return to UTC after each test.
    void SetUp() override { testsupport::settz("IST-5:30"); }
    void TearDown() override { testsupport::settz("UTC"); }
    // 2007-03-05 02:04:09 UTC is 07:34:09 in the +0530 zone.
    time_t when = testsupport::utc(2007, 3, 5, 2, 4, 9);
};

TEST_F(AccessLog, GoldenLinesPerFormat)
{
    accessrecord r = sample();
    EXPECT_EQ(formataccessline(0, r, when),
              "127.0.0.1 - - [05/Mar/2007:07:34:09 +0530] \"GET /index.html?a=1 HTTP/1.1\" 200 5000000000\n");
    // With tls set, the address built from the host starts with https instead of http.
    r.user = "bob";
    r.tls = 1;
    r.agent = "curl/8";
    EXPECT_EQ(formataccessline(1, r, when),
              "127.0.0.1, -, bob, [05/Mar/2007:07:34:09 +0530] \"GET /index.html?a=1 HTTP/1.1\", 200, 5000000000, "
              "\"https://www.example.com/\", \"curl/8\"\n");
    r = sample();
    // Here month and hour have no leading zero, but the day does: 3/05/07, 7:34:09.
    EXPECT_EQ(formataccessline(2, r, when),
              "127.0.0.1, -, 3/05/07, 7:34:09, Harrowin-WEB, www.example.com, 127.0.0.1, 12, 78, 5000000000, 200, "
              "0, GET, /index.html?a=1, \n");
    // The line still shows ?a=1, because that part is printed from `target`.
    r.query = "";
    EXPECT_EQ(formataccessline(3, r, when),
              "127.0.0.1, -, 3/05/07, 7:34:09, Harrowin-WEB, www.example.com, 127.0.0.1, 12, 78, 5000000000, 200, "
              "0, GET, /index.html?a=1, -, -, -, \n");
}

TEST_F(AccessLog, NegativeAndZeroZones)
{
    accessrecord r = sample();
    testsupport::settz("EST5");
    // Five hours before 02:04:09 is 21:04:09 on the day before, so the date must move with the
    // hour.
    EXPECT_NE(formataccessline(0, r, when).find("[04/Mar/2007:21:04:09 -0500]"), std::string::npos);
    testsupport::settz("UTC");
    EXPECT_NE(formataccessline(0, r, when).find("[05/Mar/2007:02:04:09 +0000]"), std::string::npos);
}

TEST_F(AccessLog, PeerTextCannotForgeFieldsOrLines)
{
    accessrecord r = sample();
    // Quote, backslash, CR and LF each come out as \x and two hex digits. Escaping the backslash
    // too keeps a literal "\x22" sent by a peer distinct from an escaped quote.
    r.target = "/a\"b\\c\r\nfake";
    r.agent = "x\"y";
    r.user = "\x01";
    std::string line = formataccessline(1, r, when);
    EXPECT_NE(line.find("/a\\x22b\\x5Cc\\x0D\\x0Afake"), std::string::npos) << line;
    EXPECT_NE(line.find("\"x\\x22y\"\n"), std::string::npos) << line;
    EXPECT_NE(line.find(", \\x01, "), std::string::npos) << line;
    // The first line feed is also the last character, so one record makes exactly one line.
    EXPECT_EQ(line.find('\n'), line.size() - 1);
}

TEST(CacheFileName, Md5OfTheTarget)
{
    // The names for "" and "abc" are the well-known MD5 digests in lowercase hex; targets that
    // differ only in the query get different names.
    EXPECT_EQ(cachefilename(""), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(cachefilename("http://a/x?1"), cachefilename("http://a/x?1"));
    EXPECT_NE(cachefilename("http://a/x?1"), cachefilename("http://a/x?2"));
    EXPECT_EQ(cachefilename("abc"), "900150983cd24fb0d6963f7d28e17f72");
}

} // namespace
