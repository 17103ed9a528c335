// The login-failure penalty table: only failures cost time, every wait is
// capped, per-address spacing, forgiveness per account, expiry, address keys
// and the bound. The clock is a fake one: no test sleeps.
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

// Waits (on the fake clock) until the peer's slot is taken, as a session
// does; answers the milliseconds waited.
uint64_t takeslot(const refstring& peer)
{
    uint64_t begun = fakenow;
    while (uint32_t wait = loginpenalty::reserve(peer))
        fakenow += wait;
    return fakenow - begun;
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
    EXPECT_EQ(loginpenalty::reserve(peer), 15000u);
    // Other addresses are not touched.
    EXPECT_EQ(loginpenalty::reserve("192.0.2.8"), 0u);
}

// Parallel attempts with the right password from an address that never
// failed: each is checked as soon as the one before it is answered, none
// waits a penalty step.
TEST_F(loginpenaltytest, ACleanAddressNeverWaitsForAPenalty)
{
    for (int parallel : {2, 6, 20, 64}) {
        SCOPED_TRACE(parallel);
        loginpenalty::reset();
        loginpenalty::setclock(&fakeclock);
        const refstring peer = "192.0.2.50";
        uint64_t start = fakenow;
        std::vector<uint64_t> due(static_cast<size_t>(parallel), start);
        std::vector<uint64_t> answered(due.size(), 0);
        size_t left = due.size();
        for (; left && fakenow < start + 60000; fakenow++) {
            for (size_t i = 0; i < due.size(); i++) {
                if (answered[i] || due[i] > fakenow)
                    continue;
                uint32_t wait = loginpenalty::reserve(peer);
                EXPECT_LT(wait, loginpenalty::firstdelay());
                if (wait) {
                    // A waiting thread is woken by the next answer.
                    due[i] = fakenow + 1;
                    continue;
                }
                loginpenalty::addsuccess(peer, "bob");
                answered[i] = fakenow;
                left--;
            }
        }
        EXPECT_EQ(left, 0u);
        for (uint64_t at : answered)
            EXPECT_LE(at - start, 100u);
        EXPECT_EQ(loginpenalty::delayfor(peer), 0u);
    }
}

// Wrong passwords sent at once, their connections dropped while they
// waited: the right password after them waits no more than the cap, and a
// single typo costs one step.
TEST_F(loginpenaltytest, AWaitIsCappedWhateverWasDropped)
{
    struct row {
        int dropped;
        uint64_t most;
    } rows[] = {{1, 1000}, {4, 8000}, {8, 15000}, {16, 15000}, {40, 15000}, {1000, 15000}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.dropped);
        loginpenalty::reset();
        loginpenalty::setclock(&fakeclock);
        const refstring peer = "198.51.100.77";
        for (int i = 0; i < r.dropped; i++)
            if (loginpenalty::reserve(peer) == 0)
                loginpenalty::addfailure(peer, "victim");
        // Those told to wait never ask again.
        EXPECT_LE(takeslot(peer), r.most);
        loginpenalty::addsuccess(peer, "victim");
        EXPECT_EQ(loginpenalty::reserve(peer), 0u);
    }
}

// A slot taken and then given back (the client went, nothing was checked)
// or never answered at all frees its place: the next attempt waits only
// what the failures cost.
TEST_F(loginpenaltytest, AGivenUpSlotCostsNothing)
{
    const refstring peer = "203.0.113.40";
    for (int i = 0; i < 3; i++) {
        takeslot(peer);
        loginpenalty::addfailure(peer, "x");
    }
    fakenow += 4000;
    for (bool lapse : {false, true}) {
        SCOPED_TRACE(lapse);
        EXPECT_EQ(loginpenalty::reserve(peer), 0u);
        // While it is held, the next check keeps its spacing.
        EXPECT_EQ(loginpenalty::reserve(peer), 4000u);
        if (lapse)
            fakenow += 3001; // an unanswered slot lapses after a few seconds
        else
            loginpenalty::release(peer);
        EXPECT_EQ(loginpenalty::reserve(peer), 0u);
        loginpenalty::release(peer);
    }
    // A clean address's parallel checks, given back, leave nothing behind.
    const refstring clean = "203.0.113.41";
    for (uint32_t i = 0; i < loginpenalty::cleanparallel; i++)
        EXPECT_EQ(loginpenalty::reserve(clean), 0u);
    EXPECT_GT(loginpenalty::reserve(clean), 0u);
    for (uint32_t i = 0; i < loginpenalty::cleanparallel; i++)
        loginpenalty::release(clean);
    EXPECT_EQ(loginpenalty::delayfor(clean), 0u);
    EXPECT_EQ(loginpenalty::reserve(clean), 0u);
}

// Checks handed to another thread are admitted first: a clean address's
// burst goes a few at a time, a penalised address's waiters one a slot, and
// an admission nobody used lapses.
TEST_F(loginpenaltytest, AdmissionSendsWaitersOnAFewAtATime)
{
    const refstring peer = "198.51.100.9";
    uint32_t admitted = 0;
    while (loginpenalty::admit(peer) == 0 && admitted < 100)
        admitted++;
    EXPECT_GE(admitted, loginpenalty::cleanparallel);
    EXPECT_LT(admitted, 100u);
    for (uint32_t i = 0; i < admitted; i++)
        if (loginpenalty::reserve(peer, true) == 0)
            loginpenalty::addfailure(peer, "x");
    uint32_t wait = loginpenalty::admit(peer);
    EXPECT_GE(wait, 1000u);
    EXPECT_LE(wait, 15000u);
    fakenow += wait;
    EXPECT_EQ(loginpenalty::admit(peer), 0u);
    EXPECT_GT(loginpenalty::admit(peer), 0u);
    fakenow += 3001;
    EXPECT_EQ(loginpenalty::admit(peer), 0u);
    EXPECT_EQ(loginpenalty::reserve(peer, true), 0u);
    EXPECT_GT(loginpenalty::admit(peer), 0u);
}

// 64 connections of one address that each try again the moment their
// answer comes: the checks are bounded by time, not by connections.
TEST_F(loginpenaltytest, ParallelGuessesShareTheSchedule)
{
    const refstring peer = "127.0.0.2";
    std::vector<uint64_t> due(64, fakenow);
    uint64_t start = fakenow;
    int checks = 0;
    for (; fakenow < start + 60000; fakenow += 10) {
        for (auto& d : due) {
            if (d > fakenow)
                continue;
            uint32_t wait = loginpenalty::reserve(peer);
            EXPECT_LE(wait, 15000u);
            if (wait) {
                d = fakenow + wait;
                continue;
            }
            ++checks;
            loginpenalty::addfailure(peer, "victim");
            // The failure reply's own delay, then the next guess.
            d = fakenow + loginpenalty::firstdelay();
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
        takeslot(peer);
        loginpenalty::addfailure(peer, "Victim");
        takeslot(peer);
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
    takeslot(peer);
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
