/*
 * Works through the mail queue: run() lists the entries and hands each to a worker thread or to
 * its own thread, and process() claims one entry, reads its control lines and calls the subclass's
 * deliver() for those that are due and match the runner's mask. The outcome is written back to the
 * line, and the entry is removed once no line is pending. Senders are told of failures and delays
 * through notify() and report(), which send a report at once or queue it as a new message. Handed
 * entries, the run-now set and the worker count are shared between threads, the first two under
 * their own mutexes.
 */
#include "mail/queue/queuerunner.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <ostream>
#include <random>
#include <string>

#include "core/configfile.h"
#include "core/locks.h"
#include "core/lists.h"
#include "mail/smtp/smtpclient.h"
#include "store/mailstore.h"
#include "store/queueline.h"

// One count for all runners of the process, so the maxthreads given to run() is measured against
// the workers of every runner together.
std::atomic<int> queueworkers{0};

namespace {

const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The fixed wording of one kind of report. `address` is a pattern whose "%s" takes the recipient;
// the other texts go out as they are.
struct reporttext {
    const char* subject;
    const char* heading;
    const char* address;
    const char* closing;
};

// A kind that is not listed gets the text for a failure. The tables are static, so the pointer
// stays valid.
const reporttext* textof(int kind)
{
    static const char problems[] = " ---- The following addresses had delivery problems ----\r\n";
    static const reporttext failed = {"Returned mail: Cannot send message - undeliverable", problems,
                                      "  <%s> (unrecoverable error)\r\n\r\n",
                                      "Message could not be delivered\r\nMessage will be deleted from queue\r\n"};
    static const reporttext delayed = {"Warning: Cannot send message - delivery delayed", problems,
                                       "  <%s> (unrecoverable error)\r\n\r\n",
                                       "Message has not been delivered yet\r\nMessage will be retried\r\n"};
    static const reporttext refused = {
        "Message has been relayed beyond known realms", problems, "  <%s> (recipent address not acceptable)\r\n\r\n",
        "Message was not delivered to all intended recipients\r\nMessage will be deleted from queue\r\n"};
    static const reporttext relayed = {
        "Warning: Message sent to server that does not provide delivery notification",
        " ---- The following address was delivered to ----\r\n", "  <%s> (recipent address accepted)\r\n\r\n",
        "Message was sent to a server that does not provide delivery notification\r\n"
        "Message may or may not reach intended recipients\r\n"};
    switch (kind) {
    case queuerunner::reportdelayed:
        return &delayed;
    case queuerunner::reportrefused:
        return &refused;
    case queuerunner::reportrelayed:
        return &relayed;
    default:
        return &failed;
    }
}

// Replaces "%s" and nothing else. The value is not scanned again, so an address that contains '%'
// comes out unchanged, which a printf-style pattern built from it would not ensure.
std::string format(const char* pattern, const char* value)
{
    std::string out;
    for (const char* p = pattern; *p; ++p) {
        if (p[0] == '%' && p[1] == 's') {
            out += value;
            ++p;
        } else {
            out += *p;
        }
    }
    return out;
}

// A header value never carries a line end of its own.
std::string oneline(const refstring& text)
{
    std::string s = text.c_str();
    for (char& c : s)
        if (c == '\r' || c == '\n')
            c = ' ';
    return s;
}

// Entries handed from a run to its workers, with the run-now set of that run.
struct handoff {
    refstring base;
    // One read-only copy of the set serves every entry of a run; it lives until the last entry
    // that refers to it is gone.
    std::shared_ptr<const std::vector<std::string>> runnow;
};

} // namespace

// The handed-out entries of one runner; a worker takes the oldest.
struct queuerunnerhandoffs {
    std::mutex guard;
    std::deque<handoff> entries;
};

