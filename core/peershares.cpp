/*
 * Keeps two sets of figures under one mutex: what each address holds of each counter, and the
 * process-wide sum per counter. A take checks both limits before it changes either figure, and a
 * give lowers both by the same amount, so each sum stays equal to what the addresses hold
 * together.
 */
#include "core/peershares.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace peershares {
namespace {

// The counters an address holds, only those above nothing: a handful at most.
using holding = std::vector<std::pair<int, int64_t>>;

struct table {
    std::mutex guard;
    std::unordered_map<std::string, holding> held;
    std::unordered_map<int, int64_t> totals;
};

table& thetable()
{
    // Never destroyed: detached threads may still count at exit.
    static table* t = new table;
    return *t;
}

std::atomic<int> nextcounter{firstfree};

// The pointer leads into the vector, so it holds only until an entry is added or erased, and only
// under the guard.
int64_t* find(holding& h, int counter)
{
    for (auto& [c, amount] : h)
        if (c == counter)
            return &amount;
    return nullptr;
}

} // namespace

int newcounter()
{
    // Relaxed order is enough: callers need distinct numbers, not an order with other memory.
    return nextcounter.fetch_add(1, std::memory_order_relaxed);
}

bool take(const std::string& address, int counter, int64_t amount, int64_t limit, int64_t processlimit)
{
    table& t = thetable();
    std::lock_guard<std::mutex> hold(t.guard);
    int64_t& total = t.totals[counter];
    if (processlimit > 0 && total + amount > processlimit)
        return false;
    holding& h = t.held[address];
    int64_t* have = find(h, counter);
    if ((have ? *have : 0) + amount > limit) {
        // The lookup by [] may have just made this entry; an address refused its first take must
        // not leave an empty one behind.
        if (h.empty())
            t.held.erase(address);
        return false;
    }
    if (have)
        *have += amount;
    else
        h.emplace_back(counter, amount);
    total += amount;
    return true;
}

void give(const std::string& address, int counter, int64_t amount)
{
    if (amount <= 0)
        return;
    table& t = thetable();
    std::lock_guard<std::mutex> hold(t.guard);
    auto entry = t.held.find(address);
    if (entry == t.held.end())
        return;
    holding& h = entry->second;
    int64_t* have = find(h, counter);
    if (!have)
        return;
    // With 5 held and 8 given back, both figures drop by 5, so other addresses' shares stay
    // counted.
    int64_t given = std::min(*have, amount);
    *have -= given;
    t.totals[counter] -= given;
    if (*have == 0) {
        std::erase_if(h, [counter](const auto& p) { return p.first == counter; });
        if (h.empty())
            t.held.erase(entry);
    }
}

int64_t held(const std::string& address, int counter)
{
    table& t = thetable();
    std::lock_guard<std::mutex> hold(t.guard);
    auto entry = t.held.find(address);
    if (entry == t.held.end())
        return 0;
    int64_t* have = find(entry->second, counter);
    return have ? *have : 0;
}

int64_t total(int counter)
{
    table& t = thetable();
    std::lock_guard<std::mutex> hold(t.guard);
    auto found = t.totals.find(counter);
    return found == t.totals.end() ? 0 : found->second;
}

} // namespace peershares
