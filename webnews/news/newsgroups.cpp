/*
 * Keeps the newsgroup table and the subscribed names in memory, moves the table to and from its
 * text file, and lets threads wait for each other. Records are keyed by lower-case name, so
 * callers lower a name before a look-up. File access goes between lockgrouplist and
 * unlockgrouplist, a flag held without holding a mutex. The waits share one condition variable,
 * and each checks its own state again after a notify.
 */
#include "webnews/news/newsgroups.h"

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "core/configbase.h"
#include "core/skiplist.h"
#include "core/wildcard.h"
#include "platform/durablefile.h"
#include "platform/nativepath.h"

namespace {

std::mutex tableguard;
skiplist<newsgroupinfo>& table()
{
    static skiplist<newsgroupinfo> t(0);
    return t;
}

std::mutex subscribedguard;
skiplist<refstring>& subscribed()
{
    static skiplist<refstring> s(0);
    return s;
}

// One mutex and condition for the busy flag, the wake flag and the stops:
// every sleeper of the news server waits on it.
std::mutex flagguard;
std::condition_variable flagchange;
int busy = 0;
int wake = 0;
// Counts the calls of wakenewssleepers. A sleeper compares it with the value it saw on entry, so a
// call ends the sleeps already begun and no later one, with no flag to reset.
uint64_t sleepersgeneration = 0;

refstring lowered(const refstring& s)
{
    refstring l = s;
    l.lower();
    return l;
}

} // namespace

// componentstart is true while the current component has no character yet, which refuses empty
// components: ".a" and "a..b" fail at a dot, "a." at the final return. A valid name therefore
// gives no empty or ".." directory level in newsgroupfolder.
bool validnewsgroupname(const char* name)
{
    size_t n = std::strlen(name);
    if (n == 0 || n > newsgroupnamemax)
        return false;
    bool componentstart = true;
    for (size_t i = 0; i < n; ++i) {
        // isalnum is undefined for negative values, which a plain char above 127 can be.
        unsigned char c = static_cast<unsigned char>(name[i]);
        if (c == '.') {
            if (componentstart)
                return false;
            componentstart = true;
            continue;
        }
        if (!(std::isalnum(c) || c == '+' || c == '-' || c == '_'))
            return false;
        componentstart = false;
    }
    return !componentstart;
}

refstring newsgroupfolder(const refstring& name)
{
    return refstring("#news/") + lowered(name).replacechar('.', '/');
}

int newsgroupallowed(configbase& config, const refstring& name)
{
    stringlist patterns;
    config.listnewsgroups(patterns);
    if (patterns.empty())
        return 1;
    refstring p;
    while (patterns.popfront(p))
        if (wildcardmatchnocase(name.c_str(), p.c_str()))
            return 1;
    return 0;
}

// On a host two hours ahead of UTC, t = 7200 is 02:00 UTC; read as 02:00 local time it gives 0.
uint32_t newscreationtime(time_t t)
{
    struct tm u;
    gmtime_r(&t, &u);
    // Lets mktime decide whether daylight saving time applies on that date, as gmtime_r reports
    // none.
    u.tm_isdst = -1;
    return static_cast<uint32_t>(mktime(&u));
}

int newsgrouptable::find(const refstring& name, newsgroupinfo& out)
{
    std::lock_guard<std::mutex> g(tableguard);
    return table().find(name, out);
}

void newsgrouptable::insert(const refstring& name, const newsgroupinfo& info)
{
    std::lock_guard<std::mutex> g(tableguard);
    table().insert(name, info);
}

void newsgrouptable::keys(stringlist& out)
{
    std::lock_guard<std::mutex> g(tableguard);
    table().keys(out);
}

void newsgrouptable::clear()
{
    std::lock_guard<std::mutex> g(tableguard);
    table().clear();
}

void newsgrouptable::setsubscribed(stringlist& names)
{
    std::lock_guard<std::mutex> g(subscribedguard);
    // Cleared and refilled under one hold of the mutex, so subscribedkeys never sees a half-filled
    // set. The caller's list is drained on the way.
    subscribed().clear();
    refstring n;
    while (names.popfront(n)) {
        n.lower();
        if (validnewsgroupname(n.c_str()))
            subscribed().insert(n, refstring(""));
    }
}

void newsgrouptable::subscribedkeys(stringlist& out)
{
    std::lock_guard<std::mutex> g(subscribedguard);
    subscribed().keys(out);
}