// The runner works on its own clone of the store and deletes it in the destructor; the
// configuration is borrowed and must outlive the runner.
queuerunner::queuerunner(const refstring& portname, mailstorebase* source, configfile* configuration,
                         uint32_t runnermask)
    : store(source ? source->clone() : nullptr), config(configuration), port(portname), mask(runnermask),
      handoffs(std::make_unique<queuerunnerhandoffs>())
{
}

// A subclass has to stop and join in its own destructor as well: by the time this one runs, its
// deliver() is already gone.
queuerunner::~queuerunner()
{
    stopping = 1;
    join(); // the workers use the store and the configuration
    delete store;
    store = nullptr;
    std::lock_guard<std::mutex> hold(runnowguard);
    runnow.clear();
}

// Adds without a lock. When another thread changed the counter first, the exchange fails and loads
// the current value into `old`, so the next try adds to that and no amount is lost.
void queuerunner::count(int which, double amount)
{
    double old = counters[which].load();
    while (!counters[which].compare_exchange_weak(old, old + amount)) {
    }
}

namespace {

// No file this process made is older than its start.
const uint32_t processstart = static_cast<uint32_t>(time(nullptr));

} // namespace

// Takes the text after the last '@', so a quoted local part that holds one of its own does no
// harm: "a@b"@example.org gives example.org. An address without '@' gives the empty string.
refstring queuerunner::domainpartof(const refstring& address)
{
    const char* a = address.c_str();
    const char* at = std::strrchr(a, '@');
    return at ? refstring(at + 1) : refstring("");
}

refstring queuerunner::rfc822date(time_t t)
{
    struct tm local;
    localtime_r(&t, &local);
    long offset = local.tm_gmtoff;
    char sign = offset < 0 ? '-' : '+';
    if (offset < 0)
        offset = -offset;
    // Turns seconds into the hhmm form: 19800 is 5 * 100 + 30 = 530, printed as +0530. The sign
    // was taken off first, so that the division works on a positive number.
    unsigned zone = static_cast<unsigned>(offset / 3600 * 100 + offset % 3600 / 60);
    char text[64];
    snprintf(text, sizeof text, "%s, %02d %s %d %02d:%02d:%02d %c%04u", days[local.tm_wday % 7], local.tm_mday,
             months[local.tm_mon % 12], local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec, sign, zone);
    return refstring(text);
}

// Removes queue message files that have no control file and repairs mailboxes, in both cases with
// a time limit so that files still in use are left alone. Call it with a cutoff no later than the
// start of the process.
void queuerunner::recoverleftovers(mailstorebase* store, configfile* config, uint32_t cutoff, configfile* news)
{
    if (!store || !config)
        return;
    int sharedfs = config->SHAREDFS;
    if (sharedfs) {
        // Another machine's session may still be receiving into the queue.
        uint32_t datatimeout = config->TIMEOUT > 0 ? static_cast<uint32_t>(config->TIMEOUT) : 300;
        uint32_t now = static_cast<uint32_t>(time(nullptr));
        // The cutoff only ever moves back. With a timeout of 600 and a process started 30 seconds
        // ago it goes from 30 to 600 seconds before now, so a message another machine is still
        // receiving is not taken for a leftover.
        if (now - datatimeout < cutoff)
            cutoff = now - datatimeout;
    }
    int saved = store->sharedfs;
    store->sharedfs = sharedfs;
    int removed = store->removeorphanmessages(config->setting(&configsettings::QUEUE), cutoff);
    // Under SHARED-FS another process may be between its rename and its
    // status file right now.
    uint32_t mailcutoff = cutoff;
    // Takes effect only when the timeout is under 60 seconds: with 10 the queue cutoff is 10
    // seconds ago, but the mailboxes still get a full minute.
    if (sharedfs && static_cast<uint32_t>(time(nullptr)) - 60 < mailcutoff)
        mailcutoff = static_cast<uint32_t>(time(nullptr)) - 60;
    refstring mailbox = config->setting(&configsettings::MAILBOX);
    int repaired = store->repairmailboxes(mailbox, mailcutoff);
    if (news) {
        refstring newsbox = news->setting(&configsettings::NEWSBOX);
        // The news mailbox is repaired only when it is a different path, otherwise the same one
        // would be gone through twice.
        if (!newsbox.isempty() && std::strcmp(newsbox.c_str(), mailbox.c_str()) != 0)
            repaired += store->repairmailboxes(newsbox, mailcutoff);
    }
    store->sharedfs = saved;
    if (removed || repaired)
        config->log(1) << "Crash leftovers: " << removed << " queue message files without control file removed, "
                       << repaired << " mailbox repairs\n"
                       << std::flush;
}

