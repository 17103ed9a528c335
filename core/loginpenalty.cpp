#include "core/loginpenalty.h"

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <poll.h>
#include <ostream>
#include <string>
#include <thread>
#include <unordered_map>

#include "core/configfile.h"
#include "core/servicelog.h"
#include "core/session.h"

namespace loginpenalty {

namespace {

struct accountcount {
    uint64_t account = 0;  // hash of the lower-cased name
    uint32_t failures = 0;
};

// Attempts in flight an entry keeps apart (more replace the oldest).
constexpr size_t maxinflight = 16;
// What a clean address whose parallel checks are all running is told to
// wait: one of them is answered within moments.
constexpr uint32_t busyms = 50;
// Checks of a clean address admitted on their way to reserve at once.
constexpr uint32_t cleanadmitted = 2 * cleanparallel;

struct entry {
    uint32_t failures = 0;   // counted and not forgiven
    uint32_t inflight = 0;   // slots taken and not yet answered, in `until`
    std::array<uint64_t, maxinflight> until{};  // when each lapses unanswered
    uint64_t lastfailure = 0;
    uint64_t lastactive = 0; // last slot taken or failure
    uint64_t next = 0;       // the earliest start of the next check (penalised only)
    uint32_t onway = 0;      // admitted by admit, not yet at reserve
    uint64_t lastadmit = 0;
    uint32_t accounts = 0;
    std::array<accountcount, maxaccounts> byaccount{};
};

constexpr uint32_t defaultfirstms = 1000;
constexpr uint32_t defaultmaxms = 15000;
constexpr uint32_t defaultexpirems = 900000;

std::mutex tablelock;
std::condition_variable answeredcv; // an attempt was answered or given back
std::unordered_map<std::string, entry> table;
uint32_t firstms = defaultfirstms;
uint32_t maxms = defaultmaxms;
uint32_t expirems = defaultexpirems;
uint64_t (*clockhook)() = nullptr;

uint64_t nowms()
{
    if (clockhook)
        return clockhook();
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

// A password check follows its slot at once; an attempt still open this
// long after its slot was lost by its caller (a thread ended by an error).
constexpr uint64_t holdms = 3000;

uint64_t accounthash(const refstring& account)
{
    // FNV-1a over the lower-cased name: account names ignore case.
    uint64_t h = 1469598103934665603ull;
    for (const char* p = account.c_str(); *p; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c >= 'A' && c <= 'Z')
            c = static_cast<unsigned char>(c - 'A' + 'a');
        h = (h ^ c) * 1099511628211ull;
    }
    return h;
}

// Ends the attempt in flight that lapses first.
void answered(entry& e)
{
    if (e.inflight == 0)
        return;
    auto* first = std::min_element(e.until.begin(), e.until.begin() + e.inflight);
    *first = e.until[--e.inflight];
}

// firstms doubled for each step after the first, up to maxms; 0 for none.
uint64_t delayof(uint64_t steps)
{
    if (steps == 0)
        return 0;
    uint64_t delay = firstms;
    for (uint64_t i = 1; i < steps && delay < maxms; ++i)
        delay *= 2;
    return std::min<uint64_t>(delay, maxms);
}

// The start a penalised entry's next check is owed: its delay after the
// last failure. A slot given back or lapsed frees its place down to this.
void rebase(entry& e)
{
    e.next = e.failures ? std::min(e.next, e.lastfailure + delayof(e.failures)) : 0;
}

// Drops what has expired of an entry; true when nothing is left of it.
bool settle(entry& e, uint64_t now)
{
    if (e.failures && now - e.lastfailure >= expirems) {
        e.failures = 0;
        e.accounts = 0;
    }
    uint32_t kept = 0;
    for (uint32_t i = 0; i < e.inflight; i++)
        if (e.until[i] > now)
            e.until[kept++] = e.until[i];
    bool lapsed = kept < e.inflight;
    e.inflight = kept;
    if (lapsed || !e.failures)
        rebase(e);
    if (e.onway && now - e.lastadmit >= holdms)
        e.onway = 0;
    return e.failures == 0 && e.inflight == 0 && e.onway == 0;
}

// Milliseconds before a check of the entry may start (0: now).
uint64_t waitof(const entry& e, uint64_t now)
{
    if (e.failures)
        return e.next > now ? e.next - now : 0;
    return e.inflight < cleanparallel ? 0 : busyms;
}

// Makes room for one more address: settled entries first, then the least
// penalised, longest quiet one. Under tablelock.
void makeroom(uint64_t now)
{
    if (table.size() < maxentries)
        return;
    for (auto it = table.begin(); it != table.end();)
        it = settle(it->second, now) ? table.erase(it) : std::next(it);
    if (table.size() < maxentries)
        return;
    auto victim = std::min_element(table.begin(), table.end(), [](const auto& a, const auto& b) {
        if (a.second.failures != b.second.failures)
            return a.second.failures < b.second.failures;
        return a.second.lastactive < b.second.lastactive;
    });
    table.erase(victim);
}

// The live entry of a key, made when `make`; null when there is none.
entry* find(const std::string& key, uint64_t now, bool make)
{
    auto it = table.find(key);
    if (it != table.end() && settle(it->second, now) && !make) {
        table.erase(it);
        return nullptr;
    }
    if (it != table.end())
        return &it->second;
    if (!make)
        return nullptr;
    makeroom(now);
    return &table.emplace(key, entry{}).first->second;
}

} // namespace

std::string peerkey(const refstring& peer)
{
    const char* text = peer.c_str();
    unsigned char a[16];
    if (inet_pton(AF_INET6, text, a) != 1)
        return text;
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    char out[INET6_ADDRSTRLEN + 8];
    if (std::equal(mapped, mapped + 12, a)) {
        std::snprintf(out, sizeof out, "%u.%u.%u.%u", a[12], a[13], a[14], a[15]);
        return out;
    }
    std::fill(a + 8, a + 16, 0);
    if (!inet_ntop(AF_INET6, a, out, sizeof out))
        return text;
    return std::string(out) + "/64";
}

uint32_t reserve(const refstring& peer, bool admitted)
{
    std::string key = peerkey(peer);
    std::lock_guard<std::mutex> guard(tablelock);
    uint64_t now = nowms();
    entry* e = find(key, now, true);
    settle(*e, now);
    if (admitted && e->onway)
        --e->onway;
    if (uint64_t wait = waitof(*e, now))
        return static_cast<uint32_t>(std::min<uint64_t>(wait, UINT32_MAX));
    if (e->inflight < maxinflight)
        e->until[e->inflight++] = now + holdms;
    else
        *std::min_element(e->until.begin(), e->until.end()) = now + holdms;
    // This check may fail too: the next one keeps the spacing meanwhile.
    if (e->failures)
        e->next = now + delayof(e->failures);
    e->lastactive = now;
    return 0;
}

uint32_t delayfor(const refstring& peer)
{
    std::string key = peerkey(peer);
    std::lock_guard<std::mutex> guard(tablelock);
    uint64_t now = nowms();
    entry* e = find(key, now, false);
    if (!e || !e->failures)
        return 0;
    return static_cast<uint32_t>(waitof(*e, now));
}

uint32_t admit(const refstring& peer)
{
    std::string key = peerkey(peer);
    std::lock_guard<std::mutex> guard(tablelock);
    uint64_t now = nowms();
    entry* e = find(key, now, true);
    settle(*e, now);
    uint64_t wait = e->failures ? waitof(*e, now) : 0;
    // One check of a penalised address goes at a time: it takes the slot.
    if (!wait && e->onway >= (e->failures ? 1 : cleanadmitted))
        wait = busyms;
    if (wait)
        return static_cast<uint32_t>(std::min<uint64_t>(wait, UINT32_MAX));
    ++e->onway;
    e->lastadmit = e->lastactive = now;
    return 0;
}

void release(const refstring& peer)
{
    std::string key = peerkey(peer);
    {
        std::lock_guard<std::mutex> guard(tablelock);
        auto found = table.find(key);
        if (found == table.end())
            return;
        entry& e = found->second;
        answered(e);
        rebase(e);
        if (settle(e, nowms()))
            table.erase(found);
    }
    answeredcv.notify_all();
}

void waitforchange(uint32_t ms)
{
    std::unique_lock<std::mutex> hold(tablelock);
    answeredcv.wait_for(hold, std::chrono::milliseconds(ms));
}

uint32_t addfailure(const refstring& peer, const refstring& account)
{
    std::string key = peerkey(peer);
    uint64_t hash = accounthash(account);
    std::unique_lock<std::mutex> guard(tablelock);
    uint64_t now = nowms();
    entry* e = find(key, now, true);
    answered(*e);
    if (e->failures < UINT32_MAX)
        ++e->failures;
    e->lastfailure = e->lastactive = now;
    // The next check waits the grown delay from now (never more than maxms).
    e->next = std::max(e->next, now + delayof(e->failures));
    auto* begin = e->byaccount.begin();
    auto* end = begin + e->accounts;
    auto* it = std::find_if(begin, end, [hash](const accountcount& c) { return c.account == hash; });
    if (it == end && e->accounts < maxaccounts) {
        *it = accountcount{hash, 0};
        ++e->accounts;
    }
    if (it != begin + maxaccounts && it->failures < UINT32_MAX)
        ++it->failures;
    uint32_t failures = e->failures;
    guard.unlock();
    answeredcv.notify_all();
    return failures;
}

void addsuccess(const refstring& peer, const refstring& account)
{
    std::string key = peerkey(peer);
    uint64_t hash = accounthash(account);
    {
        std::lock_guard<std::mutex> guard(tablelock);
        uint64_t now = nowms();
        auto found = table.find(key);
        if (found == table.end())
            return;
        entry& e = found->second;
        answered(e);
        auto* begin = e.byaccount.begin();
        auto* end = begin + e.accounts;
        auto* it = std::find_if(begin, end, [hash](const accountcount& c) { return c.account == hash; });
        if (it != end) {
            e.failures -= std::min(e.failures, it->failures);
            std::copy(it + 1, end, it);
            --e.accounts;
        }
        if (settle(e, now))
            table.erase(found);
        else
            // Failures left against other accounts keep their spacing from
            // this check on; none left, none.
            e.next = e.failures ? std::min(e.next, now + delayof(e.failures)) : 0;
    }
    answeredcv.notify_all();
}

void settiming(uint32_t first, uint32_t most, uint32_t expire)
{
    std::lock_guard<std::mutex> guard(tablelock);
    firstms = first;
    maxms = most;
    expirems = expire;
}

void setclock(uint64_t (*clock)())
{
    std::lock_guard<std::mutex> guard(tablelock);
    clockhook = clock;
}

void reset()
{
    std::lock_guard<std::mutex> guard(tablelock);
    table.clear();
    firstms = defaultfirstms;
    maxms = defaultmaxms;
    expirems = defaultexpirems;
    clockhook = nullptr;
}

size_t entries()
{
    std::lock_guard<std::mutex> guard(tablelock);
    return table.size();
}

uint32_t firstdelay()
{
    std::lock_guard<std::mutex> guard(tablelock);
    return firstms;
}

} // namespace loginpenalty