// Records are added to what the table already holds; nothing is cleared first. The busy flag is
// held for the whole read, and insert takes the table's mutex for each line.
uint32_t newsgrouptable::readfile(const refstring& path, int& exists)
{
    exists = 0;
    lockgrouplist();
    FILE* f = std::fopen(nativepath(path.c_str()).c_str(), "rb");
    uint32_t newest = 0;
    if (f) {
        exists = 1;
        char line[1024];
        while (std::fgets(line, sizeof line, f)) {
            char name[511] = "", flags[256] = "";
            unsigned long last = 0, next = 0, created = 0;
            // "comp.test 120 95 y 800" gives last 120 and next 95. A name alone is enough, the
            // other fields then stay zero or empty. The width of 510 is far above
            // newsgroupnamemax, so an overlong name is refused below, not cut to a valid one.
            if (std::sscanf(line, "%510s %lu %lu %255s %lu", name, &last, &next, flags, &created) < 1)
                continue;
            if (!validnewsgroupname(name))
                continue;
            newsgroupinfo info;
            info.next = static_cast<uint32_t>(next);
            info.last = static_cast<uint32_t>(last);
            info.created = static_cast<uint32_t>(created);
            info.flags = flags;
            info.name = name;
            insert(lowered(name), info);
            if (info.created > newest)
                newest = info.created;
        }
        std::fclose(f);
    }
    unlockgrouplist();
    return newest;
}

int newsgrouptable::savefile(const refstring& path)
{
    // The text is built first and the table's mutex dropped before the busy flag is waited for.
    // Holding both would deadlock with readfile, which has the flag and needs the mutex for its
    // inserts.
    std::string text;
    {
        std::lock_guard<std::mutex> g(tableguard);
        table().visit([&text](const refstring& key, const newsgroupinfo& info) {
            char numbers[96];
            std::snprintf(numbers, sizeof numbers, " %lu %lu ", static_cast<unsigned long>(info.last),
                          static_cast<unsigned long>(info.next));
            text += info.name.isempty() ? key.c_str() : info.name.c_str();
            text += numbers;
            // An empty field would make the next read take the creation time for the flags.
            text += info.flags.isempty() ? "y" : info.flags.c_str();
            std::snprintf(numbers, sizeof numbers, " %lu\n", static_cast<unsigned long>(info.created));
            text += numbers;
        });
    }
    lockgrouplist();
    bool ok = writefiledurably(nativepath(path.c_str()), text, 0644);
    unlockgrouplist();
    return ok ? 1 : 0;
}

// The flag has no owner: a second call by its holder waits forever, and another thread may free
// it.
int lockgrouplist()
{
    std::unique_lock<std::mutex> g(flagguard);
    flagchange.wait(g, [] { return busy == 0; });
    busy = 1;
    return 1;
}

int unlockgrouplist()
{
    {
        std::lock_guard<std::mutex> g(flagguard);
        busy = 0;
    }
    // Sleepers with different conditions share flagchange, so waking just one could pick a thread
    // that is not waiting for this flag.
    flagchange.notify_all();
    return 0;
}

int grouplistbusy()
{
    std::lock_guard<std::mutex> g(flagguard);
    return busy;
}

int waitgrouplistfree(int seconds, const std::atomic<int>& stop)
{
    std::unique_lock<std::mutex> g(flagguard);
    // A round lasts at most a second, so a stop set without a notify is still noticed.
    for (int i = 0; i < seconds && busy && !stop.load(); ++i)
        flagchange.wait_for(g, std::chrono::seconds(1));
    return busy ? 0 : 1;
}

void wakenewspull()
{
    {
        std::lock_guard<std::mutex> g(flagguard);
        wake = 1;
    }
    flagchange.notify_all();
}

// Reads and clears under one lock, so a wake set in between is not lost.
int takenewspullwake()
{
    std::lock_guard<std::mutex> g(flagguard);
    int was = wake;
    wake = 0;
    return was;
}

int sleepfornewspull(int seconds, const std::atomic<int>& stop)
{
    std::unique_lock<std::mutex> g(flagguard);
    uint64_t generation = sleepersgeneration;
    for (int i = 0; i < seconds && !wake && !stop.load() && generation == sleepersgeneration; ++i)
        flagchange.wait_for(g, std::chrono::seconds(1),
                            [&] { return wake || stop.load() || generation != sleepersgeneration; });
    // The flag is left set: until takenewspullwake clears it, the next sleep returns at once.
    return wake;
}

void wakenewssleepers()
{
    {
        std::lock_guard<std::mutex> g(flagguard);
        ++sleepersgeneration;
    }
    flagchange.notify_all();
}

void newssleep(int seconds, const std::atomic<int>& stop)
{
    std::unique_lock<std::mutex> g(flagguard);
    uint64_t generation = sleepersgeneration;
    // Unlike sleepfornewspull, this is one long wait: stop is looked at on entry, on a wake-up and
    // at the end, so whoever sets it calls wakenewssleepers to cut the sleep short.
    flagchange.wait_for(g, std::chrono::seconds(seconds),
                        [&] { return stop.load() || generation != sleepersgeneration; });
}
