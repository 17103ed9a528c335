/*
 * Keeps looked-up host names in one table for the whole process, with the public functions taking
 * lock 7 around their use of it. The caller supplies the time, and expired records leave when find
 * meets them or when store needs room.
 */
#include "core/dnsnamecache.h"

#include "core/lists.h"
#include "core/locks.h"
#include "core/skiplist.h"

namespace {

struct namerecord {
    refstring name;
    uint32_t stored = 0;
};

skiplist<namerecord>& nametable()
{
    static skiplist<namerecord> table(0);
    return table;
}

constexpr int namelock = 7;

bool expired(const namerecord& r, uint32_t now)
{
    // The subtraction is signed, so a record stamped later than `now`, as after the clock was set
    // back, has a negative age and counts as expired. At exactly 3600 seconds a record is expired
    // too.
    int64_t age = static_cast<int64_t>(now) - static_cast<int64_t>(r.stored);
    return age < 0 || age >= static_cast<int64_t>(dnsnamecache::ttl);
}

} // namespace

int dnsnamecache::find(const refstring& address, refstring& name, uint32_t now)
{
    lockguard hold(namelock);
    namerecord r;
    if (!nametable().find(address, r))
        return 0;
    if (expired(r, now)) {
        nametable().remove(address);
        return 0;
    }
    name = r.name;
    return 1;
}

void dnsnamecache::store(const refstring& address, const refstring& name, uint32_t now)
{
    refstring lowername(name.c_str(), name.length());
    lowername.lower();
    lockguard hold(namelock);
    if (nametable().count() >= maxentries) {
        // The expired keys are gathered first and removed after the visit, so the table does not
        // change while it is being walked.
        stringlist doomed;
        nametable().visit([&](const refstring& k, const namerecord& r) {
            if (expired(r, now))
                doomed.pushback(k);
        });
        refstring k;
        while (doomed.popfront(k))
            nametable().remove(k);
        // Still full of live names: start over rather than grow without bound.
        if (nametable().count() >= maxentries)
            nametable().clear();
    }
    nametable().insert(address, namerecord{lowername, now});
}

void dnsnamecache::clear()
{
    lockguard hold(namelock);
    nametable().clear();
}

uint32_t dnsnamecache::count()
{
    lockguard hold(namelock);
    return nametable().count();
}