// Joins the time in hex, a counter and a random number. The counter keeps apart identifiers made
// in the same second by this process; the random part does so between processes. The generator is
// one per thread and needs no lock.
refstring queuerunner::newmessageid(const refstring& domain)
{
    static std::atomic<uint32_t> counter{0};
    thread_local std::mt19937 random{std::random_device{}()};
    char text[128];
    snprintf(text, sizeof text, "%lx.%x.%08x", static_cast<unsigned long>(time(nullptr)), ++counter,
             static_cast<unsigned>(random()));
    std::string d = domain.isempty() ? "localhost" : oneline(domain);
    return refstring(("<" + std::string(text) + "@" + d + ">").c_str());
}

// One pass over the queue. Unthreaded, each entry is finished before the next is handed out;
// threaded, the call may return while workers are still busy.
int queuerunner::run(int threaded, int maxthreads, int)
{
    if (!config || !store)
        return 1;
    // The configuration is kept current by its reloader (core/configreloader.h).

    // The run-now set as it is at the start of this run goes with every
    // entry, so a worker that starts late still sees it.
    auto released = std::make_shared<std::vector<std::string>>();
    {
        std::lock_guard<std::mutex> hold(runnowguard);
        stringlist keys;
        runnow.keys(keys);
        refstring k;
        while (keys.popfront(k))
            released->push_back(k.c_str());
    }

    // The first pass of the process also clears what a crash left: no file
    // of this process is older than its start.
    static std::atomic<bool> recovered{false};
    // The exchange lets exactly one runner of the process through, even when several start their
    // first run together.
    if (!recovered.exchange(true))
        recoverleftovers(store, config, processstart);

    stringlist bases;
    store->listqueue(bases, config->setting(&configsettings::QUEUE), 0, 0);
    // With a limit of 0 the wait below would hold even with no worker running, and would last
    // until the runner is stopped.
    if (maxthreads < 1)
        maxthreads = 1;
    refstring base;
    while (!stopping && bases.popfront(base)) {
        {
            std::lock_guard<std::mutex> hold(handoffs->guard);
            // Queued before the worker starts, so that takeentry() finds it. Workers are not tied
            // to an entry: each takes the oldest one waiting.
            handoffs->entries.push_back(handoff{base, released});
        }
        if (!threaded) {
            process();
            continue;
        }
        while (queueworkers.load() >= maxthreads && !stopping)
            sleepmilliseconds(20);
        // Entries not yet taken are dropped from memory only; on disk they remain for a later run.
        if (stopping) {
            std::lock_guard<std::mutex> hold(handoffs->guard);
            handoffs->entries.clear();
            break;
        }
        // Cleared before the start, since the new worker may set it at any moment afterwards.
        taken = 0;
        // The slot is taken before the thread exists, so a second check can
        // never see it free while the thread is still starting.
        queueworkers++;
        if (start()) {
            // Gives the worker up to one second (100 times 10 ms) to take and claim its entry
            // before the next one is handed out. A slower worker is not an error; its entry stays
            // in the list.
            for (int i = 0; i < 100 && !taken; i++)
                sleepmilliseconds(10);
        } else {
            // No thread could be started: the slot goes back and the entry is handled on this
            // thread, so it is not left over.
            queueworkers--;
            process();
        }
    }
    std::lock_guard<std::mutex> hold(runnowguard);
    runnow.clear();
    return 1;
}

