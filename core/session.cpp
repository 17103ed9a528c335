/*
 * Carries one accepted connection from construction to destruction and offers protocol code its
 * shared helpers. The run method drives the hooks onstart, oninput and ondone, pinning the
 * configuration anew for each step, then clears the busy flag and wakes the listener's set. A
 * connection ends either on its own thread through close, or from outside through requeststop,
 * which only shuts the socket down; handleguard keeps the two apart. The helpers name both ends,
 * match the peer against lists, turn logins into account names and wrap the result cache.
 * Counters, stop flag, clock hook and purge times are atomics shared by all sessions.
 */
#include "core/session.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <arpa/inet.h>

#include <cstring>
#include <ctime>
#include <exception>
#include <ostream>

#include "core/configfile.h"
#include "core/dnsnamecache.h"
#include "core/listener.h"
#include "core/lists.h"
#include "core/locks.h"
#include "core/memorytrim.h"
#include "core/resultcache.h"
#include "core/roaming.h"
#include "core/servicelog.h"
#include "core/socketset.h"
#include "core/wildcard.h"

namespace {

std::atomic<int> livecount{0};
std::atomic<uint32_t> numbercounter{0};
std::atomic<int> threadcount{0};
std::atomic<int> stopflag{0};
std::atomic<uint32_t> lastpurge{0};
std::atomic<uint32_t> lastsweep{0};
std::atomic<uint32_t (*)()> clockhook{nullptr};

constexpr uint32_t purgeinterval = 300;
constexpr uint32_t sweepinterval = 60;
constexpr uint32_t roamingmaxage = 900;
// Bound on the entries peerinlist looks at: alias expansion appends to the
// list it walks, and a loop in the aliases must not spin for ever.
constexpr int maxlistentries = 4096;

// Lengths are compared first because strncasecmp over a's length alone would also accept a longer
// b that merely starts with a.
bool equalsnocase(const refstring& a, const refstring& b)
{
    return a.length() == b.length() && strncasecmp(a.c_str(), b.c_str(), a.length()) == 0;
}

// A prefix of length 0 matches every string; prefixlogin relies on this for an empty PREFIX.
bool startsnocase(const refstring& s, const char* prefix, unsigned n)
{
    return s.length() >= n && strncasecmp(s.c_str(), prefix, n) == 0;
}

// True when a forward look-up of `name` gives `address` among its IPv4
// addresses: a reverse name is trusted only when its owner confirms it.
bool forwardconfirms(const refstring& name, const refstring& address)
{
    in_addr want{};
    // Text that is not a dotted IPv4 address, an IPv6 address for example, can not be confirmed.
    if (inet_pton(AF_INET, address.c_str(), &want) != 1)
        return false;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    if (getaddrinfo(name.c_str(), nullptr, &hints, &list) != 0)
        return false;
    bool found = false;
    for (addrinfo* a = list; a && !found; a = a->ai_next)
        if (a->ai_family == AF_INET &&
            reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr.s_addr == want.s_addr)
            found = true;
    freeaddrinfo(list);
    return found;
}

} // namespace

session::session(configfile* configuration, uint32_t socketflags, char terminatorbyte)
    : tlsserverconnection(socketflags, terminatorbyte), config(configuration)
{
    // fetch_add answers the old value, so 1 is added to report the count that includes this
    // session.
    sessioncountchanged(livecount.fetch_add(1) + 1);
    sessionnumber = numbercounter.fetch_add(1) + 1;

    // TLS failures on this service's ports go to this service's debug log.
    tlslog = config;
    uint32_t t = now();
    tracelevel = config ? config->VERBOSE : 0;
    timeout = config ? config->TIMEOUT : -1;
    activitytime = t;
}

session::~session()
{
    // The owner joins first; this only guards against a careless owner.
    join();
    if (owner)
        owner->countbytes(bytesread.exchange(0), bytessent.exchange(0));
    // The deleter was made in the constructor template, where the real store class is known;
    // mailstore is only declared in the session header.
    if (store && storedeleter)
        storedeleter(store);
    store = nullptr;
    delete[] linebuffer;
    sessioncountchanged(livecount.fetch_sub(1) - 1);
}

