#include "core/peershares.h"

#include <atomic>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

// Each test counts under a number of its own, so the process's one table
// is shared with nothing else here.

TEST(peershares, takesAreAllOrNothingWithinTheAddressAndTheProcess)
{
    int c = peershares::newcounter();
    EXPECT_TRUE(peershares::take("10.0.0.1", c, 6, 10));
    EXPECT_FALSE(peershares::take("10.0.0.1", c, 5, 10)); // 11 would be past the address's limit
    EXPECT_EQ(peershares::held("10.0.0.1", c), 6);
    EXPECT_TRUE(peershares::take("10.0.0.1", c, 4, 10));
    // Another address has its own share, but the process's bound holds for all.
    EXPECT_TRUE(peershares::take("10.0.0.2", c, 5, 10, 15));
    EXPECT_FALSE(peershares::take("10.0.0.2", c, 1, 10, 15));
    EXPECT_EQ(peershares::held("10.0.0.2", c), 5);
    EXPECT_EQ(peershares::total(c), 15);
    // What is given back is taken again; never below nothing.
    peershares::give("10.0.0.1", c, 3);
    EXPECT_TRUE(peershares::take("10.0.0.2", c, 1, 10, 15));
    peershares::give("10.0.0.1", c, 100);
    peershares::give("10.0.0.2", c, 6);
    peershares::give("10.0.0.3", c, 1); // holds nothing
    EXPECT_EQ(peershares::held("10.0.0.1", c), 0);
    EXPECT_EQ(peershares::total(c), 0);
}

TEST(peershares, countersAreKeptApart)
{
    int a = peershares::newcounter(), b = peershares::newcounter();
    EXPECT_NE(a, b);
    EXPECT_TRUE(peershares::take("10.0.1.1", a, 8, 8));
    EXPECT_TRUE(peershares::take("10.0.1.1", b, 8, 8));
    peershares::give("10.0.1.1", a, 8);
    EXPECT_EQ(peershares::held("10.0.1.1", a), 0);
    EXPECT_EQ(peershares::held("10.0.1.1", b), 8);
    peershares::give("10.0.1.1", b, 8);
}

TEST(peershares, threadsNeverTakeMoreThanTheLimit)
{
    int c = peershares::newcounter();
    std::vector<std::thread> threads;
    std::atomic<int> taken{0};
    for (int t = 0; t < 8; t++)
        threads.emplace_back([&] {
            for (int i = 0; i < 1000; i++) {
                if (peershares::take("10.0.2.1", c, 1, 50)) {
                    taken++;
                    EXPECT_LE(peershares::held("10.0.2.1", c), 50);
                    peershares::give("10.0.2.1", c, 1);
                }
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_GT(taken.load(), 0);
    EXPECT_EQ(peershares::held("10.0.2.1", c), 0);
}
