/*
 * Publishes a service's settings as immutable, numbered snapshots and lets a thread read them
 * through a small cache of its own, taking no lock while nothing new is out. The reloading thread
 * changes the plain members and `publish` copies them into a snapshot; `current` finds the calling
 * thread's slot and refreshes it when the publication number has moved. A `configpin` counts on
 * that same slot, which stops the refresh while it lives. The remaining methods answer for an
 * object without accounts, aliases or routes.
 */
#include "core/configbase.h"

#include <atomic>
#include <ctime>
#include <mutex>

#include "core/lists.h"
#include "core/locks.h"
#include "core/servicelog.h"

namespace {

std::atomic<int> liveobjects{0};
// Numbers every publication in the process, so that a thread's cached
// snapshot can never be taken for one of another (or a deleted) object.
std::atomic<uint64_t> publications{0};

// What one thread reads of one configuration object.
struct threadview {
    // Only compared, not dereferenced, so a slot may outlive its object. A new object at the same
    // address starts with publication 0, which differs from the cached number and forces a load.
    const configbase* object = nullptr;
    uint64_t number = 0;
    std::shared_ptr<const configsnapshot> snap;
    int pins = 0;
};

constexpr int viewslots = 8;
thread_local threadview views[viewslots];
thread_local int nextview = 0;
// A thread that pinned every slot reads through this one.
thread_local std::shared_ptr<const configsnapshot> overflow;

const configsnapshot& nothingpublished()
{
    static const configsnapshot empty;
    return empty;
}

} // namespace

configbase::configbase()
{
    if (liveobjects.fetch_add(1) == 0)
        tzset();
}

configbase::~configbase() { liveobjects.fetch_sub(1); }

void configbase::setdefaults(configsettings& s, int service)
{
    // Clears the whole block first, so a setting not listed below ends up empty or 0 even when `s`
    // was already in use.
    s = configsettings();
    s.KEYFILE = "../data/server.key";
    s.CERTFILE = "../data/server.crt";
    s.FTP_PORT = "21";
    s.FTPS_PORT = "990";
    s.TFTP_PORT = "69";
    s.HTTP_PORT = "80";
    s.HTTPS_PORT = "443";
    s.QMTP_PORT = "209";
    s.SMTP_PORT = "25";
    s.SMTPS_PORT = "465";
    s.POP3_PORT = "110";
    s.POP3S_PORT = "995";
    s.IMAP_PORT = "143";
    s.IMAPS_PORT = "993";
    s.NNTP_PORT = "119";
    s.NNTPS_PORT = "563";
    s.ADMIN_PORT = "81";
    s.CAPATH = "certs";
    s.SMART_PORT = "25";
    s.CACHE = "cache";
    s.ROOT = "root";

    s.MAXHOPS = 25;
    s.MAXSERVERS = 128;
    s.PEERSHARE = 25;
    s.MAXDEQUEUE = 4;
    s.STARTTLS = 1;
    s.SERVICE = service;
    s.ROTATELOGS = 31;
    s.NOQMTP = 1;
    s.NOTFTP = 1;
    s.TIMEOUT = 300;
    s.HTTPTIMEOUT = 60;
    s.HTTPHEADTIMEOUT = 20;
    s.HTTPBODYLIMIT = 100;
    s.SCRIPTTIMEOUT = 90;
    s.NEWSEXPIRYDAYS = 30;
    s.NEWSINTERVAL = 900;
    s.ANONYMOUS = 1;
    s.HTTPCACHEINTERVAL = 14400;
    s.RCPTDELAY = 1;
    s.LOGFILEFORMAT = 1;
}

const configsettings& configbase::defaults()
{
    static const configsettings d = [] {
        configsettings s;
        setdefaults(s, 0);
        return s;
    }();
    return d;
}

int configbase::load(int service, int /*quick*/)
{
    configsettings fresh;
    setdefaults(fresh, service);
    // Held from reading the last snapshot to publishing the next, so that no other holder of lock
    // 0 can publish in between and have its symbols replaced by older ones.
    lockguard g(0);
    std::shared_ptr<const configsnapshot> last = snapshot();
    assignsettings(fresh, last ? last->symbols : nullptr);
    return 1;
}

