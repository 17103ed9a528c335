#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <vector>

#include "store/storeinternal.h"

namespace {

// Every index is worked on exactly once, however the count splits.
TEST(parallelwork, EachIndexOnce)
{
    for (size_t count : {0u, 1u, 4095u, 4096u, 8191u, 10001u, 40000u}) {
        SCOPED_TRACE(count);
        std::vector<std::atomic<int>> seen(count);
        storeinternal::inparallel(count, [&](size_t from, size_t to) {
            for (size_t i = from; i < to; i++)
                seen[i]++;
        });
        for (size_t i = 0; i < count; i++)
            ASSERT_EQ(seen[i].load(), 1) << i;
    }
}

// A helper that throws leaves its share undone and is still joined; the
// caller's own share throws to the caller after every helper is joined.
TEST(parallelwork, ThrowingWorkIsContained)
{
    std::atomic<size_t> done{0};
    storeinternal::inparallel(20000, [&](size_t from, size_t to) {
        if (from != 0)
            throw std::runtime_error("helper");
        done += to - from;
    });
    EXPECT_GT(done.load(), 0u);
    std::atomic<int> helpers{0};
    EXPECT_THROW(storeinternal::inparallel(20000,
                                           [&](size_t from, size_t) {
                                               if (from == 0)
                                                   throw std::runtime_error("caller");
                                               helpers++;
                                           }),
                 std::runtime_error);
    EXPECT_GT(helpers.load(), 0);
}

} // namespace
