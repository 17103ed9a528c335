/*
 * Runs the byte range parser and the entity tag matcher over tables of header values. The parser
 * returns a verdict and fills a vector given by the caller, which `show` turns into text so that a
 * row can state its expected ranges as one string. Each row of the range table checks verdict and
 * ranges together, and there only a partial verdict comes with ranges. The size matters as much as
 * the header, since it decides open ends, clipping and whether anything can be served.
 */
#include "webnews/http/byteranges.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// Both ends are inclusive, so "0-99" stands for a hundred bytes; an empty vector gives "".
std::string show(const std::vector<byterange>& v)
{
    std::string s;
    for (const byterange& r : v)
        s += (s.empty() ? "" : ",") + std::to_string(r.first) + "-" + std::to_string(r.last);
    return s;
}

TEST(ByteRanges, Table)
{
    // With size 1000, "-100" means the last hundred bytes, 1000 - 100 = 900 up to 999, and
    // "900-2000" is clipped to 999. A range beyond the end is dropped if another one fits, but a
    // malformed one voids the whole header. 18446744073709551616 is one more than 64 bits can hold
    // and counts as malformed.
    struct {
        const char* spec;
        uint64_t size;
        int verdict;
        const char* ranges;
    } rows[] = {
        {"0-99", 1000, rangespartial, "0-99"},
        {"-100", 1000, rangespartial, "900-999"},
        {"900-2000", 1000, rangespartial, "900-999"},
        {"0-99,200-299", 1000, rangespartial, "0-99,200-299"},
        {"0-99, 200-", 1000, rangespartial, "0-99,200-999"},
        {"-5000", 1000, rangespartial, "0-999"},
        {"999-", 1000, rangespartial, "999-999"},
        {"1000-", 1000, rangesunsatisfiable, ""},
        {"1000-2000,3000-", 1000, rangesunsatisfiable, ""},
        {"-0", 1000, rangesunsatisfiable, ""},
        {"1000-2000,5-6", 1000, rangespartial, "5-6"},
        // Overlapping and adjacent ranges are joined, in file order.
        {"0-,0-,0-,0-", 1000, rangespartial, "0-999"},
        {"200-299,0-99", 1000, rangespartial, "0-99,200-299"},
        {"0-99,100-199", 1000, rangespartial, "0-199"},
        {"0-99,101-199", 1000, rangespartial, "0-99,101-199"},
        {"50-60,0-99,-950", 1000, rangespartial, "0-999"},
        {"10-20,15-", 1000, rangespartial, "10-999"},
        // Malformed: the header is ignored.
        {"", 1000, rangeswhole, ""},
        {",", 1000, rangeswhole, ""},
        {"abc", 1000, rangeswhole, ""},
        {"5-1", 1000, rangeswhole, ""},
        {"1-2-3", 1000, rangeswhole, ""},
        {"0-99,x", 1000, rangeswhole, ""},
        {"18446744073709551616-", 1000, rangeswhole, ""},
        {"0-18446744073709551616", 1000, rangeswhole, ""},
        // Overflow-safe near the top of the range.
        {"18446744073709551614-18446744073709551615", 1000, rangesunsatisfiable, ""},
        {"0-18446744073709551615", 1000, rangespartial, "0-999"},
        {"-18446744073709551615", 1000, rangespartial, "0-999"},
        // An empty file is served whole, whatever the Range.
        {"0-0", 0, rangeswhole, ""},
        {"-1", 0, rangeswhole, ""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.spec) + " of " + std::to_string(r.size));
        std::vector<byterange> out;
        EXPECT_EQ(parsebyterange(r.spec, r.size, out, 16), r.verdict);
        EXPECT_EQ(show(out), r.ranges);
    }
}

TEST(ByteRanges, MoreThanTheLimitServeTheWholeFile)
{
    std::string spec;
    // Makes 0-1, 10-11 and so on up to 160-161. The gaps keep the ranges from being joined, so all
    // seventeen count against the limit of sixteen.
    for (int i = 0; i < 17; i++)
        spec += (i ? "," : "") + std::to_string(i * 10) + "-" + std::to_string(i * 10 + 1);
    std::vector<byterange> out;
    EXPECT_EQ(parsebyterange(spec, 1000, out, 16), rangeswhole);
    // Cutting at the last comma leaves sixteen, exactly the limit. `out` is used again, so
    // leftovers from the first call would show in its size.
    spec = spec.substr(0, spec.rfind(','));
    EXPECT_EQ(parsebyterange(spec, 1000, out, 16), rangespartial);
    EXPECT_EQ(out.size(), 16u);
}

TEST(ByteRanges, EntityTagLists)
{
    struct {
        const char* list;
        bool matches;
    } rows[] = {
        {"\"abc\"", true},
        {"*", true},
        {"\"x\", \"abc\"", true},
        {"W/\"abc\"", true},
        {"\"abcd\"", false},
        {"abc", false},
        {"", false},
        {" , \"y\"", false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.list);
        EXPECT_EQ(etaglistmatches(r.list, "\"abc\""), r.matches);
        // A W/ prefix makes no difference on either side, but the quotes belong to the tag: abc
        // without them does not match.
        EXPECT_EQ(etaglistmatches(r.list, "W/\"abc\""), r.matches);
    }
}

} // namespace
