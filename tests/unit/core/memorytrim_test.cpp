// When ended sessions' memory is given back: a few times while a load falls,
// never while it rises or holds steady.
#include <gtest/gtest.h>

#include "core/memorytrim.h"

TEST(MemoryTrim, OnlyAFallingLoadTrimsAndOnlyAFewTimes)
{
    unsigned before = memorytrims();
    for (int live = 1; live <= 2000; live++)
        sessioncountchanged(live);
    EXPECT_EQ(memorytrims(), before) << "rising";

    // Steady churn around the top.
    for (int i = 0; i < 5000; i++)
        sessioncountchanged(1990 + i % 10);
    EXPECT_EQ(memorytrims(), before) << "steady";

    for (int live = 1999; live >= 0; live--)
        sessioncountchanged(live);
    unsigned falls = memorytrims() - before;
    // Halving steps from 2000: a handful, not one per ended session.
    EXPECT_GE(falls, 3u);
    EXPECT_LE(falls, 8u);

    // A small load afterwards leaves too little to trim.
    before = memorytrims();
    for (int round = 0; round < 100; round++) {
        for (int live = 1; live <= 20; live++)
            sessioncountchanged(live);
        for (int live = 19; live >= 0; live--)
            sessioncountchanged(live);
    }
    EXPECT_EQ(memorytrims(), before) << "small loads";
}
