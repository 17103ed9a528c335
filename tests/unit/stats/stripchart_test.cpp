#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>

#include "stats/stripchart.h"

namespace {

// The column of the grid as top-to-bottom text.
std::string column(const stripchart& c, int x, int rows, int columns)
{
    std::string out;
    for (int r = 0; r < rows; r++)
        out += c.cells()[static_cast<size_t>(x + r * columns)];
    return out;
}

struct chartholder {
    stripchart* c;
    explicit chartholder(stripchart* chart) : c(chart) {}
    ~chartholder() { stripchart::destroy(c); }
};

TEST(stripchart, printedframe)
{
    chartholder h(stripchart::create(2, 0x10, 1440, 10, 60));
    ASSERT_NE(h.c, nullptr);
    h.c->render(' ', '|');
    std::ostringstream out;
    h.c->print(out);
    std::string text = out.str();
    std::string border = "+" + std::string(60, '-') + "+\n";
    EXPECT_EQ(text.substr(0, border.size()), border);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 12);
    EXPECT_NE(text.find("|<font color=\"blue\">" + std::string(60, ' ') + "</font>|\n"), std::string::npos);
    double low = 1, high = 1;
    h.c->range(low, high);
    EXPECT_EQ(low, 0);
    EXPECT_EQ(high, 0); // an empty chart
}

TEST(stripchart, scaling)
{
    // Equal samples land in the bottom row.
    chartholder flat(stripchart::create(1, 0, 10, 4, 4));
    for (int i = 0; i < 4; i++)
        flat.c->add(7);
    flat.c->render('.', '#');
    EXPECT_EQ(column(*flat.c, 0, 4, 4), "...#");

    // Largest on top, smallest at the bottom, with or without reversed y.
    for (uint32_t flags : {0u, 4u}) {
        chartholder c(stripchart::create(1, flags, 10, 5, 2));
        c.c->add(0);
        c.c->add(10);
        c.c->render('.', '#');
        EXPECT_EQ(column(*c.c, 0, 5, 2), "....#") << flags;
        EXPECT_EQ(column(*c.c, 1, 5, 2), "#....") << flags;
    }

    // Mode 0: 1,440 samples over 60 columns, 24 a column; filled shows the column's largest.
    chartholder day(stripchart::create(0, 0x10, 1440, 10, 60));
    for (int i = 0; i < 1440; i++)
        day.c->add(i % 24 == 5 && i / 24 == 3 ? 100 : 0);
    day.c->render(' ', '|');
    EXPECT_EQ(column(*day.c, 3, 10, 60), std::string(10, '|'));
    EXPECT_EQ(column(*day.c, 4, 10, 60), std::string(9, ' ') + "|");
}

TEST(stripchart, newestsamplesandbadones)
{
    // 61 samples into a ring of 60: the oldest goes, the newest are drawn oldest at the left.
    chartholder hour(stripchart::create(2, 0, 1440, 2, 60));
    hour.c->add(1000); // overwritten
    for (int i = 0; i < 60; i++)
        hour.c->add(i == 0 ? 5 : 0);
    hour.c->render('.', '#');
    EXPECT_EQ(column(*hour.c, 0, 2, 60), "#.");
    double low, high;
    hour.c->range(low, high);
    EXPECT_EQ(high, 5);

    // Fewer samples than columns: at the right, no unwritten slot read.
    chartholder few(stripchart::create(2, 0, 1440, 2, 6));
    few.c->add(1);
    few.c->add(2);
    few.c->render('.', '#');
    EXPECT_EQ(few.c->cells(), ".....#"   // top: 2, the newest, in the last column
                              "....#."); // bottom: 1

    // Samples that are not finite are skipped; every mark stays in the grid.
    chartholder bad(stripchart::create(1, 3, 8, 3, 4));
    for (double v : {std::nan(""), std::numeric_limits<double>::infinity(), 1.0, -1e300})
        bad.c->add(v);
    bad.c->render('.', '#');
    EXPECT_EQ(bad.c->cells().size(), 12u);
    EXPECT_EQ(std::count(bad.c->cells().begin(), bad.c->cells().end(), '#'), 2);
}

TEST(stripchart, roundedvalues)
{
    struct row {
        double in;
        const char* out;
    } rows[] = {{12.3456, "12.34"}, {-0.019, "-0.01"}, {3, "3"}, {-0.001, "0"},
                {3.4028234663852886e38, "3.40282e+38"}, {0, "0"}};
    for (const row& r : rows) {
        refstring text;
        EXPECT_STREQ(roundedvalue(text, r.in).c_str(), r.out) << r.in;
    }
}

} // namespace
