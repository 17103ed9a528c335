// Hexadecimal dumps of raw bytes for the debug logs.
#pragma once

#include <cstddef>
#include <iosfwd>

// Lines of 16 bytes: the offset as 8 hexadecimal digits, four blanks, two
// hexadecimal digits and a blank per byte (a short last line padded), then
// the bytes as characters with '.' for those that are not printable.
void hexdumptolog(std::ostream& out, const char* buffer, size_t length);
