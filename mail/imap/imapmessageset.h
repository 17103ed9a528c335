// IMAP message sets ("1,3:5,9:*"), parsed once per command: '*' stands for
// the largest number in use (sequence number or UID), a range a:b is the
// same as b:a, and every number is checked against 32 bits.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

class imapmessageset {
public:
    // 1 when the whole text is a set; 0 for junk, an empty element, 0 or a
    // number over 4294967295 (the set is then empty).
    int parse(const char* text, uint32_t star);
    // 1 when n lies in the set.
    int contains(uint32_t n) const;
    bool empty() const { return ranges.empty(); }

    // Sorted, merged ranges (low, high).
    std::vector<std::pair<uint32_t, uint32_t>> ranges;
};

// 1 when the number lies in the set, '*' taken as 4294967295; 0 otherwise
// (also for a set that does not parse).
int inmessageset(const char* set, uint32_t number);
