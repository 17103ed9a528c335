// The login-failure penalty table: growth, cap, success, expiry and bound.
#include <gtest/gtest.h>

#include <string>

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

TEST_F(loginpenaltytest, DelayDoublesToTheCapAndASuccessClearsIt)
{
    const refstring peer = "192.0.2.7";
    EXPECT_EQ(loginpenalty::delayfor(peer), 0u);
    const uint32_t expected[] = {1000, 2000, 4000, 8000, 15000, 15000};
    for (uint32_t want : expected) {
        loginpenalty::addfailure(peer);
        EXPECT_EQ(loginpenalty::delayfor(peer), want);
    }
    // A count that would overflow a doubling stays at the cap.
    for (int i = 0; i < 100; i++)
        loginpenalty::addfailure(peer);
    EXPECT_EQ(loginpenalty::delayfor(peer), 15000u);
    // Other addresses are not touched.
    EXPECT_EQ(loginpenalty::delayfor("192.0.2.8"), 0u);
    loginpenalty::addsuccess(peer);
    EXPECT_EQ(loginpenalty::delayfor(peer), 0u);
    EXPECT_EQ(loginpenalty::addfailure(peer), 1u);
}

TEST_F(loginpenaltytest, EntriesExpireAndTheTableStaysBounded)
{
    loginpenalty::settiming(10, 100, 5000);
    loginpenalty::addfailure("192.0.2.1");
    loginpenalty::addfailure("192.0.2.1");
    fakenow += 4999;
    EXPECT_EQ(loginpenalty::delayfor("192.0.2.1"), 20u);
    fakenow += 1;
    EXPECT_EQ(loginpenalty::delayfor("192.0.2.1"), 0u);
    // An expired count starts again from one.
    loginpenalty::addfailure("192.0.2.2");
    fakenow += 6000;
    EXPECT_EQ(loginpenalty::addfailure("192.0.2.2"), 1u);

    // Many addresses: the table keeps its bound; the most recent stay.
    for (size_t i = 0; i < loginpenalty::maxentries + 100; i++) {
        fakenow++;
        loginpenalty::addfailure(("10." + std::to_string(i >> 16) + "." + std::to_string((i >> 8) & 255) + "." +
                                  std::to_string(i & 255)).c_str());
    }
    EXPECT_LE(loginpenalty::entries(), loginpenalty::maxentries);
    size_t last = loginpenalty::maxentries + 99;
    EXPECT_EQ(loginpenalty::delayfor(("10." + std::to_string(last >> 16) + "." + std::to_string((last >> 8) & 255) +
                                      "." + std::to_string(last & 255)).c_str()),
              10u);
}

} // namespace
