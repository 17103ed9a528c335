// The configuration object's life, the reload decision, the full parse with
// its swap under lock 0, and the symbol look-ups through the published table.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/configparse.h"
#include "core/dnsresolver.h"
#include "core/locks.h"
#include "core/netsocket.h"
#include "core/servicelog.h"
#include "platform/nativepath.h"

using namespace configtext;

namespace {

std::atomic<int> liveconfigfiles{0};
std::atomic<uint64_t> lookupchanges{0};

// A file that exists and differs from what was recorded. A file that
// disappeared counts as unchanged: the last configuration stays in force.
bool differs(const refstring& path, const filestamp& recorded)
{
    if (path.isempty())
        return false;
    filestamp now = filestamp::of(path);
    return now.exists && !(now == recorded);
}

} // namespace

configfile::configfile(const refstring& path) : symbols(std::make_shared<skiplist<refstring>>(1))
{
    publishsymbols();
    configpath = refstring(nativepath(path.c_str()).c_str());
    liveconfigfiles.fetch_add(1);
}

configfile::~configfile()
{
    if (liveconfigfiles.fetch_sub(1) == 1)
        clearaccounts();
    clearmaps();
}

bool configfile::changed()
{
    if (!parsed || reread.exchange(false))
        return true;
    if (differs(configpath, ownstamp))
        return true;
    for (const auto& [file, stamp] : included)
        if (differs(rs(file), stamp))
            return true;
    if (differs(aliaspath, aliasstamp) || differs(virtuserpath, virtuserstamp))
        return true;
    // Each object keeps its own stamp of the shared accounts file, so every
    // object rebuilds the entries it derives from it.
    return differs(accountspath, accountsstamp);
}

int configfile::load(int service, int quick)
{
    // A caller that holds lock 0 must not wait here for a thread that waits
    // for lock 0 inside its parse: it goes on with the configuration as it is.
    std::unique_lock<std::mutex> one(reloading, std::defer_lock);
    if (lockdepth(0) > 0) {
        if (!one.try_lock())
            return 1;
    } else
        one.lock();

    // Any change re-reads everything: the side files' entries in the sections
    // (AUTH expansions, ALIAS lines) and the accounts' derived symbols are
    // rebuilt together with the configuration.
    if (changed())
        fullparse(service, quick);
    return 1;
}

void configfile::fullparse(int service, int quick)
{
    parsestate p;
    p.service = service;
    p.quick = quick;
    setdefaults(p.s, service);
    getsystemnameservers(p.s.DNS, p.s.DNSALT);
    p.symbols = std::make_unique<skiplist<refstring>>(1);
    p.ownstamp = filestamp::of(configpath);
    {
        lockguard g(0);
        p.held = heldforrestart;
    }
    // The web service's script map of the system web server has no
    // counterpart here: the import finds nothing.
    readlines(p);
    pass1(p);
    heldwithoutline(p, p.files.empty() ? std::string(configpath.c_str()) : p.files[0]);

    if (!p.quick) {
        if (p.s.DEFAULT.isempty() || p.s.DEFAULT.equals("localhost")) {
            p.s.DEFAULT = hostfqdn();
            refstring domain = p.s.DEFAULT;
            p.localdomains.emplace_back(domain.lower(), refstring(""));
        }
        if (p.s.LOCAL.isempty() || p.s.LOCAL.equals("localhost"))
            p.s.LOCAL = hostdomain();
    }

    {
        lockguard g(0);
        // Readers keep the published snapshot until the new one is complete;
        // the members are the reloader's own until the publication below.
        static_cast<configsettings&>(*this) = p.s;
        symbols = std::move(p.symbols);
        for (auto& [key, value] : p.localdomains)
            localdomains.insert(key, value);
        for (auto& [key, value] : p.routes)
            routes.insert(key, value);
        for (auto& group : p.newsgroups)
            newsgroups.insert(group, refstring(""));
        included = std::move(p.included);
        ownstamp = p.ownstamp;
        parsed = 1;
        if (p.hasaliaspath)
            aliaspath = p.aliaspath;
        if (p.hasvirtuserpath)
            virtuserpath = p.virtuserpath;
        if (p.hasaccountspath)
            accountspath = p.accountspath;

        // Stamps first: a change while the files are read is seen next time.
        aliasstamp = filestamp::of(aliaspath);
        virtuserstamp = filestamp::of(virtuserpath);
        loadaliases(aliaspath);
        loadvirtusers(virtuserpath);
        if (!accountspath.isempty()) {
            accountsstamp = filestamp::of(accountspath);
            loadaccounts(accountspath);
        }
        pass2(p);
        refstring prefix;
        if (!symbols->find(refstring("/=prefix"), prefix))
            symbols->insert(refstring("/=prefix"), refstring("mail."));
        publishsymbols();
    }

    {
        lockguard g(0);
        lastproblems = p.errors;
    }
    sayproblems(p);
}

namespace {
std::atomic<bool> problemsreported{false};
std::mutex saidguard;
// Per configuration file: the files' stamps, and the problems said for them.
struct saidproblems {
    std::string stamps;
    std::set<std::string> said;
};
std::map<std::string, saidproblems> said;
} // namespace