void configbase::assignsettings(const configsettings& s, std::shared_ptr<const skiplist<refstring>> symbols)
{
    // Each number changes atomically but the block as a whole does not: a direct reader can meet
    // one number already new and another still old. Numbers that must match belong to
    // `current().settings`.
    static_cast<configsettings&>(*this) = s;
    publish(std::move(symbols));
}

void configbase::publish(std::shared_ptr<const skiplist<refstring>> symbols)
{
    auto snap = std::make_shared<configsnapshot>();
    snap->settings = static_cast<const configsettings&>(*this);
    snap->symbols = std::move(symbols);
    // Counts from 1, which leaves 0 to mean that nothing was published.
    snap->number = publications.fetch_add(1) + 1;
    uint64_t number = snap->number;
    published.store(std::move(snap));
    // Stored after the pointer and with release order: a thread that acquires this number in
    // `viewof` is then sure to load this snapshot or a later one.
    publication.store(number, std::memory_order_release);
}

void configbase::set(refstring configsettings::*member, const refstring& value)
{
    // Other threads get the change through the new snapshot, which copies all settings and carries
    // on the last symbols. Ten strings set this way publish ten snapshots.
    this->*member = value;
    std::shared_ptr<const configsnapshot> last = snapshot();
    publish(last ? last->symbols : nullptr);
}

std::shared_ptr<const configsnapshot> configbase::snapshot() const
{
    return published.load();
}

namespace {

// The thread's slot for `object`, refreshed unless pinned; -1 when every
// slot is pinned for other objects.
int viewof(const configbase* object, const std::atomic<uint64_t>& publication, const publishedsnapshot& published)
{
    int slot = -1;
    for (int i = 0; i < viewslots; ++i)
        if (views[i].object == object) {
            slot = i;
            break;
        }
    // Takes the next unpinned slot in turn, since a pinned one must keep its snapshot. With
    // `nextview` at 7 and slot 7 pinned, it tries 7, then 0, takes 0 and moves `nextview` to 1.
    if (slot < 0) {
        for (int i = 0; i < viewslots && slot < 0; ++i) {
            int candidate = (nextview + i) % viewslots;
            if (views[candidate].pins == 0)
                slot = candidate;
        }
        if (slot < 0)
            return -1;
        nextview = (slot + 1) % viewslots;
        views[slot] = threadview{};
        views[slot].object = object;
    }
    threadview& v = views[slot];
    if (v.pins > 0)
        return slot;
    // A plain load while nothing new was published: no shared count touched.
    uint64_t now = publication.load(std::memory_order_acquire);
    if (!v.snap || v.number != now) {
        v.snap = published.load();
        // The number comes from the loaded snapshot, not from `now`: if another publication
        // slipped in between, the slot is still marked with what it holds.
        v.number = v.snap ? v.snap->number : 0;
    }
    return slot;
}

} // namespace

// The reference lasts only while the slot or `overflow` holds that snapshot. Without a pin, even
// the next read of the same object can replace it after a reload.
const configsnapshot& configbase::current() const
{
    int slot = viewof(this, publication, published);
    const std::shared_ptr<const configsnapshot>* snap = &views[slot < 0 ? 0 : slot].snap;
    if (slot < 0) {
        overflow = published.load();
        snap = &overflow;
    }
    return *snap ? **snap : nothingpublished();
}

refstring configbase::setting(refstring configsettings::*member) const
{
    return current().settings.*member;
}

configpin::configpin(const configbase* config) : pinned(nullptr)
{
    if (!config)
        return;
    // Refreshes before the count rises: an outermost pin starts from the newest snapshot, a nested
    // one keeps the version already pinned. With no slot free, `pinned` stays null and the
    // destructor undoes nothing.
    int slot = viewof(config, config->publication, config->published);
    if (slot >= 0) {
        ++views[slot].pins;
        pinned = config;
    }
}

configpin::~configpin()
{
    if (!pinned)
        return;
    // `viewof` searches before it takes a slot, so an object has at most one per thread and the
    // first match is the right one. The slots are thread-local, so a pin must end on the thread
    // that made it.
    for (threadview& v : views)
        if (v.object == pinned && v.pins > 0) {
            --v.pins;
            return;
        }
}

