// The login-failure penalty table: per-address slots, growth, forgiveness
// per account, expiry, address keys and the bound.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "core/loginpenalty.h"

namespace {

uint64_t fakenow = 0;
uint64_t fakeclock() { return fakenow; }

class loginpenaltytest : public ::testing::Test {
protected:
    void SetUp() override
    {
        loginpenalty::reset();
        fakenow = 1000000;
        loginpenalty::setclock(&fakeclock);
    }
    void TearDown() override { loginpenalty::reset(); }
};

std::string address(size_t i)
{
    return "10." + std::to_string(i >> 16) + "." + std::to_string((i >> 8) & 255) + "." + std::to_string(i & 255);
}

TEST_F(loginpenaltytest, DelayDoublesToTheCap)
{
    const refstring peer = "192.0.2.7";
    EXPECT_EQ(loginpenalty::delayfor(peer), 0u);
    EXPECT_EQ(loginpenalty::reserve(peer), 0u);
    const uint32_t expected[] = {1000, 2000, 4000, 8000, 15000, 15000};
    for (uint32_t want : expected) {
        loginpenalty::addfailure(peer, "bob");
        EXPECT_EQ(loginpenalty::delayfor(peer), want);
    }
    // A count that would overflow a doubling stays at the cap.
    for (int i = 0; i < 100; i++)
        loginpenalty::addfailure(peer, "bob");
    EXPECT_EQ(loginpenalty::delayfor(peer), 15000u);
    // Other addresses are not touched.
    EXPECT_EQ(loginpenalty::reserve("192.0.2.8"), 0u);
}

// 64 connections of one address that each try again the moment their
// answer comes: the checks are bounded by time, not by connections.
TEST_F(loginpenaltytest, ParallelConnectionsShareTheSchedule)
{
    const refstring peer = "127.0.0.2";
    std::vector<uint64_t> due(64);
    for (auto& d : due)
        d = fakenow + loginpenalty::reserve(peer);
    // A clean address may open two connections at once; the third waits.
    EXPECT_EQ(due[1], fakenow);
    EXPECT_GT(due[2], fakenow);
    uint64_t start = fakenow;
    int checks = 0;
    for (; fakenow < start + 60000; fakenow += 10) {
        for (auto& d : due) {
            if (d > fakenow)
                continue;
            ++checks;
            loginpenalty::addfailure(peer, "victim");
            // The failure reply's own delay, then the next guess.
            d = fakenow + loginpenalty::firstdelay() + loginpenalty::reserve(peer);
        }
    }
    EXPECT_GE(checks, 3);
    EXPECT_LE(checks, 10);
    // Meanwhile another address is not held.
    EXPECT_EQ(loginpenalty::reserve("127.0.0.1"), 0u);
}

TEST_F(loginpenaltytest, ASuccessForgivesOnlyItsOwnAccount)
{
    const refstring peer = "198.51.100.4";
    uint32_t last = 0;
    for (int round = 0; round < 4; round++) {
        fakenow += loginpenalty::reserve(peer);
        loginpenalty::addfailure(peer, "Victim");
        fakenow += loginpenalty::reserve(peer);
        loginpenalty::addsuccess(peer, "own");
        uint32_t wait = loginpenalty::delayfor(peer);
        EXPECT_GT(wait, last) << "round " << round;
        last = wait;
    }
    // The guessed account's own user is forgiven its typos (names ignore case).
    loginpenalty::addsuccess(peer, "victim");
    EXPECT_EQ(loginpenalty::delayfor(peer), 0u);
    EXPECT_EQ(loginpenalty::entries(), 0u);

    // A typo and then the right password: nothing is left.
    EXPECT_EQ(loginpenalty::reserve(peer), 0u);
    loginpenalty::addfailure(peer, "carol");
    fakenow += loginpenalty::reserve(peer);
    loginpenalty::addsuccess(peer, "carol");
    EXPECT_EQ(loginpenalty::reserve(peer), 0u);
}

TEST_F(loginpenaltytest, EntriesExpire)
{
    loginpenalty::settiming(10, 100, 5000);
    loginpenalty::addfailure("192.0.2.1");
    loginpenalty::addfailure("192.0.2.1");
    fakenow += 4999;
    EXPECT_EQ(loginpenalty::addfailure("192.0.2.1"), 3u);
    fakenow += 5000;
    EXPECT_EQ(loginpenalty::reserve("192.0.2.1"), 0u);
    // An expired count starts again from one.
    EXPECT_EQ(loginpenalty::addfailure("192.0.2.1"), 1u);

    // Slots taken and never answered (the caller went away) lapse too.
    for (int i = 0; i < 5; i++)
        loginpenalty::reserve("192.0.2.9");
    EXPECT_GT(loginpenalty::reserve("192.0.2.9"), 0u);
    fakenow += 10000;
    EXPECT_EQ(loginpenalty::reserve("192.0.2.9"), 0u);
}

TEST_F(loginpenaltytest, IPv6PeersShareTheirSlash64)
{
    EXPECT_EQ(loginpenalty::peerkey("2001:db8:1:2:aaaa::1"), "2001:db8:1:2::/64");
    EXPECT_EQ(loginpenalty::peerkey("2001:db8:1:2:ffff:ffff:ffff:ffff"), "2001:db8:1:2::/64");
    EXPECT_EQ(loginpenalty::peerkey("::ffff:192.0.2.1"), "192.0.2.1");
    EXPECT_EQ(loginpenalty::peerkey("192.0.2.1"), "192.0.2.1");
    EXPECT_EQ(loginpenalty::peerkey("not an address"), "not an address");
    loginpenalty::addfailure("2001:db8:1:2::5", "x");
    EXPECT_EQ(loginpenalty::delayfor("2001:db8:1:2:9:9:9:9"), 1000u);
    EXPECT_EQ(loginpenalty::delayfor("2001:db8:1:3::5"), 0u);
}

TEST_F(loginpenaltytest, AFullTableForgetsTheLeastPenalisedFirst)
{
    const refstring attacker = "203.0.113.9";
    for (int i = 0; i < 4; i++)
        loginpenalty::addfailure(attacker, "victim");
    EXPECT_EQ(loginpenalty::delayfor(attacker), 8000u);
    // Someone logging in (a slot in flight, no failure) goes before any
    // penalised address.
    fakenow++;
    loginpenalty::reserve("192.0.2.200");
    for (size_t i = 0; i < 10000; i++) {
        fakenow++;
        loginpenalty::addfailure(address(i).c_str(), "x");
    }
    EXPECT_LE(loginpenalty::entries(), loginpenalty::maxentries);
    EXPECT_EQ(loginpenalty::addfailure(attacker, "victim"), 5u);
}

TEST_F(loginpenaltytest, ManyThreadsKeepTheTableConsistent)
{
    loginpenalty::setclock(nullptr);
    loginpenalty::settiming(0, 0, 60000);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; t++)
        threads.emplace_back([t] {
            for (int i = 0; i < 2000; i++) {
                refstring peer = address(static_cast<size_t>((t * 7 + i) % 50)).c_str();
                loginpenalty::reserve(peer);
                if (i % 3)
                    loginpenalty::addfailure(peer, "a");
                else
                    loginpenalty::addsuccess(peer, "a");
            }
        });
    for (auto& th : threads)
        th.join();
    EXPECT_LE(loginpenalty::entries(), 50u);
}

} // namespace