void configfile::reportproblems(bool on) { problemsreported = on; }

void configfile::saythemagain()
{
    std::lock_guard<std::mutex> g(saidguard);
    said.clear();
}

std::vector<std::string> configfile::problems()
{
    lockguard g(0);
    return lastproblems;
}

void configfile::say(const std::string& text)
{
    if (!problemsreported)
        return;
    log(0, 0) << text << "\n";
    std::fprintf(stderr, "wdmailtray: %s\n", text.c_str());
}

void configfile::sayproblems(const parsestate& p)
{
    // Each problem once per change of the files: not again when only the
    // accounts or the aliases changed, nor for the second object reading
    // the mail file (which may add lines of its own, as its log key).
    auto stamp = [](const filestamp& st) {
        return std::to_string(st.seconds) + "." + std::to_string(st.nanoseconds) + "/" + std::to_string(st.size) +
               "/" + std::to_string(st.inode) + "\n";
    };
    std::string stamps = stamp(p.ownstamp);
    for (const auto& [file, st] : p.included)
        stamps += file + " " + stamp(st);
    std::vector<std::string> fresh;
    {
        std::lock_guard<std::mutex> g(saidguard);
        if (!problemsreported)
            return;
        saidproblems& last = said[configpath.c_str()];
        if (last.stamps != stamps) {
            last.stamps = stamps;
            last.said.clear();
        }
        for (const std::string& e : p.errors)
            if (last.said.insert(e).second)
                fresh.push_back(e);
    }
    for (const std::string& e : fresh)
        say(e);
}

namespace {

struct viewhash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

// What one thread found in one published table: a request asks the same
// twenty-odd keys as the one before it.
struct symbolmemo {
    static constexpr size_t maximum = 1024; // keys hold request text (the host)
    uint64_t publication = 0;
    std::unordered_map<std::string, std::pair<int, refstring>, viewhash, std::equal_to<>> found;
};

} // namespace

// The calling thread's answer for a key: found and the value.
const std::pair<int, refstring>& configfile::symbolanswer(std::string_view asked)
{
    thread_local symbolmemo memo;
    uint64_t number;
    const skiplist<refstring>* table = readsymbols(number);
    if (memo.publication != number || memo.found.size() >= symbolmemo::maximum) {
        memo.found.clear();
        memo.publication = number;
    }
    auto it = memo.found.find(asked);
    if (it == memo.found.end()) {
        refstring k(std::string(asked).c_str());
        k.lower();
        refstring value;
        int found = table->find(k, value);
        it = memo.found.emplace(std::string(asked), std::make_pair(found, found ? value : refstring(""))).first;
    }
    return it->second;
}

int configfile::getsymbol(refstring& key)
{
    const std::pair<int, refstring>& answer = symbolanswer(std::string_view(key.c_str(), key.length()));
    key = answer.second;
    return answer.first;
}

int configfile::getsymbol(std::string_view key, std::string& value)
{
    const std::pair<int, refstring>& answer = symbolanswer(key);
    value.assign(answer.second.c_str(), answer.second.length());
    return answer.first;
}

int configfile::getsymbols(stringlist& out, const refstring& key)
{
    refstring k = key;
    k.lower();
    readsymbols()->findall(out, k);
    return out.count() > 0 ? 1 : 0;
}

void configfile::clearmaps()
{
    lockguard g(0);
    aliases.clear();
    virtusers.clear();
    virtdomains.clear();
    localdomains.clear();
    routes.clear();
    newsgroups.clear();
    symbols = std::make_shared<skiplist<refstring>>(1);
    publishsymbols();
}

void configfile::publishsymbols()
{
    publish(symbols);
    notelookupchange();
}

void configfile::notelookupchange()
{
    lookupchanges.fetch_add(1, std::memory_order_acq_rel);
}

uint64_t configfile::lookupversion()
{
    return lookupchanges.load(std::memory_order_acquire);
}

const skiplist<refstring>* configfile::readsymbols() const
{
    uint64_t number;
    return readsymbols(number);
}

const skiplist<refstring>* configfile::readsymbols(uint64_t& number) const
{
    static const skiplist<refstring> none{1};
    const configsnapshot& snap = current();
    number = snap.number;
    return snap.symbols ? snap.symbols.get() : &none;
}

void configfile::rotatelogs(time_t now)
{
    servicelog& logs = servicelog::of(SERVICE);
    int period = ROTATELOGS;
    if (!logs.due(period, now))
        return;
    refstring file;
    {
        lockguard g(0);
        file = logpath;
    }
    logs.rotate(file, period, now);
}

refstring hostfqdn()
{
    static std::once_flag once;
    static refstring* name = nullptr; // kept for the life of the process
    std::call_once(once, [] {
        refstring address = resolvehost(machinename());
        // A machine whose name does not resolve keeps "localhost": "0.0.0.0"
        // would become the default mail domain.
        if (address.equals("0.0.0.0"))
            name = new refstring("localhost");
        else
            name = new refstring(reverselookup(address));
    });
    return *name;
}

refstring hostdomain()
{
    refstring fq = hostfqdn();
    const char* dot = strchr(fq.c_str(), '.');
    return dot ? refstring(dot + 1) : fq;
}
