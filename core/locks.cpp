#include "core/locks.h"

#include <mutex>

namespace {

std::recursive_mutex& lockat(int n)
{
    // Built on first use, before any thread can race for it (a function-local
    // static is initialised once even under concurrency).
    static std::recursive_mutex table[32];
    return table[n & 31];
}

// Per-thread hold counts, so that leavealllocks releases exactly what this
// thread took. Thread priority changes have no counterpart here.
thread_local int holds[32];

} // namespace

void enterlock(int n)
{
    lockat(n).lock();
    holds[n & 31]++;
}

void leavelock(int n)
{
    int i = n & 31;
    if (holds[i] <= 0)
        return; // releasing a lock this thread does not hold would be undefined
    holds[i]--;
    lockat(i).unlock();
}

void leavealllocks()
{
    for (int i = 0; i < 32; i++)
        while (holds[i] > 0) {
            holds[i]--;
            lockat(i).unlock();
        }
}

int lockdepth(int n)
{
    return holds[n & 31];
}
