// When ended sessions' memory is given back: only on the ticker, only while
// a load falls, and at most once every 10 seconds.
#include <gtest/gtest.h>

#include "core/memorytrim.h"

TEST(MemoryTrim, OnlyTheTickerTrimsAFallingLoadAtMostEveryTenSeconds)
{
    uint32_t clock = 1000000;
    unsigned before = memorytrims();
    for (int live = 1; live <= 2000; live++)
        sessioncountchanged(live);
    EXPECT_EQ(memorytrimtick(clock++), 0) << "rising";

    // Steady churn around the top.
    for (int i = 0; i < 5000; i++)
        sessioncountchanged(1990 + i % 10);
    EXPECT_EQ(memorytrimtick(clock++), 0) << "steady";

    // Sessions ending trim nothing by themselves (they run on the threads
    // that accept and serve connections).
    for (int live = 1999; live >= 0; live--)
        sessioncountchanged(live);
    EXPECT_EQ(memorytrims(), before) << "a session's end";

    EXPECT_EQ(memorytrimtick(clock), 1) << "fallen";
    // A second fall within 10 s waits for the interval.
    for (int live = 1; live <= 500; live++)
        sessioncountchanged(live);
    sessioncountchanged(0);
    for (uint32_t t = clock + 1; t < clock + 10; t++)
        EXPECT_EQ(memorytrimtick(t), 0) << t - clock;
    EXPECT_EQ(memorytrimtick(clock + 10), 1);
    clock += 20;

    // A small load afterwards leaves too little to trim.
    before = memorytrims();
    for (int round = 0; round < 100; round++) {
        for (int live = 1; live <= 20; live++)
            sessioncountchanged(live);
        for (int live = 19; live >= 0; live--)
            sessioncountchanged(live);
        memorytrimtick(clock);
        clock += 11;
    }
    EXPECT_EQ(memorytrims(), before) << "small loads";
}