uint32_t session::run()
{
    makelinebuffer();
    // Counted as a running thread; an exception that escapes ends the connection.
    auto counted = [this](auto body) {
        threadcount.fetch_add(1);
        try {
            body();
        } catch (...) {
            debuglog("Exception handled, terminating connection");
            leavealllocks();
            close();
        }
        threadcount.fetch_sub(1);
        // Held past setbusy, after which the listener may delete us.
        std::shared_ptr<setwaker> waker = sockset ? sockset->waker : nullptr;
        setbusy(0);
        if (waker)
            waker->wake(this);
        return 0u;
    };
    // exchange answers the old value: the first call sees 0 and runs the whole session below, a
    // later one sees 1 and takes this branch.
    if (threadstarted.exchange(1)) {
        // Input arrived after the session's loop had ended: one oninput on
        // this thread, so that the accept thread never waits on a read.
        return counted([this] {
            if (isrunning()) {
                configpin pin(config);
                oninput();
            }
        });
    }
    return counted([this] {
        if (flags & deferredflag)
            applyoptions();
        {
            configpin pin(config);
            // A refusal by onstart skips the input loop, but serve still runs ondone. The pin ends
            // with this block, so that serve can take a fresh one for each command.
            if (onstart() <= 0)
                running = 0;
        }
        serve();
    });
}

// Allocates once and may be called again; oninput calls it too, for a session whose run has not
// made the buffer.
void session::makelinebuffer()
{
    if (!linebuffer) {
        linebuffer = new char[linebuffersize];
        linebuffer[0] = 0;
    }
}

void session::serve()
{
    // Each command (each web request) reads the configuration as published
    // when it began; the reloader publishes beside it (core/configreloader.h).
    while (isrunning()) {
        configpin pin(config);
        if (oninput() <= 0)
            break;
    }
    configpin pin(config);
    try {
        ondone();
    } catch (...) {
        debuglog("Exception handled, ondone() processing");
        leavealllocks();
    }
}

// Not a plain query: once the stop flag is set it closes the connection, so it belongs on the
// session's own thread.
int session::isrunning()
{
    if (stopflag.load())
        stop();
    return running.load();
}

int session::stop()
{
    running = 0;
    return close();
}

int session::close()
{
    running = 0;
    // Runs before handleguard is taken: the mutex is not recursive, and an onclose that calls
    // close again would otherwise block on itself. It also lets the hook still see the connection
    // as connected.
    closeonce();
    std::lock_guard<std::mutex> hold(handleguard);
    tlsconnection::close();
    return 1;
}

void session::closeonce()
{
    // The flag is set before the hook runs, so a nested call returns at once instead of recursing.
    if (onclosedone.exchange(1) == 0)
        onclose();
}

void session::requeststop()
{
    running = 0;
    cancel();
    // Busy guard: the session's own thread is closing the connection right
    // now (it may sit in a TLS shutdown), so it is ending anyway; the accept
    // thread must not wait for it.
    std::unique_lock<std::mutex> hold(handleguard, std::try_to_lock);
    // shutdown leaves the descriptor number in use, so the system can not give it to another
    // connection while the session's thread still works with it.
    if (hold.owns_lock() && handle != -1)
        ::shutdown(handle, SHUT_RDWR);
}

void session::cancel() {}

int session::onstart()
{
    peeraddress = peerip();
    // The addresses serve as names first and simply stay when nolookup is set.
    peerhostname = peeraddress;
    localaddress = localip();
    localhostname = localaddress;
    if (!nolookup) {
        peerhostname = lookupname(peeraddress, 1);
        localhostname = lookupname(localaddress, 0);
    }
    if (config && config->VERBOSE > 1) {
        char portnumber[16];
        std::snprintf(portnumber, sizeof portnumber, "%d", localport());
        debuglog(peerhostname + " (" + peeraddress + ") Connected to " + localhostname + " (" + localaddress + ":" +
                 portnumber + ")");
    }
    if (owner)
        owner->countconnection();
    return 1;
}

