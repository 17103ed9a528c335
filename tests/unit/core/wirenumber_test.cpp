/*
 * Runs readdecimal over a table of texts and limits. It must accept only a text made entirely of
 * digits that stays within the largest value and the digit count, and must leave the output
 * untouched otherwise.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "core/wirenumber.h"

namespace {

TEST(wirenumber, readsonlywholeboundednumbers)
{
    struct row {
        const char* text;
        uint64_t max;
        // Zero sets no limit on digits: the 20 digits of UINT64_MAX pass with it.
        unsigned maxdigits;
        int ok;
        uint64_t value;
    } rows[] = {
        {"0", 10, 0, 1, 0},
        {"42", 100, 0, 1, 42},
        {"4294967295", 0xFFFFFFFFu, 10, 1, 0xFFFFFFFFu},
        {"4294967296", 0xFFFFFFFFu, 10, 0, 0},
        {"00000000001", 0xFFFFFFFFu, 10, 0, 0},   // eleven digits
        {"18446744073709551615", UINT64_MAX, 0, 1, UINT64_MAX},
        {"18446744073709551616", UINT64_MAX, 0, 0, 0},
        {"7", 5, 0, 0, 0},                         // a digit above a small maximum
        {"", 10, 0, 0, 0},
        {"1 ", 10, 0, 0, 0},
        {"-1", 10, 0, 0, 0},
        {"+1", 10, 0, 0, 0},
        {"1a", 100, 0, 0, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.text);
        uint64_t out = 12345;
        EXPECT_EQ(readdecimal(r.text, std::strlen(r.text), r.max, r.maxdigits, out), r.ok);
        EXPECT_EQ(out, r.ok ? r.value : 12345u);
    }
}

} // namespace
