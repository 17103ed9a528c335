// The retry schedule of queue lines: 63 rows indexed by the attempt count.
#pragma once

#include <cstdint>

struct retryrow {
    uint32_t seconds;   // after the first attempt, when the attempt with this count is due
    int warn;           // a failure at this count sends a "delivery delayed" report
    int final;          // the attempt with this count is the last
};

constexpr unsigned retryrows = 63;

// The row of an attempt count; counts past the table give the last row.
const retryrow& retryrowof(uint32_t attempts);