int session::oninput()
{
    activitytime = now();
    if (!connected)
        return 0;
    makelinebuffer();
    // One byte is kept back for the terminator: at most 8191 bytes are read, so the 0 lands at
    // index 8191 at the latest.
    int n = readline(linebuffer, linebuffersize - 1);
    if (n > 0)
        linebuffer[n] = 0;
    else {
        linebuffer[0] = 0;
        close();
    }
    return n;
}

int session::onclose()
{
    if (connected && config && config->VERBOSE > 1)
        debuglog(peerhostname + " Disconnected");
    return 1;
}

int session::ondone()
{
    uint32_t t = now();
    // Of several threads ending together, only the one whose exchange succeeds purges. With a last
    // purge at 1000, time 1300 does nothing and 1301 purges. The subtraction is unsigned, so a
    // clock set back to 990 gives a huge difference and purges at once, which also resets the mark
    // to 990.
    uint32_t last = lastpurge.load();
    if (t - last > purgeinterval && lastpurge.compare_exchange_strong(last, t))
        purgecache();
    last = lastsweep.load();
    if (t - last > sweepinterval && lastsweep.compare_exchange_strong(last, t))
        roamingsweep(t, roamingmaxage);
    return 1;
}

void session::addcache(const refstring& key, const refstring& owner_, const refstring& value)
{
    if (!config || config->SEARCHINTERVAL <= 0)
        return;
    // A cache failure is logged and dropped, since the caller can go on without the cached result.
    try {
        resultcacheadd(key, owner_, value, static_cast<uint32_t>(config->SEARCHINTERVAL), now());
    } catch (...) {
        debuglog("Exception handled - addcache()");
    }
}

int session::getcache(const refstring& key, refstring& value)
{
    try {
        return resultcacheget(key, value, now());
    } catch (...) {
        debuglog("Exception handled - getcache()");
    }
    // An exception looks like a miss to the caller, who then computes the result afresh.
    return 0;
}

void session::clearcache(const refstring& owner_)
{
    try {
        resultcacheclear(owner_);
    } catch (...) {
        debuglog("Exception handled - clearcache()");
    }
}

void session::purgecache()
{
    try {
        resultcachepurge(now());
    } catch (...) {
        // A static method has no configuration to log through, hence the common error stream.
        errlog() << "Exception handled - purgecache()\n";
    }
}

uint32_t session::changecount(const refstring& owner_)
{
    try {
        return resultcachegeneration(owner_);
    } catch (...) {
    }
    return 0;
}

int session::takechanged(const refstring& owner_)
{
    try {
        return resultcachetakechanged(owner_);
    } catch (...) {
    }
    return 0;
}

void session::clearnamecache()
{
    dnsnamecache::clear();
}

refstring session::lookupname(const refstring& address, int peer)
{
    uint32_t t = now();
    refstring name;
    if (dnsnamecache::find(address, name, t))
        return name;

    if (address.equals("127.0.0.1"))
        name = "localhost";
    else {
        name = peer ? peername() : localname();
        // Whoever controls the reverse zone of the peer chooses its name:
        // use it only when the forward zone agrees.
        if (peer && !(name == address) && !forwardconfirms(name, address))
            name = address;
    }
    if (name.isempty())
        name = address;

    // Completes a short name: "mailhost" with LOCAL "example.org" becomes "mailhost.example.org".
    // A dotted address that stood in for a missing or unconfirmed name contains dots and is left
    // alone.
    if (!equalsnocase(name, "unknown") && !equalsnocase(name, "localhost") && !std::strchr(name.c_str(), '.') &&
        config) {
        name = name + "." + config->setting(&configsettings::LOCAL);
    }
    // Fallbacks to the address are stored too, so that a peer without a usable name does not cost
    // a new DNS query on each connection.
    dnsnamecache::store(address, name, t);
    return name;
}

