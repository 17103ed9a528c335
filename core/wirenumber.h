// Numbers that arrive from a peer: decimal digits only, overflow checked
// before it happens, the result untouched on failure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

// Reads the `length` bytes at `text` as a decimal number of 1 to `maxdigits`
// digits (0: any count) that is at most `max`. 1 with the value in `out`;
// 0 (out untouched) for an empty text, a byte that is not a digit, too many
// digits or a value above max.
int readdecimal(const char* text, size_t length, uint64_t max, unsigned maxdigits, uint64_t& out);

// The whole text as a decimal number that fits in 64 bits.
inline int parsedecimal(std::string_view text, uint64_t& out)
{
    return readdecimal(text.data(), text.size(), UINT64_MAX, 0, out);
}

// The `length` bytes at `text` as a decimal number of at most `maximum`.
inline bool parsedecimal(const char* text, size_t length, uint64_t& out, uint64_t maximum = UINT64_MAX)
{
    return readdecimal(text, length, maximum, 0, out) == 1;
}