// Body of a worker thread: one entry, then the end. No exception may leave it, and the count must
// drop on both paths, or run() would wait for a slot that never comes free.
int queuerunner::threadrun()
{
    // run() counted this worker before starting it.
    try {
        process();
    } catch (...) {
        // Logging can throw too; that must not skip the release of the locks and of the slot
        // below.
        try {
            config->log(0) << "Exception handled, terminating queue\n" << std::flush;
        } catch (...) {
        }
        leavealllocks();
        // The exception may have come before claimentry() set this; run() would then wait out its
        // full second.
        taken = 1;
    }
    queueworkers--;
    return 0;
}

// Stands in for a subclass without its own delivery: a final refusal, which process() logs and
// reports to the sender.
int queuerunner::deliver(const refstring&, const refstring&, const refstring&, const refstring&, int* status,
                         uint32_t, long)
{
    *status = 1;
    return 0;
}

// By default nobody is rejected or deferred. A subclass that delivers to part of a group names the
// others here, comma-separated, and process() asks right after a successful deliver().
void queuerunner::lastoutcome(refstring& rejected, refstring& deferred)
{
    rejected = "";
    deferred = "";
}

int queuerunner::takeentry(refstring& base, std::vector<std::string>& released)
{
    std::lock_guard<std::mutex> hold(handoffs->guard);
    if (!handoffs->entries.empty()) {
        base = handoffs->entries.front().base;
        released = *handoffs->entries.front().runnow;
        handoffs->entries.pop_front();
        return 1;
    }
    // Called without a handed entry (a subclass or a test set `current`).
    base = current;
    released.clear();
    // The second mutex is taken while the first is held. run() never holds both, and new code must
    // not take them in the opposite order.
    std::lock_guard<std::mutex> holdrunnow(runnowguard);
    stringlist keys;
    runnow.keys(keys);
    refstring k;
    while (keys.popfront(k))
        released.push_back(k.c_str());
    return !base.isempty();
}

// True when the recipient's domain is in the run-now set, which makes a line due before its time.
// Only the domain is lowered here, so the keys must be in lower case already. Lines without the
// routed flag are not affected.
int queuerunner::releasedby(const std::vector<std::string>& released, uint32_t flags, const refstring& recipient)
{
    if (!(flags & queuerouted) || released.empty())
        return 0;
    refstring domain = domainpartof(recipient);
    domain.lower();
    for (const std::string& d : released)
        if (d == domain.c_str())
            return 1;
    return 0;
}

// Reads the control without claiming it. The answer is yes when some line is due for this runner,
// and also when every line is finished, because then process() has to claim the entry to remove
// it. One finished and one waiting line give no.
int queuerunner::worthclaiming(const refstring& base, const std::vector<std::string>& released)
{
    storefile* f = store->openqueuecontrol(base, 1);
    if (!f)
        return 0;
    uint32_t hold, flags, size, elapsed;
    refstring sender, recipient, messageid, envid, orcpt;
    int notdue, warn, final;
    int worth = 0, waiting = 0;
    while (!worth && store->readqueueline(f, hold, flags, size, sender, recipient, messageid, envid, orcpt, notdue,
                                          warn, final, elapsed)) {
        if (flags & queuegrouped)
            continue; // the line that ends the group decides
        // Not due and final together mark a finished line; it counts neither as work nor as
        // waiting.
        if (notdue && final)
            continue;
        if (notdue && releasedby(released, flags, recipient))
            notdue = 0;
        if (!notdue && (flags & mask))
            worth = 1;
        else
            waiting = 1;
    }
    // A line that does not read ends the reading: the rest must not be taken
    // for finished and removed with it.
    if (!worth && store->good(f))
        waiting = 1;
    store->close(f);
    return worth || !waiting;
}