int session::peerinlist(const refstring& key, const refstring& name)
{
    if (!config)
        return 0;
    // getsymbol overwrites its argument with the value found, so a copy is passed and key stays
    // intact for getsymbols.
    refstring probe = key;
    if (!config->getsymbol(probe))
        return 0;
    stringlist values;
    config->getsymbols(values, key);
    refstring v;
    int seen = 0;
    while (seen++ < maxlistentries && values.popfront(v)) {
        // Expansion may append to the list being emptied here; the added entries are reached in
        // later passes, within the limit on seen.
        config->expandalias(values, v, 0);
        // An empty entry must not be compared: it would equal peeraddress while that is still
        // empty, before onstart.
        if (v.isempty())
            continue;
        if (v == peeraddress || wildcardmatchnocase(peeraddress.c_str(), v.c_str()) || equalsnocase(v, peerhostname) ||
            (!name.isempty() && (equalsnocase(v, name) || wildcardmatchnocase(name.c_str(), v.c_str()))))
            return 1;
    }
    return 0;
}

refstring session::prefixlogin(const refstring& login, const refstring& password, const refstring& hostname)
{
    if (!config)
        return login;
    // An empty PREFIX line is a choice: every host name is then a domain
    // as it stands. Only a missing one falls back to "mail.".
    refstring prefix = "/=PREFIX";
    if (!config->getsymbol(prefix))
        prefix = "mail.";

    refstring domain;
    // The configured prefix is tried before the fixed ones, so with another PREFIX
    // "imap.example.org" still yields "example.org".
    if (startsnocase(hostname, prefix.c_str(), prefix.length()))
        domain = substring(hostname, prefix.length(), hostname.length());
    else if (startsnocase(hostname, "www.", 4) || startsnocase(hostname, "pop.", 4) || startsnocase(hostname, "ftp.", 4))
        domain = substring(hostname, 4, hostname.length());
    else if (startsnocase(hostname, "imap.", 5) || startsnocase(hostname, "mail.", 5) || startsnocase(hostname, "smtp.", 5))
        domain = substring(hostname, 5, hostname.length());
    else
        domain = hostname;

    refstring candidate = login + "@" + domain;
    if (!password.isempty())
        return config->checkpassword(candidate, password) > 0 ? candidate : login;
    return config->userexists(candidate) > 0 ? candidate : login;
}

refstring session::resolvelogin(const refstring& login, const refstring& password)
{
    refstring r = prefixlogin(login, password, localhostname);
    if (!(r == login))
        return r;
    if (!config)
        return login;
    // The bare login is tried before the other local domains, so an account of exactly that name
    // wins over a namesake in one of them.
    if (!password.isempty() ? config->checkpassword(login, password) > 0 : config->userexists(login) > 0)
        return login;
    stringlist domains;
    config->listlocaldomains(domains);
    refstring d;
    // The first domain that fits wins, so the list order decides between equal logins. If none
    // fits, the login comes back as given, which does not prove that such an account exists.
    while (domains.popfront(d)) {
        r = prefixlogin(login, password, d);
        if (!(r == login))
            return r;
    }
    return login;
}

// Only sets the flag; a thread blocked in a read does not look at it until the read returns.
void session::stopallsessions()
{
    stopflag = 1;
}

int session::stopping()
{
    return stopflag.load();
}

void session::resetstop()
{
    stopflag = 0;
}

int session::livesessions()
{
    return livecount.load();
}

int session::activethreads()
{
    return threadcount.load();
}

void session::setclock(uint32_t (*clock)())
{
    clockhook = clock;
}

uint32_t session::now()
{
    // Loaded once, so the null test and the call use the same pointer even if setclock runs in
    // between.
    uint32_t (*c)() = clockhook.load();
    return c ? c() : static_cast<uint32_t>(std::time(nullptr));
}

void session::debuglog(const refstring& text)
{
    // The line end is added after escaping, so a line break inside the text can not start a second
    // log line.
    if (config)
        config->log(1) << logescape(text).c_str() << "\n";
    else
        errlog() << logescape(text).c_str() << "\n";
}

int session::tlsstartserver(int tlsv1)
{
    // String settings are copied under lock 0: a reload may replace them now.
    setcapaths(config->setting(&configsettings::CAFILE), config->setting(&configsettings::CAPATH));
    // Both names are fetched before lock 14 is taken, so lock 0 is not requested while 14 is held.
    refstring keyfile = config->setting(&configsettings::KEYFILE);
    refstring certfile = config->setting(&configsettings::CERTFILE);
    lockguard tlslock(14);
    return tlsaccept(keyfile, certfile, config->LEVEL, tlsv1);
}
