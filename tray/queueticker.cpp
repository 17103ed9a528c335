/*
 * Runs upkeep and the queue slots one after another on a single thread, so a slow runner delays
 * those behind it. What they throw is logged and the loop goes on. A stop is only a flag, tested
 * between steps.
 */
#include "tray/queueticker.h"

#include <ctime>
#include <ostream>

#include "core/locks.h"
#include "core/memorytrim.h"
#include "core/servicelog.h"

queueticker::~queueticker()
{
    // The thread uses the slots and flags, so it must end before they are destroyed; the base
    // destructor would be too late.
    stop();
    join();
}

void queueticker::stop()
{
    stopflag = 1;
}

void queueticker::sleepsecond()
{
    if (pause) {
        pause();
        return;
    }
    // In short steps, so that a stop is seen at once.
    for (int i = 0; i < 10 && !stopflag.load(); ++i)
        sleepmilliseconds(100);
}

uint32_t queueticker::run()
{
    auto now = [this]() -> uint32_t { return clock ? clock() : static_cast<uint32_t>(std::time(nullptr)); };
    uint32_t last = now();
    auto tend = [this] {
        if (!upkeep)
            return;
        try {
            upkeep();
        } catch (...) {
            errlog() << "Exception handled, upkeep\n";
            leavealllocks();
        }
    };
    tend();
    while (!stopflag.load()) {
        uint32_t t = now();
        memorytrimtick(t);
        // Unsigned: from last = 100, t = 115 waits and 116 starts a pass; a clock set back to 99
        // wraps and starts one at once.
        if (t - last > 15) {
            passes.fetch_add(1);
            tend();
            for (int i = 0; i < runners && !stopflag.load(); ++i) {
                if (slot[i]) {
                    try {
                        slot[i]();
                    } catch (...) {
                        errlog() << "Exception handled, queue run\n";
                        leavealllocks();
                    }
                }
                sleepsecond();
            }
            // The pass's start, not its end: after one longer than 15 seconds the next follows
            // directly.
            last = t;
        } else {
            sleepsecond();
        }
    }
    return 0;
}
