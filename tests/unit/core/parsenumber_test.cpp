/*
 * Checks that parsedecimal accepts only a nonempty run of digits whose value is within the
 * caller's maximum, and that a refused text leaves the output as it was.
 */
#include <cstring>

#include <gtest/gtest.h>

#include "core/wirenumber.h"

namespace {

TEST(parsenumber, wholedecimaltextwithinthemaximum)
{
    struct {
        const char* text;
        uint64_t maximum;
        bool ok;
        // Compared only when ok is true.
        uint64_t value;
    } rows[] = {
        {"0", UINT64_MAX, true, 0},
        {"1234", UINT64_MAX, true, 1234},
        {"18446744073709551615", UINT64_MAX, true, UINT64_MAX},
        {"18446744073709551616", UINT64_MAX, false, 0},
        {"99999999999999999999999", UINT64_MAX, false, 0},
        {"65535", 65535, true, 65535},
        {"65536", 65535, false, 0},
        {"7", 5, false, 0},
        {"", UINT64_MAX, false, 0},
        {"-1", UINT64_MAX, false, 0},
        {"+1", UINT64_MAX, false, 0},
        {" 1", UINT64_MAX, false, 0},
        {"1 ", UINT64_MAX, false, 0},
        {"12a", UINT64_MAX, false, 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.text);
        // No row expects 42, so a refusal that wrote 0 or a partial value to the output would show
        // up.
        uint64_t out = 42;
        EXPECT_EQ(parsedecimal(r.text, std::strlen(r.text), out, r.maximum), r.ok);
        EXPECT_EQ(out, r.ok ? r.value : 42u);
    }
}

} // namespace
