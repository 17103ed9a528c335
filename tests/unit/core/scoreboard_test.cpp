// Scoreboard arrays and files: minute steps, the five-minute files, read-back.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/scoreboard.h"

namespace {

// Checks the per-minute counters kept for each protocol and the tab-separated files made from
// them. A test feeds minutestep with totals and an index, reads slots back through value and
// timestamp, then has a file written and takes it apart with lines and fields. The arrays outlive
// a test, so the fixture resets them and points the output at a fresh directory first. The caller
// holds the index, and the writers need it to know where the oldest row starts.
std::vector<std::string> lines(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    std::string all = s.str();
    std::vector<std::string> out;
    size_t start = 0;
    while (start < all.size()) {
        size_t end = all.find("\r\n", start);
        if (end == std::string::npos) {
            // A tail without CR LF comes back marked, so a comparison with the expected text fails
            // instead of passing on a cut file.
            out.push_back("UNTERMINATED:" + all.substr(start));
            break;
        }
        out.push_back(all.substr(start, end - start));
        start = end + 2;
    }
    return out;
}

// n TABs give n + 1 fields. Data rows close with a TAB, so their 8 columns make 9 fields; the
// header has no closing TAB.
std::vector<std::string> fields(const std::string& line)
{
    std::vector<std::string> out;
    size_t start = 0, tab;
    while ((tab = line.find('\t', start)) != std::string::npos) {
        out.push_back(line.substr(start, tab - start));
        start = tab + 1;
    }
    out.push_back(line.substr(start)); // after the last TAB: empty
    return out;
}

class Scoreboard : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the chosen name into this buffer, so it has to be a writable array.
        char pattern[] = "/tmp/wdscoreXXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        scoreboard::allocate();
        scoreboard::reset();
        scoreboard::setdirectory(dir.c_str());
    }
    void TearDown() override
    {
        scoreboard::setdirectory("");
        scoreboard::reset();
        { std::error_code ec; std::filesystem::remove_all(dir, ec); }
    }
    std::string dir;
};

TEST_F(Scoreboard, MinuteStepsAndProtocolFile)
{
    const uint32_t t0 = 1700000000;
    uint32_t index = 0;
    double first[4] = {2500000, 3000, 2, 7};
    double second[4] = {10, 20, 1, 1};
    scoreboard::minutestep(3, index, first, 4, t0 + 61);
    scoreboard::minutestep(3, index, second, 1, t0 + 122);
    EXPECT_EQ(index, 2u);
    EXPECT_EQ(scoreboard::value(3, scoreboard::bytesread, 0), 2500000);
    EXPECT_EQ(scoreboard::value(3, scoreboard::active, 1), 1);
    EXPECT_EQ(scoreboard::timestamp(3, 1), t0 + 122);

    ASSERT_EQ(scoreboard::writeprotocolfile(3, index), 1);
    auto l = lines(dir + "/scoreboard-3.tab");
    ASSERT_EQ(l.size(), 1441u);
    EXPECT_EQ(l[0], "ROW\tPROTOCOL\tTIMESTAMP\tBYTES_READ\tBYTES_SENT\tCONNECTIONS\tREQUESTS\tACTIVE");
    // Oldest first: the current and the next slot lead, empty.
    EXPECT_EQ(l[1], "2\t3\t0\t0\t0\t0\t0\t0\t");
    EXPECT_EQ(l[2], "3\t3\t0\t0\t0\t0\t0\t0\t");
    // With index 2 the rows run from 2 to 1439, then 0 and 1, so the newest is last. 2500000 comes
    // out as 2.5e+06, so a reader of this column must take floating-point text.
    EXPECT_EQ(l[1439], "0\t3\t1700000061\t2.5e+06\t3000\t2\t7\t4\t");
    EXPECT_EQ(l[1440], "1\t3\t1700000122\t10\t20\t1\t1\t1\t");
    EXPECT_EQ(fields(l[1440]).size(), 9u);

    // Upper-case hexadecimal protocol numbers in the name.
    uint32_t qindex = 0;
    scoreboard::minutestep(10, qindex, second, 0, t0);
    ASSERT_EQ(scoreboard::writeprotocolfile(10, qindex), 1);
    EXPECT_EQ(access((dir + "/scoreboard-A.tab").c_str(), R_OK), 0);
}

TEST_F(Scoreboard, StepClearsTheSlotAfterNextAndWraps)
{
    uint32_t index = 1438;
    double acc[4] = {1, 1, 1, 1};
    // Leave data in slot 0 and 1 from a day ago.
    uint32_t old = 0;
    scoreboard::minutestep(5, old, acc, 0, 100);
    scoreboard::minutestep(5, old, acc, 0, 160);
    // 1438 + 2 = 1440 wraps to slot 0, so its old record goes while slot 1 still keeps stamp 160.
    scoreboard::minutestep(5, index, acc, 0, 200); // slot 1438; clears slot 0
    EXPECT_EQ(scoreboard::timestamp(5, 0), 0u);
    EXPECT_EQ(scoreboard::value(5, scoreboard::requests, 0), 0);
    EXPECT_EQ(scoreboard::timestamp(5, 1), 160u);
    scoreboard::minutestep(5, index, acc, 0, 260); // slot 1439; clears slot 1
    EXPECT_EQ(scoreboard::timestamp(5, 1), 0u);
    // The index is left at 1440, one past the last slot, and wraps in the next step; a caller must
    // not use it directly as a subscript.
    EXPECT_EQ(index, 1440u);
    scoreboard::minutestep(5, index, acc, 0, 320); // wraps to slot 0
    EXPECT_EQ(scoreboard::timestamp(5, 0), 320u);
}