int queuerunner::notify(uint32_t flags, const refstring& base, const refstring& id, const refstring& sender,
                        const refstring& recipient, uint32_t elapsed, int kind)
{
    // NOTIFY=NEVER: the sender asked for no report at all.
    if (flags & queuenotifynever)
        return 0;
    return report(base, id, sender, recipient, elapsed, kind);
}

// Gives the claimed control file, or null when there is no entry, nothing to do, or the claim
// failed. The caller owns the file and has to close it.
storefile* queuerunner::claimentry(refstring& base, std::vector<std::string>& released, bool whenworth)
{
    storefile* f = nullptr;
    // Not due yet: a listing, no rename.
    if (takeentry(base, released) && (!whenworth || worthclaiming(base, released)))
        f = store->openqueuecontrol(base, 0);
    // Set whatever the result, and only after the attempt to claim, since run() waits for it
    // before it goes on.
    taken = 1;
    return f;
}

queuerunner::claimhold::~claimhold()
{
    close();
}

// Clears `file` before closing, so the destructor does not close a second time. Process() calls
// this itself because it needs the result; the destructor covers an exception on the way.
int queuerunner::claimhold::close()
{
    storefile* f = file;
    file = nullptr;
    return f ? store->close(f) : 0;
}

// Handles one entry from claim to removal. `pending` counts reasons to keep the entry and is only
// compared with 0, so counting a line twice is harmless; missing one would delete undelivered
// mail.
int queuerunner::process()
{
    refstring base;
    std::vector<std::string> released;
    storefile* f = claimentry(base, released, true);
    if (!f)
        return 0;
    claimhold claim{store, f};

    int verbose = config->VERBOSE;
    int pending = 0;
    bool grouping = false;
    refstring group;
    uint32_t hold, flags, size, elapsed;
    refstring sender, recipient, messageid, envid, orcpt;
    int notdue, warn, final;
    // The line just attempted comes back once more after updateretry; it is
    // not attempted again in this pass (a line far behind its schedule would
    // otherwise run through every row at once).
    uint64_t attemptedat = UINT64_MAX;
    bool stopped = false;
    while (store->readqueueline(f, hold, flags, size, sender, recipient, messageid, envid, orcpt, notdue, warn,
                                final, elapsed)) {
        // The position serves as the line's identity, to recognize it when it is read again after
        // the update.
        uint64_t linestart = f->size;
        if (linestart == attemptedat) {
            attemptedat = UINT64_MAX;
            if (!(notdue && final))
                pending++;
            continue;
        }
        // Grouped lines are gathered until one without the flag ends the group. Lines a@x and b@x
        // with the flag and then c@x without it give one delivery to "a@x,b@x,c@x", with the
        // schedule and flags of the last line.
        if (flags & queuegrouped) {
            if (!group.isempty())
                group += ',';
            group += recipient;
            grouping = true;
            continue;
        }
        refstring target = recipient;
        if (grouping) {
            group += ',';
            group += recipient;
            target = group;
        }
        bool wasgrouped = grouping;
        grouping = false;
        group = "";
        if (notdue && final)
            continue;
        if (verbose > 2)
            config->log(0) << "From: '" << sender << "', To: '" << recipient << "'\n" << std::flush;
        if (notdue && releasedby(released, flags, recipient))
            notdue = 0;
        // A line of another runner's class keeps the entry alive just as one that is not due does.
        if (notdue || !(flags & mask)) {
            if (verbose > 2) {
                char numbers[64];
                snprintf(numbers, sizeof numbers, "%X/%X", flags, mask);
                config->log(0) << "Ignore: '" << recipient << "', ignore = " << notdue << ", flags = " << numbers
                               << "\n"
                               << std::flush;
            }
            pending++;
            continue;
        }
        (void)wasgrouped;

        int status = 0;
        // The envelope identifier, when the line has one, takes the place of the message
        // identifier in logs and reports.
        refstring id = envid.isempty() ? messageid : envid;
        int delivered = deliver(base, id, sender, target, &status, flags, static_cast<long>(size));
        int finished;
        if (delivered) {
            if (verbose)
                config->log(0) << "Sent: '" << recipient << "'\n" << std::flush;
            // Delivered, but with status 5: the sender learns that the next server gives no
            // delivery notification.
            if (status == 5)
                notify(flags, base, id, sender, target, elapsed, reportrelayed);
            finished = 1;
            // A delivery may succeed for part of a group. If only b@x was deferred out of three,
            // this line is finished and b@x gets an entry of its own, so the other two do not
            // receive the message again.
            refstring rejected, deferred;
            lastoutcome(rejected, deferred);
            if (!rejected.isempty())
                notify(flags, base, id, sender, rejected, elapsed, reportrefused);
            if (!deferred.isempty() &&
                !requeue(base, sender, deferred, flags & ~queuegrouped, size, messageid, envid)) {
                // They could not be put aside: keep the whole line, a
                // second copy to the others beats a lost one.
                finished = 0;
                pending++;
            }
        } else if (status != 0) {
            // A permanent refusal is final, whatever the schedule row says.
            config->log(0) << "Failed: '" << recipient << "'\n" << std::flush;
            notify(flags, base, id, sender, target, elapsed, reportfailed);
            finished = 1;
        } else if (warn) {
            config->log(0) << "Delayed: '" << recipient << "'\n" << std::flush;
            notify(flags, base, id, sender, target, elapsed, reportdelayed);
            pending++;
            finished = 0;
        } else if (final) {
            config->log(0) << "Expired: '" << recipient << "'\n" << std::flush;
            notify(flags, base, id, sender, target, elapsed, reportfailed);
            finished = 1;
        } else {
            if (verbose)
                config->log(0) << "Reschedule: '" << recipient << "'\n" << std::flush;
            pending++;
            finished = 0;
        }
        // Written after each attempt and not at the end, so that a crash later in the pass does
        // not repeat deliveries already recorded.
        if (!store->updateretry(f, hold, finished)) {
            // The line keeps its old state on disk: stop here so that it is
            // not read as due again and retried at once.
            config->log(1) << "Could not update queue line of '" << base << "' for '" << recipient << "'\n"
                           << std::flush;
            pending++;
            stopped = true;
            break;
        }
        attemptedat = linestart;
    }
    // The loop ended although the file is still readable, so a line could not be parsed. What
    // follows it is unknown, and the entry must stay.
    if (!stopped && store->good(f)) {
        config->log(1) << "Could not read queue line of '" << base << "'\n" << std::flush;
        pending++;
    }
    if (!claim.close())
        pending++; // the updated lines may not be on disk: keep the entry
    // Comes after the close, because only a close that worked shows that the finished marks were
    // saved.
    if (pending == 0)
        store->remove(base);
    return 1;
}

