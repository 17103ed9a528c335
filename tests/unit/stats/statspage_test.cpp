#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "core/scoreboard.h"
#include "stats/statspage.h"
#include "testsupport/scratchdir.h"

namespace {

TEST(statspage, options)
{
    struct row {
        const char* query;
        int protocol;
        bool day;
        unsigned options;
    } rows[] = {
        {"", -1, false, 0},
        {"protocol=11&interval=day", 11, true, 0},
        {"interval=day&interval=hour", -1, false, 0},
        {"options=logxy", -1, false, 3},
        {"options=logy&options=reversey", -1, false, 6},
    };
    for (const row& r : rows) {
        statsoptions o = parsestatsoptions(r.query);
        EXPECT_EQ(o.protocol, r.protocol) << r.query;
        EXPECT_EQ(o.day, r.day) << r.query;
        EXPECT_EQ(o.options, r.options) << r.query;
    }
}

TEST(statspage, pagefromascoreboardfile)
{
    testsupport::scratchdir dir("wdstats.");
    scoreboard::reset();
    scoreboard::setdirectory(dir.path.c_str());
    // Written by the listeners' own code: protocol 11 (TFTP), two minutes
    // 120 s apart, 15,000 bytes read in the second.
    uint32_t minute = 0;
    double first[4] = {0, 0, 0, 0}, second[4] = {15000, 0, 2, 4};
    scoreboard::minutestep(11, minute, first, 0, 1000);
    scoreboard::minutestep(11, minute, second, 1, 1120);
    ASSERT_EQ(scoreboard::writeprotocolfile(11, minute), 1);
    std::string path = scoreboard::filename(11).c_str();
    scoreboard::setdirectory("");
    EXPECT_NE(path.find("scoreboard-B.tab"), std::string::npos);

    std::ostringstream out;
    writestatspage(out, parsestatsoptions("protocol=11&interval=day"), path);
    std::string page = out.str();
    EXPECT_EQ(page.substr(0, 43), "Pragma: no-cache\r\nContent-Type: text/html\r\n");
    EXPECT_NE(page.find("System Statistics - Last 1 day</th>"), std::string::npos);
    EXPECT_NE(page.find("<option selected value=\"11\">TFTP"), std::string::npos);
    EXPECT_NE(page.find("Kbps Read ( min 0, max 1 )"), std::string::npos);
    EXPECT_NE(page.find("Requests/sec ( min 0, max 0.03 )"), std::string::npos);

    // A server's first minute follows unwritten slots: its 15,000 bytes are
    // a minute's, 2 Kbps.
    scoreboard::reset();
    scoreboard::setdirectory(dir.path.c_str());
    minute = 0;
    scoreboard::minutestep(2, minute, second, 1, 1797484315);
    ASSERT_EQ(scoreboard::writeprotocolfile(2, minute), 1);
    scoreboard::setdirectory("");
    std::ostringstream fresh;
    writestatspage(fresh, parsestatsoptions("protocol=2"), dir.path + "/scoreboard-2.tab");
    EXPECT_NE(fresh.str().find("Kbps Read ( min 0, max 2 )"), std::string::npos);

    // A missing file: the page with five empty charts.
    std::ostringstream empty;
    writestatspage(empty, parsestatsoptions(""), dir.path + "/none.tab");
    EXPECT_NE(empty.str().find("Active Conn. ( min 0, max 0 )"), std::string::npos);
    EXPECT_NE(empty.str().find("<option selected value=\"-1\">All"), std::string::npos);
    scoreboard::reset();
}

// The fixture's scoreboard: 90 minutes of protocol 11 (TFTP) a minute apart,
// two slots stamped alike (an interval of nothing counts as a minute), and
// the all-protocols file; written by the listeners' own code.
void writefixturescoreboard(const std::string& dir)
{
    scoreboard::reset();
    scoreboard::setdirectory(dir.c_str());
    uint32_t minute = 0;
    uint32_t now = 1700000000;
    for (int k = 0; k < 90; k++) {
        double counts[4] = {1000.0 * (k % 13) * (k % 13), 500.0 * (k % 7), double(k % 5), double(k % 3 + k / 30)};
        scoreboard::minutestep(11, minute, counts, k % 4, now);
        if (k != 40)
            now += 60;
    }
    scoreboard::writeprotocolfile(11, minute);
    scoreboard::writeallfile(minute, now, 1);
    scoreboard::setdirectory("");
}

// The page compared byte for byte with its fixture file; WD_WRITE_GOLDEN=1
// rewrites the fixtures after a deliberate change.
void expectgolden(const std::string& page, const std::string& name)
{
    std::string path = testsupport::sourcedir() + "/tests/unit/stats/fixtures/" + name;
    if (const char* w = std::getenv("WD_WRITE_GOLDEN"); w && *w == '1')
        testsupport::writefile(path, page);
    EXPECT_EQ(page, testsupport::readfile(path)) << name;
}

TEST(statspage, goldenpages)
{
    testsupport::scratchdir dir("wdstats.");
    writefixturescoreboard(dir.path);
    struct row {
        const char* query;
        std::string file;
        const char* golden;
    } rows[] = {
        {"protocol=11", "scoreboard-B.tab", "hour-protocol11.html"},
        {"protocol=11&interval=day", "scoreboard-B.tab", "day-protocol11.html"},
        {"interval=hour&options=logy&options=reversey", "scoreboard.tab", "hour-all-logy-reversey.html"},
        {"protocol=3&interval=day&options=logxy", "scoreboard-3.tab", "day-missingfile-logxy.html"},
    };
    for (const row& r : rows) {
        std::ostringstream out;
        writestatspage(out, parsestatsoptions(r.query), dir.sub(r.file));
        expectgolden(out.str(), r.golden);
    }
    scoreboard::reset();
}

} // namespace