TEST_F(Scoreboard, ReadBackRestoresSlotsAndIndexAndSkipsBadRecords)
{
    uint32_t index = 0;
    double acc[4] = {100, 200, 3, 4};
    for (int i = 0; i < 7; i++)
        scoreboard::minutestep(2, index, acc, 1, 1000 + 61 * i);
    ASSERT_EQ(scoreboard::writeprotocolfile(2, index), 1);

    scoreboard::reset();
    // Seven steps filled slots 0 to 6, so the index returned is 6 + 1, where the next step
    // continues.
    EXPECT_EQ(scoreboard::readback(2), 7u);
    EXPECT_EQ(scoreboard::value(2, scoreboard::bytessent, 6), 200);
    EXPECT_EQ(scoreboard::timestamp(2, 6), 1000u + 61 * 6);

    // A damaged file: rows and protocols outside the arrays are skipped.
    {
        std::ofstream f(dir + "/scoreboard-2.tab", std::ios::binary);
        f << "ROW\tPROTOCOL\tTIMESTAMP\tBYTES_READ\tBYTES_SENT\tCONNECTIONS\tREQUESTS\tACTIVE\r\n";
        f << "5000\t2\t1\t1\t1\t1\t1\t1\t\r\n";
        f << "3\t99\t1\t1\t1\t1\t1\t1\t\r\n";
        f << "-4\t2\t1\t1\t1\t1\t1\t1\t\r\n";
        // The one row whose slot and protocol are both in range. It gives index 10 although a
        // skipped row follows, so rejected rows do not move the index.
        f << "9\t2\t77\t5\t6\t7\t8\t9\t\r\n";
        f << "7\t-1\t1\t1\t1\t1\t1\t1\t\r\n";
    }
    scoreboard::reset();
    EXPECT_EQ(scoreboard::readback(2), 10u);
    EXPECT_EQ(scoreboard::timestamp(2, 9), 77u);
    EXPECT_EQ(scoreboard::value(2, scoreboard::active, 9), 9);

    // No file: index 0.
    EXPECT_EQ(scoreboard::readback(7), 0u);
}

TEST_F(Scoreboard, AllProtocolsFileAddsUpTheSameMinuteOncePerPeriod)
{
    // Rounded down to a whole minute, 1699999980, so that the stamps at +5 and +30 seconds fall in
    // the same minute.
    const uint32_t t0 = 1700000000 - 1700000000 % 60;
    double smtp[4] = {10, 20, 1, 2};
    double pop[4] = {1, 2, 3, 4};
    uint32_t smtpindex = 0, popindex = 500; // listeners started from different files
    for (int m = 0; m < 3; m++) {
        scoreboard::minutestep(0, smtpindex, smtp, 1, t0 + 60 * m + 5);
        scoreboard::minutestep(2, popindex, pop, 2, t0 + 60 * m + 30);
    }
    scoreboard::startallfiletime(t0);
    // Within five minutes of the last write nobody writes it, unless forced.
    EXPECT_EQ(scoreboard::writeallfile(smtpindex, t0 + 200, 0), 0);
    // 300 seconds after t0 the file is due. Writing it starts a new period, so the other listener
    // gets 0 one second later.
    EXPECT_EQ(scoreboard::writeallfile(smtpindex, t0 + 300, 0), 1);
    EXPECT_EQ(scoreboard::writeallfile(popindex, t0 + 301, 0), 0);

    auto l = lines(dir + "/scoreboard.tab");
    ASSERT_EQ(l.size(), 1441u);
    EXPECT_EQ(l[1], "3\t-1\t0\t0\t0\t0\t0\t0\t");
    for (int m = 0; m < 3; m++) {
        auto f = fields(l[1438 + m]);
        SCOPED_TRACE(l[1438 + m]);
        EXPECT_EQ(f[0], std::to_string(m));
        EXPECT_EQ(f[1], "-1");
        EXPECT_EQ(f[2], std::to_string(t0 + 60 * m + 30));
        EXPECT_EQ(f[3], "11");
        EXPECT_EQ(f[4], "22");
        EXPECT_EQ(f[5], "4");
        EXPECT_EQ(f[6], "6");
        EXPECT_EQ(f[7], "3");
    }
    EXPECT_EQ(scoreboard::writeallfile(popindex, t0 + 302, 1), 1);
}

} // namespace
