#include "core/memorytrim.h"

#include <atomic>
#include <malloc.h>

namespace {

std::atomic<int> highest{0};
std::atomic<int> live{0};
std::atomic<unsigned> trims{0};
std::atomic<uint32_t> lasttrim{0};
std::atomic<int> trimmed{0}; // a trim ran: lasttrim means something
std::atomic<int> asked{0};   // memorytrimsoon since the last tick
// Fewer sessions than this leave too little behind to be worth a trim.
constexpr int slack = 32;
constexpr uint32_t mininterval = 10;

} // namespace

void sessioncountchanged(int count)
{
    live.store(count, std::memory_order_relaxed);
    int seen = highest.load();
    while (count > seen && !highest.compare_exchange_weak(seen, count)) {
    }
}

void memorytrimsoon()
{
    asked.store(1);
}

int memorytrimtick(uint32_t now)
{
    if (asked.exchange(0)) {
        lasttrim.store(now);
        trimmed.store(1);
        malloc_trim(0);
        trims.fetch_add(1);
        return 1;
    }
    int count = live.load(std::memory_order_relaxed);
    int seen = highest.load();
    if (seen < 2 * count + slack)
        return 0;
    if (trimmed.load() && now - lasttrim.load() < mininterval)
        return 0;
    // The mark starts again from here: the next trim needs a new fall.
    if (!highest.compare_exchange_strong(seen, count))
        return 0;
    lasttrim.store(now);
    trimmed.store(1);
    malloc_trim(0);
    trims.fetch_add(1);
    return 1;
}

unsigned memorytrims()
{
    return trims.load();
}