namespace {

// Waits in short slices so that a stopping session (shutdown) is not held;
// false when it stopped first.
bool pause(session& s, uint32_t ms)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (s.isrunning()) {
        auto left = end - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero())
            return true;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(100)));
    }
    return false;
}

} // namespace

bool peerhasgone(session& s)
{
    if (s.handle == -1)
        return true;
    pollfd p{s.handle, POLLRDHUP, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL));
}

bool loginpenaltywait(session& s)
{
    for (;;) {
        uint32_t ms = loginpenalty::reserve(s.peeraddress);
        if (ms == 0)
            return true;
        // A client that went away while it waited has abandoned its attempt.
        if (!s.isrunning() || peerhasgone(s))
            return false;
        loginpenalty::waitforchange(std::min<uint32_t>(ms, 100));
    }
}

void loginfailed(session& s, const char* service, const refstring& account)
{
    loginpenalty::addfailure(s.peeraddress, account);
    // One line a failure, for a log watcher; the address goes before the
    // account, which is peer text and may itself hold "from ...".
    std::string name = account.c_str();
    if (name.size() > 64)
        name.resize(64);
    std::ostream& log = s.config ? s.config->log(0) : errlog();
    log << service << " login failed from " << s.peeraddress.c_str() << " for '"
        << logescape(refstring(name.c_str())).c_str() << "'\n";
    pause(s, loginpenalty::firstdelay());
}

void loginsucceeded(session& s, const refstring& account)
{
    loginpenalty::addsuccess(s.peeraddress, account);
}

void loginreleased(session& s)
{
    loginpenalty::release(s.peeraddress);
}
