/*
 * Keeps values by key with their owner, store time and lifetime, and counts their bytes in
 * totalbytes. Keys and owners are lowered before the lock is taken; the tables are then used with
 * the lock held. A clear by owner also sets a mark and raises a count in two further tables, which
 * can be asked without touching the cache. A lookup skips expired entries but leaves them, bytes
 * still counted, until a purge, a clear or an add of the same key.
 */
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

skiplist<uint32_t>& generationtable()
{
    static skiplist<uint32_t> table(0);
    return table;
}

// Bytes of the values in the cache; under the cache lock.
uint64_t totalbytes = 0;

refstring lowered(const refstring& s)
{
    refstring copy(s.c_str(), s.length());
    copy.lower();
    return copy;
}

// Age as a signed difference: a clock set back must not keep entries for ever.
bool expired(const cacherecord& r, uint32_t now)
{
    // An entry is still good at exactly its lifetime: stored at 1000 for 60 seconds, it is served
    // at 1060 and expired at 1061.
    return static_cast<int64_t>(now) - static_cast<int64_t>(r.stored) > static_cast<int64_t>(r.lifetime);
}

// Removes one entry and its bytes; under the cache lock.
void removeentry(const refstring& key)
{
    cacherecord r;
    // The record is fetched before it is removed because totalbytes must lose the length of its
    // value; an absent key changes nothing.
    if (cachetable().find(key, r) && cachetable().remove(key))
        totalbytes -= r.value.length();
}

void purgelocked(uint32_t now)
{
    // Keys are gathered first and removed after the visit, so the table does not change while it
    // is walked.
    stringlist doomed;
    cachetable().visit([&](const refstring& k, const cacherecord& r) {
        if (expired(r, now))
            doomed.pushback(k);
    });
    refstring k;
    while (doomed.popfront(k))
        removeentry(k);
}

constexpr int cachelock = 2;

} // namespace

void resultcacheadd(const refstring& key, const refstring& owner, const refstring& value, uint32_t lifetime,
                    uint32_t now)
{
    if (value.length() > resultcachemaxvalue)
        return;
    cacherecord r{value, lowered(owner), now, lifetime};
    refstring k = lowered(key);
    lockguard hold(cachelock);
    // The old entry goes first so that its bytes do not count against the new one. When the new
    // value then does not fit, the key is left without an entry, not with an outdated value.
    removeentry(k);
    // Only expired entries make room; live ones are not pushed out for a new value.
    if (totalbytes + value.length() > resultcachemaxtotal)
        purgelocked(now);
    if (totalbytes + value.length() > resultcachemaxtotal)
        return;
    if (cachetable().insert(k, r))
        totalbytes += value.length();
}

int resultcacheget(const refstring& key, refstring& value, uint32_t now)
{
    refstring k = lowered(key);
    lockguard hold(cachelock);
    cacherecord r;
    if (!cachetable().find(k, r) || expired(r, now))
        return 0;
    value = r.value;
    return 1;
}

void resultcacheclear(const refstring& owner)
{
    refstring o = lowered(owner);
    lockguard hold(cachelock);
    changedtable().insert(o, 1);
    uint32_t generation = 0;
    generationtable().find(o, generation);
    generationtable().insert(o, generation + 1);
    stringlist doomed;
    cachetable().visit([&](const refstring& k, const cacherecord& r) {
        if (r.owner == o || (r.owner.isempty() && o.isempty()))
            doomed.pushback(k);
    });
    refstring k;
    while (doomed.popfront(k))
        removeentry(k);
}

void resultcachepurge(uint32_t now)
{
    lockguard hold(cachelock);
    purgelocked(now);
}

int resultcachetakechanged(const refstring& owner)
{
    refstring o = lowered(owner);
    lockguard hold(cachelock);
    return changedtable().remove(o) ? 1 : 0;
}

uint32_t resultcachegeneration(const refstring& owner)
{
    refstring o = lowered(owner);
    lockguard hold(cachelock);
    uint32_t generation = 0;
    generationtable().find(o, generation);
    return generation;
}

uint32_t resultcachecount()
{
    lockguard hold(cachelock);
    return cachetable().count();
}

uint64_t resultcachebytes()
{
    lockguard hold(cachelock);
    return totalbytes;
}

void resultcacheempty()
{
    lockguard hold(cachelock);
    cachetable().clear();
    changedtable().clear();
    generationtable().clear();
    // The count must go to 0 with the table, or later adds would be refused for bytes no longer
    // held.
    totalbytes = 0;
}
