/*
 * Turns the text of a message set into sorted, merged ranges and answers membership by binary
 * search. parse must run before contains: it collects ranges through readelement, then sorts and
 * merges them, and drops them all at the first bad element. contains relies on that order and on
 * ranges that do not overlap.
 */
#include "mail/imap/imapmessageset.h"

#include <algorithm>

namespace {

// One number or '*' at p; false for anything else, 0 or overflow.
bool readelement(const char*& p, uint32_t star, uint32_t& value)
{
    if (*p == '*') {
        ++p;
        value = star;
        return true;
    }
    if (*p < '0' || *p > '9')
        return false;
    uint64_t n = 0;
    while (*p >= '0' && *p <= '9') {
        // n is at most 4294967295 before this step, so the 64-bit product cannot wrap before the
        // check.
        n = n * 10 + static_cast<uint64_t>(*p++ - '0');
        if (n > 0xFFFFFFFFull)
            return false;
    }
    if (n == 0)
        return false;
    value = static_cast<uint32_t>(n);
    return true;
}

} // namespace

int imapmessageset::parse(const char* text, uint32_t star)
{
    ranges.clear();
    const char* p = text ? text : "";
    for (;;) {
        uint32_t a = 0, b = 0;
        if (!readelement(p, star, a)) {
            ranges.clear();
            return 0;
        }
        b = a;
        if (*p == ':') {
            ++p;
            if (!readelement(p, star, b)) {
                ranges.clear();
                return 0;
            }
        }
        ranges.emplace_back(std::min(a, b), std::max(a, b));
        if (*p == ',') {
            ++p;
            continue;
        }
        if (*p) {
            ranges.clear();
            return 0;
        }
        break;
    }
    std::sort(ranges.begin(), ranges.end());
    std::vector<std::pair<uint32_t, uint32_t>> merged;
    for (const auto& r : ranges) {
        // Touching ranges join too: 1:3,4 gives 1:4. The 64-bit sum keeps an end of 4294967295
        // from wrapping to 0.
        if (!merged.empty() && static_cast<uint64_t>(r.first) <= static_cast<uint64_t>(merged.back().second) + 1)
            merged.back().second = std::max(merged.back().second, r.second);
        else
            merged.push_back(r);
    }
    ranges.swap(merged);
    return 1;
}

int imapmessageset::contains(uint32_t n) const
{
    // This finds the first range starting above n, so the one before it is the sole candidate: for
    // 4 in 1:3,5:9 that is 1:3, which ends too early.
    auto it = std::upper_bound(ranges.begin(), ranges.end(), std::make_pair(n, UINT32_MAX));
    if (it == ranges.begin())
        return 0;
    --it;
    return n >= it->first && n <= it->second ? 1 : 0;
}

int inmessageset(const char* set, uint32_t number)
{
    imapmessageset s;
    return s.parse(set, 0xFFFFFFFFu) && s.contains(number) ? 1 : 0;
}
