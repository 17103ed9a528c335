// The tray's sources belong to the program, not to a library: the ticker is
// compiled into this test directly.
#include "tray/queueticker.cpp"

#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <vector>

namespace {

// A clock that moves one second per pause of the ticker.
struct fakeclock {
    std::mutex guard;
    uint32_t now = 1000;
    std::vector<std::string> events;
    void note(const std::string& e)
    {
        std::lock_guard<std::mutex> g(guard);
        events.push_back(e + "@" + std::to_string(now));
    }
};

} // namespace

TEST(QueueTicker, PassesRunPresentRunnersAndPauseForAbsentOnes)
{
    fakeclock c;
    queueticker t;
    t.clock = [&] {
        std::lock_guard<std::mutex> g(c.guard);
        return c.now;
    };
    t.pause = [&] {
        {
            std::lock_guard<std::mutex> g(c.guard);
            ++c.now;
            if (c.now >= 1060)
                t.stop();
        }
        threadbase::sleepmilliseconds(1);
    };
    t.slot[queueticker::smtpqueue] = [&] { c.note("smtp"); };
    t.slot[queueticker::printqueue] = [&] { c.note("print"); };
    ASSERT_TRUE(t.start());
    t.join();
    // First pass once more than 15 s went by; each runner is followed by one
    // second, the absent news runner too; the next pass 16 s after the last began.
    std::vector<std::string> expected = {"smtp@1016", "print@1018", "smtp@1032", "print@1034",
                                         "smtp@1048", "print@1050"};
    EXPECT_EQ(c.events, expected);
    EXPECT_EQ(t.passes.load(), 3u);
}

TEST(QueueTicker, ARunnerThatThrowsDoesNotEndTheTicker)
{
    uint32_t now = 0;
    int runs = 0;
    queueticker t;
    t.clock = [&] { return now; };
    t.pause = [&] {
        now += 1;
        if (runs >= 2)
            t.stop();
    };
    t.slot[queueticker::newsqueue] = [&] {
        ++runs;
        throw 1;
    };
    ASSERT_TRUE(t.start());
    t.join();
    EXPECT_EQ(runs, 2);
}

TEST(QueueTicker, StopEndsAnIdleTicker)
{
    queueticker t;
    ASSERT_TRUE(t.start());
    threadbase::sleepmilliseconds(50);
    t.stop();
    EXPECT_TRUE(t.joinwithin(5000));
}
