// Byte ranges of a Range header (RFC 9110 14.1.2) against a file's size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

struct byterange {
    uint64_t first;
    uint64_t last;    // inclusive
};

enum {
    rangeswhole = 0,          // no usable Range: serve the whole file (200)
    rangespartial = 1,        // serve `out` (206)
    rangesunsatisfiable = 2,  // no range touches the file (416)
};

// `spec` is the text after "bytes=": elements "first-last", "first-" and
// "-suffix" separated by commas. A malformed element (other bytes, a number
// too large, last before first), an empty list, more than `maxranges`
// elements or an empty file give rangeswhole; ranges that start at or past
// the end are dropped and a last byte past the end is clamped. Overlapping
// and adjacent ranges are joined (RFC 9110 14.2), so `out` is in order and
// never asks for a byte twice.
int parsebyterange(std::string_view spec, uint64_t size, std::vector<byterange>& out, size_t maxranges);

// An If-None-Match list ("*" or entity tags separated by commas) holds
// `tag` by the weak comparison of RFC 9110 8.8.3.2 (a "W/" prefix on either
// side is ignored).
bool etaglistmatches(std::string_view list, std::string_view tag);
