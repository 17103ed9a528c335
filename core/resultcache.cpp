#include "core/resultcache.h"

#include "core/lists.h"
#include "core/locks.h"
#include "core/skiplist.h"

namespace {

struct cacherecord {
    refstring value;
    refstring owner;
    uint32_t stored = 0;
    uint32_t lifetime = 0;
};

skiplist<cacherecord>& cachetable()
{
    static skiplist<cacherecord> table(0);
    return table;
}

skiplist<char>& changedtable()
{
    static skiplist<char> table(0);
    return table;
}

refstring lowered(const refstring& s)
{
    refstring copy(s.c_str(), s.length());
    copy.lower();
    return copy;
}

constexpr int cachelock = 2;

} // namespace

void resultcacheadd(const refstring& key, const refstring& owner, const refstring& value, uint32_t lifetime,
                    uint32_t now)
{
    cacherecord r{value, lowered(owner), now, lifetime};
    refstring k = lowered(key);
    lockguard hold(cachelock);
    cachetable().insert(k, r);
}

int resultcacheget(const refstring& key, refstring& value)
{
    refstring k = lowered(key);
    lockguard hold(cachelock);
    cacherecord r;
    if (!cachetable().find(k, r))
        return 0;
    value = r.value;
    return 1;
}

void resultcacheclear(const refstring& owner)
{
    refstring o = lowered(owner);
    lockguard hold(cachelock);
    changedtable().insert(o, 1);
    stringlist doomed;
    cachetable().visit([&](const refstring& k, const cacherecord& r) {
        if (r.owner == o || (r.owner.isempty() && o.isempty()))
            doomed.pushback(k);
    });
    refstring k;
    while (doomed.popfront(k))
        cachetable().remove(k);
}

void resultcachepurge(uint32_t now)
{
    lockguard hold(cachelock);
    stringlist doomed;
    cachetable().visit([&](const refstring& k, const cacherecord& r) {
        // Age as a signed difference: a clock set back must not keep entries for ever.
        if (static_cast<int64_t>(now) - static_cast<int64_t>(r.stored) > static_cast<int64_t>(r.lifetime))
            doomed.pushback(k);
    });
    refstring k;
    while (doomed.popfront(k))
        cachetable().remove(k);
}

int resultcachetakechanged(const refstring& owner)
{
    refstring o = lowered(owner);
    lockguard hold(cachelock);
    return changedtable().remove(o) ? 1 : 0;
}

uint32_t resultcachecount()
{
    lockguard hold(cachelock);
    return cachetable().count();
}

void resultcacheempty()
{
    lockguard hold(cachelock);
    cachetable().clear();
    changedtable().clear();
}
