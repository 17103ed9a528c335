#include "core/memorytrim.h"

#include <atomic>
#include <malloc.h>

namespace {

std::atomic<int> highest{0};
std::atomic<unsigned> trims{0};
// Fewer sessions than this leave too little behind to be worth a trim.
constexpr int slack = 32;

} // namespace

void sessioncountchanged(int live)
{
    int seen = highest.load();
    while (live > seen && !highest.compare_exchange_weak(seen, live)) {
    }
    if (live > seen || seen < 2 * live + slack)
        return;
    // One thread trims for a fall; the others see the lowered mark.
    if (!highest.compare_exchange_strong(seen, live))
        return;
    malloc_trim(0);
    trims.fetch_add(1);
}

unsigned memorytrims()
{
    return trims.load();
}
