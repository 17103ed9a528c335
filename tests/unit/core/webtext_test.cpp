// The text helpers of the web server: URL decoding and encoding, the HTML
// escaper, HTTP dates, the wire number parser and the hexadecimal dump.
#include <gtest/gtest.h>
#include <sstream>
#include <string>

#include "core/wirenumber.h"
#include "core/hexdump.h"
#include "core/htmlescape.h"
#include "core/httpdate.h"
#include "core/urlcodec.h"
#include "testsupport/timezone.h"

namespace {

// The length is passed in and used again on the way out, so a decoded NUL does not cut the result:
// "%00x" must come back as two bytes.
std::string decode(const std::string& s)
{
    refstring r = urldecode(refstring(s.c_str(), static_cast<unsigned>(s.size())));
    return std::string(r.c_str(), r.length());
}

TEST(UrlDecode, Table)
{
    struct {
        const char* in;
        std::string out;
    } rows[] = {
        {"a+b", "a b"},
        {"%41%62", "Ab"},
        {"%2e%2E", ".."},
        {"%2f", "/"},
        {"100%", "100%"},           // '%' without two digits stays
        {"%4", "%4"},
        {"%zz", "%zz"},
        {"%00x", std::string("\0x", 2)},
        {"plain/path", "plain/path"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.in);
        EXPECT_EQ(decode(r.in), r.out);
    }
}

TEST(UrlEncode, ReservedControlAndHighBytes)
{
    EXPECT_STREQ(urlencode("a b").c_str(), "a+b");
    // Only some punctuation is escaped: '=', '(' and ')' pass unchanged, while '<' and '>' become
    // %3C and %3E.
    EXPECT_STREQ(urlencode("<img src=x onerror=alert(1)>.txt").c_str(), "%3Cimg+src=x+onerror=alert(1)%3E.txt");
    // A real '+' has to become %2B, because the decoder turns a bare '+' into a space.
    EXPECT_STREQ(urlencode("\"%&'+#?").c_str(), "%22%25%26%27%2B%23%3F");
    // Where char is signed, 0xE9 is a negative value. It must still come out as exactly two
    // digits.
    EXPECT_STREQ(urlencode("\x01\x7f\xe9").c_str(), "%01%7F%E9");
    // Round trip through the decoder.
    std::string name = "we ird#?+%&\"<>.txt";
    EXPECT_EQ(decode(urlencode(refstring(name.c_str())).c_str()), name);
}

TEST(HtmlEscape, AllSpecials)
{
    // The '&' of an inserted entity must not be escaped again: '<' gives "&lt;", not "&amp;lt;".
    EXPECT_EQ(htmlescape(std::string("<a href=\"x\">&'")), "&lt;a href=&quot;x&quot;&gt;&amp;&#39;");
    EXPECT_EQ(htmlescape(std::string("")), "");
    EXPECT_STREQ(htmlescape(refstring("a&b")).c_str(), "a&amp;b");
}

TEST(HttpDate, Rfc1123InGmtWhateverTheZone)
{
    // This zone is 5 hours 30 minutes ahead of GMT, so a date built from local time would show
    // 05:30:00 for time 0.
    testsupport::settz("IST-5:30");
    EXPECT_STREQ(httpdate(testsupport::utc(1994, 11, 6, 8, 49, 37)).c_str(), "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_STREQ(httpdate(0).c_str(), "Thu, 01 Jan 1970 00:00:00 GMT");
    // The zone belongs to the whole process, and later tests would inherit it.
    testsupport::settz("UTC");
}

TEST(ParseDecimal, WholeTextAndOverflow)
{
    struct {
        const char* in;
        int ok;
        uint64_t value;
    } rows[] = {
        {"0", 1, 0},
        {"1234", 1, 1234},
        {"18446744073709551615", 1, UINT64_MAX},
        {"18446744073709551616", 0, 7},
        {"99999999999999999999999", 0, 7},
        {"", 0, 7},
        {"12a", 0, 7},
        {"+1", 0, 7},
        {"-1", 0, 7},
        {" 1", 0, 7},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.in);
        // The 7 is a marker. Refused rows expect it back, which shows that a failed parse leaves
        // the output alone, even after the overflow at 2^64.
        uint64_t v = 7;
        EXPECT_EQ(parsedecimal(r.in, v), r.ok);
        EXPECT_EQ(v, r.value);
    }
}

TEST(HexDump, OffsetBytesAndCharacters)
{
    std::ostringstream out;
    // These 20 bytes fill one row of 16 and leave 4, so the second offset is hexadecimal 10. The
    // short row is padded to keep the character column aligned, and CR and LF appear as dots.
    std::string data = "GET / HTTP/1.1\r\nHost";
    hexdumptolog(out, data.data(), data.size());
    EXPECT_EQ(out.str(),
              "00000000    47 45 54 20 2f 20 48 54 54 50 2f 31 2e 31 0d 0a GET / HTTP/1.1..\n"
              "00000010    48 6f 73 74                                     Host\n");
}

} // namespace
