// Checks that need a second thread.
#pragma once

#include <atomic>
#include <thread>

#include "core/locks.h"

namespace testsupport {

// Whether another thread takes lock `n` and leaves it again; a lock left
// held makes it wait, and the test's time limit reports that.
inline bool anotherthreadtakes(int n)
{
    std::atomic<int> got{0};
    std::thread other([&] {
        enterlock(n);
        got = 1;
        leavelock(n);
    });
    other.join();
    return got.load() == 1;
}

} // namespace testsupport
