/*
 * Builds the number digit by digit, testing for overflow before each multiplication.
 */
#include "core/decimal.h"

int parsedecimal(std::string_view text, uint64_t& out)
{
    if (text.empty())
        return 0;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return 0;
        unsigned digit = static_cast<unsigned>(c - '0');
        // Dividing keeps the test itself from overflowing: for digit 5 the largest value that
        // passes is 1844674407370955161, which yields exactly UINT64_MAX.
        if (value > (UINT64_MAX - digit) / 10)
            return 0;
        value = value * 10 + digit;
    }
    out = value;
    return 1;
}