// Puts recipients aside as a new entry with its own copy of the message, leaving the old entry
// free to be finished. Gives 1 only when both the copy and its control were written and closed;
// otherwise the copy is removed and the caller keeps the old line.
int queuerunner::requeue(const refstring& base, const refstring& sender, const refstring& recipients,
                         uint32_t flags, uint32_t size, const refstring& messageid, const refstring& envid)
{
    refstring queue = config->setting(&configsettings::QUEUE);
    storefile* in = store->openfile(base, 1);
    if (!in || !in->stream) {
        store->close(in);
        return 0;
    }
    refstring name;
    storefile* out = store->newtempfile(name, queue);
    if (!out) {
        store->close(in);
        return 0;
    }
    char buffer[4096];
    int n, ok = 1;
    while ((n = store->read(in, buffer, sizeof buffer)) > 0)
        if (store->write(out, buffer, n) != n)
            ok = 0;
    store->close(in);
    // The copy must be complete before its control file exists, since the control is what makes it
    // a queue entry that a runner may pick up.
    if (!store->close(out) || !ok) {
        store->remove(name);
        return 0;
    }
    storefile* control = store->createqueuecontrol(name);
    // One separate line per recipient; the caller has taken off the grouped flag, so each is
    // retried by itself.
    if (control)
        for (const std::string& one : splitrecipients(recipients))
            if (!one.empty() && !store->writequeueline(control, 0, flags, size, sender, refstring(one.c_str()),
                                                       messageid, envid, refstring("")))
                ok = 0;
    if (!control || !store->close(control) || !ok) {
        store->remove(name);
        return 0;
    }
    if (config->VERBOSE)
        config->log(0) << "Requeued: '" << recipients << "' as '" << name << "'\n" << std::flush;
    return 1;
}

