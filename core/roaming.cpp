/*
 * Remembers one time for each address in a single table, where each call takes the lock for its
 * whole run and a sweep drops what is too old.
 */
#include "core/roaming.h"

#include "core/lists.h"
#include "core/locks.h"
#include "core/skiplist.h"

namespace {

skiplist<uint32_t>& roamingtable()
{
    static skiplist<uint32_t> table(0);
    return table;
}

constexpr int roaminglock = 3;

} // namespace

void roamingadd(const refstring& address, uint32_t when)
{
    lockguard hold(roaminglock);
    roamingtable().insert(address, when);
}

int roamingfind(const refstring& address, uint32_t& when)
{
    lockguard hold(roaminglock);
    return roamingtable().find(address, when);
}

void roamingsweep(uint32_t now, uint32_t maxage)
{
    lockguard hold(roaminglock);
    stringlist doomed;
    roamingtable().visit([&](const refstring& k, uint32_t t) {
        // With now 1000 and maxage 300 a time of 700 stays and 699 goes; a time later than now
        // gives a negative age and stays.
        if (static_cast<int64_t>(now) - static_cast<int64_t>(t) > static_cast<int64_t>(maxage))
            doomed.pushback(k);
    });
    refstring k;
    while (doomed.popfront(k))
        roamingtable().remove(k);
}

uint32_t roamingcount()
{
    lockguard hold(roaminglock);
    return roamingtable().count();
}

void roamingempty()
{
    lockguard hold(roaminglock);
    roamingtable().clear();
}
