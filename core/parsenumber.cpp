/*
 * Builds the value in a local and stores it only once the last digit has passed.
 */
#include "core/parsenumber.h"

bool parsedecimal(const char* text, size_t length, uint64_t& out, uint64_t maximum)
{
    if (!text || length == 0)
        return false;
    uint64_t value = 0;
    for (size_t i = 0; i < length; i++) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < '0' || c > '9')
            return false;
        uint64_t digit = c - '0';
        // Keeps maximum - digit below from wrapping: with maximum 5, digit 7 stops here.
        if (digit > maximum)
            return false;
        // Checked before multiplying, so nothing wraps.
        if (value > (maximum - digit) / 10)
            return false;
        value = value * 10 + digit;
    }
    out = value;
    return true;
}