// Builds a three-part report (text, delivery status, original message), tries to send it directly
// and queues it if that fails. Gives a positive number when it was sent or queued, otherwise 0.
// Process() does not look at the result, so a report that cannot be made does not hold up the
// queue line.
int queuerunner::report(const refstring& base, const refstring& id, const refstring& sender,
                        const refstring& recipient, uint32_t elapsed, int kind)
{
    // No notification for a notification.
    if (sender.isempty())
        return 0;
    const reporttext* t = textof(kind);
    refstring domain = config->setting(&configsettings::DEFAULT);
    refstring messageid = newmessageid(domain);
    // The boundary keeps to the characters a boundary may hold.
    std::string boundary = "=_" + std::string(messageid.c_str() + 1, messageid.length() - 2);
    boundary = boundary.substr(0, boundary.find('@'));
    time_t now = time(nullptr);
    // Both addresses go into header lines, where a line end inside them would start a header of
    // its own.
    std::string to = oneline(sender);
    std::string rcpt = oneline(recipient);

    std::string head;
    head += "Date: " + std::string(rfc822date(now).c_str()) + "\r\n";
    head += "From: Mail Delivery Subsystem <MAILER-DAEMON@" + oneline(domain) + ">\r\n";
    head += "Message-Id: " + std::string(messageid.c_str()) + "\r\n";
    head += "Subject: " + std::string(t->subject) + "\r\n";
    head += "To: " + to + "\r\n";
    head += "MIME-Version: 1.0\r\n";
    head += "Content-Type: multipart/report; report-type=delivery-status; boundary=\"" + boundary + "\"\r\n";
    head += std::string("Auto-Submitted: auto-generated (") + (kind == reportdelayed ? "delay" : "success") + ")\r\n";
    head += "\r\n--" + boundary + "\r\n\r\n";
    // The time of receipt is counted back from now by the seconds the line has spent in the queue.
    head += "The original message was received at " + std::string(rfc822date(now - elapsed).c_str()) + " from " +
            to + "\r\n";
    head += "Original message id: " + oneline(id) + "\r\n\r\n";
    head += t->heading;
    head += format(t->address, rcpt.c_str());
    head += t->closing;
    head += "\r\n--" + boundary + "\r\nContent-Type: message/delivery-status\r\n\r\n";
    head += "Final-Recipient: RFC822; " + rcpt + "\r\n";
    if (kind == reportdelayed)
        head += "Action: delayed\r\nStatus: 4.4.1\r\n";
    else if (kind == reportrelayed)
        head += "Action: delivered\r\nStatus: 2.0.0\r\n";
    else
        head += "Action: failed\r\nStatus: 5.1.1\r\n";
    head += "Diagnostic-Code: smtp; 999 unknown\r\n";
    head += "Last-Attempt-Date: " + std::string(rfc822date(now).c_str()) + "\r\n";
    head += "\r\n--" + boundary + "\r\nContent-Type: message/rfc822\r\n\r\n";
    std::string tail = "\r\n--" + boundary + "--\r\n";

    // The report is made whole on disk first: it is either handed over or
    // queued from there, never half sent and forgotten.
    refstring name;
    storefile* out = store->newtempfile(name, config->setting(&configsettings::QUEUE));
    if (!out) {
        config->log(0) << "Could not make report for '" << sender << "'\n" << std::flush;
        return 0;
    }
    int ok = store->write(out, head.data(), static_cast<int>(head.size())) == static_cast<int>(head.size());
    storefile* in = store->openfile(base, 1);
    char buffer[1024];
    int n;
    // If the original cannot be opened, the report still goes out with an empty last part; a write
    // that fails spoils the whole report.
    if (in && in->stream)
        while ((n = store->read(in, buffer, sizeof buffer)) > 0)
            if (store->write(out, buffer, n) != n)
                ok = 0;
    store->close(in);
    if (store->write(out, tail.data(), static_cast<int>(tail.size())) != static_cast<int>(tail.size()))
        ok = 0;
    if (!store->close(out) || !ok) {
        store->remove(name);
        config->log(0) << "Could not make report for '" << sender << "'\n" << std::flush;
        return 0;
    }

    // The file is needed until handover() has its answer; after a failure the same file becomes
    // the queued message.
    int handed = handover(name, sender, recipient);
    if (handed > 0) {
        store->remove(name);
        return handed;
    }
    // Not handed over: it waits in the queue like any other message.
    uint32_t flags = 1u << (24 + (config->getrouteclass(domainpartof(sender)) & 7));
    storefile* control = store->createqueuecontrol(name);
    storefile* sized = store->openfile(name, 1);
    // Taken from the finished file, so it covers the head, the original and the closing boundary.
    uint32_t size = sized ? static_cast<uint32_t>(sized->size) : 0;
    store->close(sized);
    if (control && store->writequeueline(control, 0, flags, size, refstring(""), sender, messageid, refstring(""),
                                         refstring("")) &&
        store->close(control)) {
        config->log(0) << "Report to '" << sender << "' queued as '" << name << "'\n" << std::flush;
        return 1;
    }
    if (control)
        store->close(control);
    store->remove(name);
    config->log(0) << "Could not queue report for '" << sender << "'\n" << std::flush;
    return 0;
}