std::ostream& configbase::log(int debug, int notimestamp)
{
    // One clock reading serves both the rotation and the stamp, and rotation comes first, so a
    // line that starts a new period is written after the switch.
    time_t now = logclock();
    rotatelogs(now);
    return servicelog::of(SERVICE).stream(debug != 0, notimestamp == 0, now);
}

// The defaults of the operations that configfile overrides.

int configbase::getrouteclass(const refstring&) { return 0; }

int configbase::getsymbol(refstring& key)
{
    key = "";
    return 0;
}

int configbase::getsymbols(stringlist&, const refstring&) { return 0; }
int configbase::getalias(refstring&) { return 0; }
int configbase::getvirtuser(refstring&) { return 0; }
int configbase::expandalias(stringlist&, const refstring&, int) { return 0; }
int configbase::expandvirtuser(stringlist&, const refstring&, int) { return 0; }
int configbase::listlocaldomains(stringlist&) { return 0; }
int configbase::listnewsgroups(stringlist&) { return 0; }

int configbase::adduser(const refstring&, const refstring&, const refstring&, const refstring&, const refstring&)
{
    return 0;
}

int configbase::deleteuser(const refstring&) { return 0; }
int configbase::setaccountstate(const refstring&, int, int, int) { return 0; }
int configbase::disableaccount(const refstring&) { return 0; }
int configbase::saveaccounts() { return 0; }
int configbase::listusers(stringlist&) { return 0; }
int configbase::listsubaccounts(stringlist&, const refstring&) { return 0; }
int configbase::listaltnames(stringlist&, const refstring&) { return 0; }
int configbase::getlevel(const refstring&) { return 0; }
uint32_t configbase::getrights(const refstring&) { return 0; }
int configbase::setrights(const refstring&, uint32_t) { return 0; }
uint32_t configbase::getsubrights(const refstring&) { return 0; }
int configbase::setsubrights(const refstring&, uint32_t) { return 0; }
uint32_t configbase::getuserflags(const refstring&) { return 0; }
int configbase::setuserflags(const refstring&, uint32_t) { return 0; }
int configbase::setpassword(const refstring&, const refstring&) { return 0; }

int configbase::getpassword(refstring& out, const refstring&)
{
    out = "";
    return 0;
}

int configbase::getcatchall(const refstring&) { return 0; }
int configbase::getquota(const refstring&, uint32_t&, uint32_t&) { return 0; }
int configbase::setquota(const refstring&, uint32_t, uint32_t) { return 0; }
int configbase::getsubquota(const refstring&, uint32_t&, uint32_t&) { return 0; }
int configbase::setsubquota(const refstring&, uint32_t, uint32_t) { return 0; }
int configbase::setaltnames(const refstring&, const refstring&) { return 0; }

int configbase::getaltnames(refstring& out, const refstring&)
{
    out = "";
    return 0;
}

int configbase::checkpassword(const refstring&, const refstring&) { return 0; }
int configbase::getaccountstate(const refstring&) { return 0; }
int configbase::userexists(const refstring&) { return 0; }
int configbase::islocaldomain(const refstring&) { return 0; }
int configbase::isroute(const refstring&) { return 0; }
int configbase::isnewfs() { return NEWFS; }
int configbase::expandforward(stringlist&, const refstring&, const refstring&) { return 0; }
void configbase::rotatelogs(time_t) {}

int configbase::getfullname(refstring& out, const refstring&)
{
    out = "";
    return 0;
}

int configbase::getreferral(refstring& out, const refstring&)
{
    out = setting(&configsettings::REFERRAL);
    return out.isempty() ? 0 : 1;
}

int configbase::getmailboxdir(refstring& out, const refstring&)
{
    out = setting(&configsettings::MAILBOX);
    return 1;
}

int configbase::getuserrootdir(refstring& out, const refstring&)
{
    out = setting(&configsettings::USERROOT);
    return 1;
}

// Reads the live number, which a pin does not hold: after a reload in mid-request this answers the
// new limit while `getmailboxdir` still answers from the pinned snapshot.
uint32_t configbase::getmboxlimit(const refstring&) { return MBOXLIMIT; }
void configbase::clearmaps() {}
