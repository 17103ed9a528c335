// Milliseconds of the monotonic clock: deadlines and idle times that a
// change of the wall clock must not move.
#pragma once

#include <chrono>
#include <cstdint>

inline int64_t monotonicms()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}
