/*
 * Checks a fixed set of 32 re-entrant locks addressed by number, where numbers that are equal
 * modulo 32 mean the same lock. A thread must leave a lock as often as it entered it, or give up
 * what it holds with leavealllocks. The locks are shared by the whole process, so each test has to
 * release what it takes or later tests would see it. Exclusion is shown by a second thread that
 * sets a flag once it gets in.
 */
#include "core/locks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "testsupport/otherthread.h"

TEST(locks, numbersaretakenmodulo32)
{
    // Negative numbers wrap too: -1 means lock 31, whereas the C++ expression -1 % 32 gives -1.
    // Entering by n and leaving by the reduced number shows that both reach one lock.
    struct row {
        int n;
        int lock;
    } rows[] = {{0, 0}, {32, 0}, {33, 1}, {31, 31}, {63, 31}, {64 + 5, 5}, {-1, 31}, {-32, 0}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.n);
        enterlock(r.n);
        EXPECT_EQ(lockdepth(r.lock), 1);
        EXPECT_EQ(lockdepth(r.n), 1);
        leavelock(r.lock);
        EXPECT_EQ(lockdepth(r.lock), 0);
    }
    enterlock(33);
    EXPECT_EQ(lockdepth(1), 1);
    leavelock(33);
    EXPECT_EQ(lockdepth(1), 0);
}

TEST(locks, enterlock32excludesothersfromlock0)
{
    enterlock(32);
    std::atomic<int> inside{0};
    std::thread t([&] {
        enterlock(0);
        inside = 1;
        leavelock(0);
    });
    // Gives the thread time to reach enterlock. If it is scheduled late the check below still
    // holds, so a slow machine cannot cause a false failure.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(inside.load(), 0);
    leavelock(32);
    t.join();
    EXPECT_EQ(inside.load(), 1);
}

TEST(locks, reentry)
{
    enterlock(5);
    enterlock(5);
    // 37 is 32 + 5, so this is the third entry into lock 5.
    enterlock(37);
    EXPECT_EQ(lockdepth(5), 3);
    leavelock(5);
    leavelock(5);
    EXPECT_EQ(lockdepth(5), 1);
    std::atomic<int> inside{0};
    std::thread t([&] {
        enterlock(5);
        inside = 1;
        leavelock(5);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(inside.load(), 0); // still held once
    leavelock(5);
    t.join();
    EXPECT_EQ(inside.load(), 1);
    EXPECT_EQ(lockdepth(5), 0);
}

TEST(locks, nestedtwolocksreleasedseparately)
{
    enterlock(2);
    enterlock(3);
    leavelock(3);
    EXPECT_EQ(lockdepth(3), 0);
    EXPECT_EQ(lockdepth(2), 1);
    leavelock(2);
    EXPECT_EQ(lockdepth(2), 0);
}

TEST(locks, leavealllocksafterexception)
{
    std::atomic<int> taken{0};
    std::thread worker([&] {
        try {
            enterlock(0);
            enterlock(0);
            enterlock(12);
            throw std::runtime_error("failure while holding locks");
        } catch (const std::exception&) {
            // Unwinding does not undo plain enterlock calls, so the handler has to release both
            // entries of lock 0 and the one of lock 12.
            leavealllocks();
        }
        taken = lockdepth(0) + lockdepth(12);
    });
    worker.join();
    EXPECT_EQ(taken.load(), 0);
    // Another thread takes lock 0 at once.
    EXPECT_TRUE(testsupport::anotherthreadtakes(0));
}

TEST(locks, leavealllocksonthesamethread)
{
    try {
        // Unwinding destroys this guard before the handler runs, while lock 0, entered twice
        // without a guard, is left for leavealllocks.
        lockguard outer(7);
        enterlock(0);
        enterlock(0);
        throw std::runtime_error("x");
    } catch (const std::exception&) {
        leavealllocks();
    }
    for (int i = 0; i < 32; i++)
        EXPECT_EQ(lockdepth(i), 0) << i;
    std::atomic<int> got{0};
    std::thread other([&] {
        lockguard a(7);
        lockguard b(0); // lock 0 innermost, as everywhere
        got = 1;
    });
    other.join();
    EXPECT_EQ(got.load(), 1);
}

TEST(locks, leavealllockskeepsotherthreadslocks)
{
    std::atomic<int> held{0}, release{0};
    std::thread owner([&] {
        enterlock(9);
        held = 1;
        while (!release)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        leavelock(9);
    });
    // Waiting for held makes sure that the owner has lock 9 before leavealllocks is called.
    while (!held)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    enterlock(8);
    leavealllocks(); // releases lock 8, not the other thread's lock 9
    EXPECT_EQ(lockdepth(8), 0);
    std::atomic<int> got9{0};
    std::thread taker([&] {
        enterlock(9);
        got9 = 1;
        leavelock(9);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(got9.load(), 0);
    // Must come before owner.join(), since the owner loops until it sees this flag.
    release = 1;
    owner.join();
    taker.join();
    EXPECT_EQ(got9.load(), 1);
}

TEST(locks, withnothingheld)
{
    leavealllocks();
    leavelock(4); // not held: ignored
    for (int i = 0; i < 32; i++)
        EXPECT_EQ(lockdepth(i), 0);
    // The unmatched leavelock above must not have upset the lock's bookkeeping; it can still be
    // entered and left normally.
    enterlock(4);
    leavelock(4);
}

TEST(locks, mutualexclusionunderload)
{
    // Plain counters guarded only by the numbered locks: exact totals, and a
    // clean ThreadSanitizer run, show the locks exclude.
    long counters[3] = {0, 0, 0};
    const int threads = 8, rounds = 20000;
    std::vector<std::thread> pool;
    // t is captured by value because the loop changes it while the threads run.
    for (int t = 0; t < threads; t++)
        pool.emplace_back([&, t] {
            for (int i = 0; i < rounds; i++) {
                int which = (i + t) % 3;
                enterlock(16 + which);
                // For which = 0 the numbers are 16 and 48, both lock 16, so two leavelock calls
                // with the first number balance them.
                enterlock(16 + which + 32); // re-entry through another number of the same lock
                counters[which]++;
                leavelock(16 + which);
                leavelock(16 + which);
            }
        });
    for (auto& th : pool)
        th.join();
    // The threads have been joined, so no lock is needed to read. A lost update would make the sum
    // fall short of 8 * 20000 = 160000.
    EXPECT_EQ(counters[0] + counters[1] + counters[2], long(threads) * rounds);
}
