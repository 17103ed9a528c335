// The one parser of numbers that come from the wire (REST offsets, TFTP
// option values, ...): the whole text must be decimal digits.
#pragma once

#include <cstddef>
#include <cstdint>

// True and `out` set when text[0..length) is one or more decimal digits whose
// value is at most `maximum`; false and `out` untouched otherwise (empty
// text, a sign, blanks, any other byte, overflow).
bool parsedecimal(const char* text, size_t length, uint64_t& out, uint64_t maximum = UINT64_MAX);
