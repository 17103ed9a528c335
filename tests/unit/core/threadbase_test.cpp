/*
 * Checks the life cycle of threadbase: start, the running flag, joining with and without a time
 * limit, exit codes, and starting again. Small subclasses supply run bodies that wait for a
 * signal, stop on request or throw. Because run uses members of the subclass, each subclass joins
 * in its own destructor, before those members are gone.
 */
#include "core/threadbase.h"

#include "core/locks.h"
#include "testsupport/otherthread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

namespace {

// A thread body that waits for a go signal and answers a chosen code.
class gated : public threadbase {
public:
    explicit gated(uint32_t code) : answer(code) {}
    ~gated() override
    {
        // Opening the gate first keeps the join from waiting forever when a test leaves early on a
        // failed ASSERT.
        go = 1;
        join();
    }
    uint32_t run() override
    {
        entered++;
        while (!go)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return answer;
    }
    std::atomic<int> go{0};
    std::atomic<int> entered{0};
    uint32_t answer;
};

// Runs until asked to stop through its running flag, as sessions do.
class cooperative : public threadbase {
public:
    // This join does not clear the running flag, so a test must do so itself once the thread has
    // started, or destruction never finishes.
    ~cooperative() override { join(); }
    uint32_t run() override
    {
        while (running)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return 7;
    }
};

class thrower : public threadbase {
public:
    ~thrower() override { join(); }
    uint32_t run() override
    {
        // Taken twice so that the cleanup after the exception has to undo both levels; one release
        // would leave the lock held.
        enterlock(0);
        enterlock(0);
        throw std::runtime_error("thrown while holding lock 0 twice");
    }
};

} // namespace

TEST(threadbase, runningflagandexitcode)
{
    gated t(42);
    EXPECT_EQ(t.running.load(), 0);
    EXPECT_FALSE(t.joinable());
    // An object that was never started counts as ended, though it is not joinable.
    EXPECT_TRUE(t.hasended());
    ASSERT_TRUE(t.start());
    EXPECT_EQ(t.running.load(), 1); // set before start returns
    EXPECT_TRUE(t.joinable());
    EXPECT_FALSE(t.hasended());
    t.go = 1;
    t.join();
    EXPECT_EQ(t.running.load(), 0);
    EXPECT_EQ(t.exitcode(), 42u);
    EXPECT_FALSE(t.joinable());
    EXPECT_TRUE(t.hasended());
}

TEST(threadbase, baserunanswerszero)
{
    threadbase t;
    ASSERT_TRUE(t.start());
    t.join();
    EXPECT_EQ(t.exitcode(), 0u);
    EXPECT_EQ(t.running.load(), 0);
}

TEST(threadbase, joinwithoutstart)
{
    threadbase t;
    t.join();
    EXPECT_TRUE(t.joinwithin(0));
}

TEST(threadbase, joinwithintimesoutthenjoins)
{
    gated t(3);
    ASSERT_TRUE(t.start());
    // Running out of time leaves the thread attached, so a later join can still collect it and its
    // exit code.
    EXPECT_FALSE(t.joinwithin(30));
    EXPECT_TRUE(t.joinable());
    t.go = 1;
    EXPECT_TRUE(t.joinwithin(10000));
    EXPECT_FALSE(t.joinable());
    EXPECT_EQ(t.exitcode(), 3u);
}

TEST(threadbase, cooperativestop)
{
    cooperative t;
    ASSERT_TRUE(t.start());
    threadbase::sleepmilliseconds(20);
    EXPECT_FALSE(t.hasended());
    t.running = 0; // ask it to stop
    EXPECT_TRUE(t.joinwithin(10000));
    EXPECT_EQ(t.exitcode(), 7u);
}

TEST(threadbase, startagainafterend)
{
    gated t(1);
    t.go = 1;
    ASSERT_TRUE(t.start());
    t.join();
    // A plain member can be changed here because the join has ended the first run. The gate stays
    // open, so the second run returns at once.
    t.answer = 2;
    ASSERT_TRUE(t.start());
    t.join();
    EXPECT_EQ(t.exitcode(), 2u);
    EXPECT_EQ(t.entered.load(), 2);
}

TEST(threadbase, severalthreadsononeobject)
{
    // A queue runner starts every worker on itself.
    gated t(5);
    for (int i = 0; i < 4; i++)
        ASSERT_TRUE(t.start());
    // The gate is shut, so a count of 4 means that all four threads are inside run together.
    while (t.entered < 4)
        threadbase::sleepmilliseconds(1);
    EXPECT_EQ(t.running.load(), 1);
    EXPECT_FALSE(t.joinwithin(10));
    t.go = 1;
    t.join();
    EXPECT_TRUE(t.hasended());
    EXPECT_EQ(t.running.load(), 0);
    EXPECT_FALSE(t.joinable());
}

TEST(threadbase, exceptionattheedgereleaseslocks)
{
    thrower t;
    ASSERT_TRUE(t.start());
    t.join();
    EXPECT_EQ(t.exitcode(), 0xffffffffu);
    EXPECT_EQ(t.running.load(), 0);
    // Lock 0 is free for another thread at once.
    EXPECT_TRUE(testsupport::anotherthreadtakes(0));
}

TEST(threadbase, alentthreadcountsasoneoftheobjects)
{
    // A pool's worker runs the object on itself: join and hasended see it.
    gated t(9);
    std::thread lender([&t] { t.runhere(); });
    // Creating the lender does not mean it has reached run yet, so the checks wait for the entry
    // count.
    while (t.entered < 1)
        threadbase::sleepmilliseconds(1);
    EXPECT_TRUE(t.joinable());
    EXPECT_FALSE(t.hasended());
    EXPECT_EQ(t.running.load(), 1);
    EXPECT_FALSE(t.joinwithin(30));
    t.go = 1;
    t.join();
    EXPECT_TRUE(t.hasended());
    EXPECT_FALSE(t.joinable());
    EXPECT_EQ(t.exitcode(), 9u);
    // The join on t waited for the lent run; the std::thread itself still has to be joined, or its
    // destructor ends the program.
    lender.join();
}

TEST(threadbase, destructorwaits)
{
    std::atomic<int> done{0};
    struct slow : threadbase {
        std::atomic<int>* flag;
        explicit slow(std::atomic<int>* f) : flag(f) {}
        ~slow() override { join(); }
        uint32_t run() override
        {
            threadbase::sleepmilliseconds(30);
            *flag = 1;
            return 0;
        }
    };
    {
        // The inner block destroys the object while its thread still sleeps. Had the destructor
        // not waited, done would most likely still be 0 at the check below.
        slow s(&done);
        ASSERT_TRUE(s.start());
    }
    EXPECT_EQ(done.load(), 1);
}

TEST(threadbase, sleepseconds)
{
    auto before = std::chrono::steady_clock::now();
    threadbase::sleepseconds(0);
    threadbase::sleepmilliseconds(5);
    // Only the lower bound is tested, since a loaded machine may sleep longer.
    EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(5));
}
