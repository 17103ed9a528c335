/*
 * Accumulates digits left to right and stores the result only once all have passed.
 */
#include "core/wirenumber.h"

int readdecimal(const char* text, size_t length, uint64_t max, unsigned maxdigits, uint64_t& out)
{
    if (!text || length == 0 || (maxdigits != 0 && length > maxdigits))
        return 0;
    uint64_t n = 0;
    for (size_t i = 0; i < length; ++i) {
        char c = text[i];
        if (c < '0' || c > '9')
            return 0;
        unsigned digit = static_cast<unsigned>(c - '0');
        // With max 255, "256" stops here: 25 > (255 - 6) / 10 = 24. Testing digit first keeps max
        // - digit from wrapping.
        if (digit > max || n > (max - digit) / 10)
            return 0;
        n = n * 10 + digit;
    }
    out = n;
    return 1;
}
