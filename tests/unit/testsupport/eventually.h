// Polls a condition for a while: for state that other threads reach.
#pragma once

#include <chrono>
#include <thread>

namespace testsupport {

template <typename F> bool eventually(F condition, int milliseconds = 5000)
{
    for (int waited = 0; waited < milliseconds; waited += 20) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return condition();
}

} // namespace testsupport
