// Texts of the queue listing.
#pragma once

#include <cstdint>
#include <string>

// "N bytes" below 1,024, else "N Kb" (whole kilobytes, rounded down).
std::string queuesizetext(uint64_t bytes);
// Whole days, a blank, then hours and minutes as two digits each: "1 01:01".
std::string queueelapsedtext(uint32_t seconds);
