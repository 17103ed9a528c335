// The one parser of numbers that come from the wire (Content-Length, byte
// ranges, sizes): the whole text must be decimal digits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

// 1 and `out` set when `text` is one or more decimal digits
// whose value fits in 64 bits; 0 and `out` untouched for an empty text, any
// other byte, or an overflow.
int parsedecimal(std::string_view text, uint64_t& out);