// Sends the report file over SMTP to the report host. Anything but a full success gives 0, and
// report() then queues the file, so a reply lost after the final dot may lead to a second copy but
// not to a lost report.
int queuerunner::handover(const refstring& file, const refstring& sender, const refstring& recipient)
{
    refstring portname = reportport;
    if (portname.isempty())
        portname = config->setting(&configsettings::SMTP_PORT);
    if (portname.isempty())
        portname = "25";
    smtpclient client(*config);
    client.verbose = config->VERBOSE;
    int r = client.open(reporthost, portname, nullptr);
    if (r <= 0) {
        config->log(0) << "Could not connect to '" << reporthost << "' to send report: " << r << "\n" << std::flush;
        return 0;
    }
    // The envelope sender is empty, as report() makes no report for an empty sender; two servers
    // thus cannot go on returning reports to each other.
    r = client.sendenvelope(refstring(""), sender, 0);
    if (r <= 0) {
        config->log(0) << "Could not send report: " << r << " -> '" << sender << "' (original message to '"
                       << recipient << "')\n"
                       << std::flush;
        client.quit();
        return 0;
    }
    storefile* in = store->openfile(file, 1);
    if (!in || !in->stream) {
        store->close(in);
        return 0; // dropped without the final dot: the server discards it
    }
    char buffer[1024];
    int n;
    bool written = true;
    while (written && (n = store->read(in, buffer, sizeof buffer)) > 0)
        written = client.writetext(buffer, n) == n;
    store->close(in);
    if (!written || !client.enddata())
        return 0;
    r = client.readreply();
    refstring last = client.lastreply();
    client.quit();
    // A positive result is not enough: the reply to the finished message has to be a 2xx code
    // before the file may be removed.
    if (r <= 0 || last.c_str()[0] != '2') {
        config->log(0) << "Could not send report: " << r << " -> '" << sender << "' (original message to '"
                       << recipient << "')\n"
                       << std::flush;
        return 0;
    }
    return r;
}
