#include "core/loginpenalty.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <unordered_map>

#include "core/configfile.h"
#include "core/servicelog.h"
#include "core/session.h"

namespace loginpenalty {

namespace {

struct entry {
    uint32_t failures = 0;
    uint64_t lastfailure = 0;
};

constexpr uint32_t defaultfirstms = 1000;
constexpr uint32_t defaultmaxms = 15000;
constexpr uint32_t defaultexpirems = 900000;

std::mutex tablelock;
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

bool expired(const entry& e, uint64_t now)
{
    return now - e.lastfailure >= expirems;
}

// Makes room for one more address: expired entries first, then the one
// quiet for longest. Under tablelock.
void makeroom(uint64_t now)
{
    if (table.size() < maxentries)
        return;
    std::erase_if(table, [now](const auto& kv) { return expired(kv.second, now); });
    if (table.size() < maxentries)
        return;
    auto oldest = std::min_element(table.begin(), table.end(), [](const auto& a, const auto& b) {
        return a.second.lastfailure < b.second.lastfailure;
    });
    table.erase(oldest);
}

} // namespace

uint32_t delayfor(const refstring& peer)
{
    std::lock_guard<std::mutex> guard(tablelock);
    auto it = table.find(peer.c_str());
    if (it == table.end())
        return 0;
    uint64_t now = nowms();
    if (expired(it->second, now)) {
        table.erase(it);
        return 0;
    }
    // firstms doubled for each failure after the first, up to maxms.
    uint64_t delay = firstms;
    for (uint32_t i = 1; i < it->second.failures && delay < maxms; ++i)
        delay *= 2;
    return static_cast<uint32_t>(std::min<uint64_t>(delay, maxms));
}

uint32_t addfailure(const refstring& peer)
{
    std::lock_guard<std::mutex> guard(tablelock);
    uint64_t now = nowms();
    auto it = table.find(peer.c_str());
    if (it == table.end()) {
        makeroom(now);
        it = table.emplace(peer.c_str(), entry{}).first;
    } else if (expired(it->second, now)) {
        it->second.failures = 0;
    }
    if (it->second.failures < UINT32_MAX)
        ++it->second.failures;
    it->second.lastfailure = now;
    return it->second.failures;
}

void addsuccess(const refstring& peer)
{
    std::lock_guard<std::mutex> guard(tablelock);
    table.erase(peer.c_str());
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

// Waits in short slices so that a stopping session (shutdown) is not held.
void pause(session& s, uint32_t ms)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (s.isrunning()) {
        auto left = end - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero())
            return;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(100)));
    }
}

} // namespace

void loginpenaltywait(session& s)
{
    if (uint32_t ms = loginpenalty::delayfor(s.peeraddress))
        pause(s, ms);
}

void loginfailed(session& s, const char* service, const refstring& account)
{
    loginpenalty::addfailure(s.peeraddress);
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

void loginsucceeded(session& s)
{
    loginpenalty::addsuccess(s.peeraddress);
}
