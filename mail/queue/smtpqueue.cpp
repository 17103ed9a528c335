/*
 * Sends queued mail over SMTP, either line by line or, in smart host mode, one whole entry in a
 * single transaction. A run first turns remote-run requests into domains to release, then lets the
 * base class hand entries to workers. Both ways end in deliver, which asks findroutes for a list
 * of hosts and talks to the first one that takes the connection. Routes are kept in a cache shared
 * by all workers under one lock. The recipients refused or deferred by a delivery stay in
 * thread-local strings, so they must be read on the same thread before its next deliver.
 */
#include "mail/queue/smtpqueue.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <ostream>
#include <set>
#include <string>
#include <strings.h>
#include <vector>

#include "core/configfile.h"
#include "core/dnsresolver.h"
#include "core/lists.h"
#include "core/locks.h"
#include "core/skiplist.h"
#include "core/wildcard.h"
#include "mail/smtp/domainsyntax.h"
#include "mail/smtp/smtpclient.h"
#include "store/mailstore.h"
#include "store/queueline.h"

refstring smtpqueue::dnsport = "53";

namespace {

constexpr int lockmxcache = 6;
// Held in deliver while the outcome of a transaction is logged, so that lines put together from
// several pieces by different workers do not mix.
constexpr int lockdeliverylog = 12;

// Domain as written in the address -> its last answered route. Lock 6.
skiplist<routerecord>& mxcache()
{
    // One cache for the process, not one per runner. The reference is handed out bare, so the
    // caller must hold lockmxcache for as long as it uses it.
    static skiplist<routerecord> cache(0);
    return cache;
}

// Of the last deliver of each worker.
thread_local refstring lastrejected;
thread_local refstring lastdeferred;

// Cuts blanks and tabs at the end only; leading ones stay.
std::string trimmed(const refstring& text)
{
    std::string s = text.c_str();
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.pop_back();
    return s;
}

// Three or more dots and no letter: a dotted address.
bool isdottedaddress(const std::string& s)
{
    int dots = 0;
    for (char c : s) {
        if (c == '.')
            dots++;
        if (std::isalpha(static_cast<unsigned char>(c)))
            return false;
    }
    return dots >= 3;
}

// Server replies go into the log through this, with or without their own line end. An empty reply
// gives a lone line end, and the empty test must come before back().
std::string withlineend(const refstring& line)
{
    std::string s = line.c_str();
    if (s.empty() || s.back() != '\n')
        s += '\n';
    return s;
}

// "2M" -> 2097152, "500K" -> 512000, "1000" -> 1000.
uint64_t sizelimitof(const refstring& value)
{
    uint64_t n = std::strtoull(value.c_str(), nullptr, 10);
    // strtoull stopped at the first character that is no digit, so only the unit is still to be
    // found. Text that does not start with a number gives 0.
    if (std::strpbrk(value.c_str(), "Kk"))
        return n * 1024;
    if (std::strpbrk(value.c_str(), "Mm"))
        return n * 1048576;
    return n;
}

} // namespace

// An empty port name means 25. The queuesmtp mask limits the runner to the queue lines that carry
// this flag. Clearing the cache also drops routes learned by any other smtpqueue alive at the
// time.
smtpqueue::smtpqueue(const refstring& portname, mailstorebase* source, configfile* configuration)
    : queuerunner(portname.isempty() ? refstring("25") : portname, source, configuration, queuesmtp)
{
    lockguard hold(lockmxcache);
    mxcache().clear();
}

smtpqueue::~smtpqueue()
{
    // The workers use the cache: they end before it is emptied.
    stopping = 1;
    // The base destructor waits as well, but by then virtual calls such as deliver and process
    // would reach the base versions, so the wait has to happen here. The cache lock is taken only
    // afterwards: a worker may need it to finish.
    join();
    lockguard hold(lockmxcache);
    mxcache().clear();
}

refstring smtpqueue::rejected()
{
    return lastrejected;
}

refstring smtpqueue::deferred()
{
    return lastdeferred;
}

// Gives the base class the result of the deliver just made. It must run on the worker's own
// thread, as any other thread sees its own pair of strings.
void smtpqueue::lastoutcome(refstring& rejectedout, refstring& deferredout)
{
    rejectedout = lastrejected;
    deferredout = lastdeferred;
}

// Answers whether a record exists, not whether it is still fresh: an expired one is found too.
int smtpqueue::cachedroute(const refstring& domain, routerecord& out)
{
    lockguard hold(lockmxcache);
    return mxcache().find(domain, out);
}

// Also drops the expired records that findroutes falls back on when DNS lists no host for a
// domain.
void smtpqueue::forgetroutes()
{
    lockguard hold(lockmxcache);
    mxcache().clear();
}

int smtpqueue::run(int threaded, int maxthreads, int arg)
{
    // The requests are read before the base run starts, so this very pass already releases their
    // domains.
    if (store && config) {
        stringlist requests;
        store->listremotequeue(requests, config->setting(&configsettings::QUEUE));
        refstring base;
        while (requests.popfront(base)) {
            refstring domain;
            // Only the domain is wanted, so the request is closed at once and then removed. It is
            // used up even when it names no domain.
            store->close(store->openremoterequest(base, domain));
            store->remove(base);
            // runnow holds lower-cased domains, so a request written in capitals must be folded
            // before it is inserted.
            domain.lower();
            if (!domain.isempty()) {
                std::lock_guard<std::mutex> hold(runnowguard);
                runnow.insert(domain, refstring(""));
            }
        }
    }
    return queuerunner::run(threaded, maxthreads, arg);
}

// Answers 1 only when a smart host is set and one exemption is exactly "*". With narrower patterns
// such as *.example.org the answer is 0, and findroutes sends just the matching domains to the
// smart host.
int smtpqueue::smarthostmode()
{
    if (config->setting(&configsettings::SMART_HOST).isempty())
        return 0;
    stringlist exempt;
    config->getsymbols(exempt, refstring("/=EXEMPT"));
    refstring value;
    while (exempt.popfront(value))
        if (value.equals("*"))
            return 1;
    return 0;
}

int smtpqueue::process()
{
    // Asked again for each entry, so a changed configuration takes effect from the next entry on.
    if (!smarthostmode())
        return queuerunner::process();
    return processsmarthost();
}

// Every line of the entry in one transaction with the smart host. There is
// no schedule in this mode: a temporary failure leaves the entry for the
// next run; a permanent one is reported and ends it.
int smtpqueue::processsmarthost()
{
    refstring base;
    std::vector<std::string> released;
    // Claimed without the look at due lines (whenworth is false), since retry times do not count
    // in this mode.
    storefile* f = claimentry(base, released, false);
    if (!f)
        return 0;
    claimhold claim{store, f};

    uint32_t hold, flags, size, elapsed;
    refstring sender, recipient, messageid, envid, orcpt;
    int notdue, warn, final;
    int pending = 0;
    std::string list;
    // The value of f->size after a read serves as the mark of the line just read. The second pass
    // uses it to recognise the lines that were part of this transaction.
    std::set<uint64_t> collected;
    uint32_t lastflags = 0, lastsize = 0;
    refstring lastsender, lastmessageid, lastenvid;
    uint32_t lastelapsed = 0;
    int32_t now = static_cast<int32_t>(queueclocknow());
    while (store->readqueueline(f, hold, flags, size, sender, recipient, messageid, envid, orcpt, notdue, warn,
                                final, elapsed)) {
        if (notdue && final)
            continue; // finished
        // Only a hold time in the future keeps a line back here: with now 1000 and hold 1600 it
        // waits, unless a remote-run request releases it.
        bool held = now < static_cast<int32_t>(hold) && !releasedby(released, flags, recipient);
        // Lines of another runner (print, news) are not ours to send.
        if (!(flags & mask) || held) {
            // pending counts the lines that must outlive this pass; while it is above 0 the entry
            // is not removed.
            pending++;
            continue;
        }
        if (!list.empty())
            list += ',';
        list += recipient.c_str();
        collected.insert(f->size);
        // Each collected line overwrites these, so the values of the last one serve the whole
        // transaction and its notifications.
        lastflags = flags;
        lastsize = size;
        lastsender = sender;
        lastmessageid = messageid;
        lastenvid = envid;
        lastelapsed = elapsed;
    }
    if (store->good(f))
        pending++; // a line that did not read: keep the entry
    if (list.empty()) {
        // Nothing to send. With pending at 0 only finished lines were read and the entry can go;
        // the claim is given back before the removal.
        claim.close();
        if (pending == 0)
            store->remove(base);
        return 1;
    }

    int status = 0;
    refstring id = lastenvid.isempty() ? lastmessageid : lastenvid;
    refstring recipients(list.c_str());
    // deliver picks the route by the first recipient's domain alone. Mixed domains can still share
    // the transaction, because the "*" exemption makes findroutes answer the smart host for each
    // of them.
    int delivered = deliver(base, id, lastsender, recipients, &status, lastflags, static_cast<long>(lastsize));
    std::set<std::string> keep; // deferred recipients stay in the entry
    if (delivered) {
        for (const std::string& a : splitrecipients(lastdeferred))
            if (!a.empty())
                keep.insert(a);
        if (!lastrejected.isempty())
            notify(lastflags, base, id, lastsender, lastrejected, lastelapsed, reportrefused);
        if (status == 5)
            notify(lastflags, base, id, lastsender, recipients, lastelapsed, reportrelayed);
    } else if (status != 0) {
        // keep stays empty after a permanent failure, so the second pass marks the collected lines
        // as done and they are not tried again.
        config->log(0) << "Failed: '" << recipients << "'\n" << std::flush;
        notify(lastflags, base, id, lastsender, recipients, lastelapsed, reportfailed);
    } else {
        claim.close(); // all of it again next run
        return 1;
    }

    // Mark the lines that are done, before the claim is given back: a crash
    // or another claim before the removal must not send them again.
    int left = pending;
    store->rewind(f);
    // Starts at a value meant to match no line. Later it holds the mark of the line just updated,
    // so that the same line is passed over if it is read again.
    uint64_t updatedat = UINT64_MAX;
    while (store->readqueueline(f, hold, flags, size, sender, recipient, messageid, envid, orcpt, notdue, warn,
                                final, elapsed)) {
        uint64_t at = f->size;
        if (at == updatedat || !collected.count(at))
            continue;
        // keep holds bare addresses as the client lists them, so the recipient of the queue line
        // is brought to that form before the comparison.
        if (keep.count(smtpclient::addressof(recipient).c_str())) {
            left++;
            continue;
        }
        // A line that cannot be marked stops the pass and keeps the entry.
        if (!store->updateretry(f, hold, 1)) {
            left++;
            break;
        }
        updatedat = at;
    }
    if (!claim.close())
        left++;
    // Example: of three lines one is held (pending 1) and two are sent, one of them deferred. left
    // is then 2 and the entry stays. It goes only when no line is held, deferred or unmarked.
    if (left == 0)
        store->remove(base);
    return 1;
}

// Fills route and answers its kind. The order matters: exempt domains go to the smart host,
// literal addresses and localhost to themselves, then come the fresh cache record, DNS, the
// expired record, and last the smart host or routeunknown.
int smtpqueue::findroutes(const refstring& domainin, routerecord& route)
{
    route = routerecord();
    std::string domain = trimmed(domainin);
    refstring d(domain.c_str());
    refstring smarthost = config->setting(&configsettings::SMART_HOST);
    // A single host of kind routedirect. deliver then adds no smart host behind it and leaves the
    // cache alone, as both are done for routeexchangers only.
    auto only = [&route](const refstring& host) {
        route.host = host;
        route.hosts.emplace_back(0, host);
        return routedirect;
    };
    // For the cases where DNS could not be asked or gave no usable answer: without a smart host
    // the mail waits instead of failing.
    auto smarthostorlater = [&] { return smarthost.isempty() ? static_cast<int>(routelater) : only(smarthost); };

    if (!smarthost.isempty()) {
        stringlist exempt;
        config->getsymbols(exempt, refstring("/=EXEMPT"));
        refstring pattern;
        while (exempt.popfront(pattern))
            if (strcasecmp(domain.c_str(), pattern.c_str()) == 0 || wildcardmatch(domain.c_str(), pattern.c_str(), 1, 0))
                return only(smarthost);
    }
    // An address literal names the host itself: no MX look-up.
    if (isaddressliteral(domain))
        return only(refstring(literaladdress(domain).c_str()));
    if (isdottedaddress(domain) || strcasecmp(domain.c_str(), "localhost") == 0)
        return only(d);

    routerecord cached;
    int found;
    {
        // The record is copied out so that the lock is not held during the DNS queries below.
        lockguard hold(lockmxcache);
        found = mxcache().find(d, cached);
    }
    uint32_t now = static_cast<uint32_t>(time(nullptr));
    // Stored at 1000 with lifetime 300, a record is used up to 1299 and looked up again from 1300.
    // The subtraction is unsigned, so after the clock was set back the age becomes huge and the
    // record counts as expired.
    if (found && !cached.hosts.empty() && now - cached.stored < cached.lifetime) {
        route = cached;
        return routeexchangers;
    }

    refstring primary = config->setting(&configsettings::DNS);
    refstring alternate = config->setting(&configsettings::DNSALT);
    // The system's name servers are asked for only when the configuration names none; localhost is
    // the last resort.
    if (primary.isempty())
        getsystemnameservers(primary, alternate);
    if (primary.isempty())
        primary = "localhost";
    dnsresolver resolver;
    if (resolver.connect(primary, dnsport) < 0) {
        if (alternate.isempty()) {
            config->log(1) << "No DNS connection (" << primary << ")\n" << std::flush;
            return smarthostorlater();
        }
        // The alternate server is used only when the first cannot be connected, not when a query
        // to the first one fails.
        if (resolver.connect(alternate, dnsport) < 0) {
            config->log(1) << "No DNSALT connection (" << alternate << ")\n" << std::flush;
            return smarthostorlater();
        }
    }
    std::vector<std::pair<uint16_t, refstring>> exchangers;
    uint32_t ttl = 0;
    int listed = resolver.queryallmx(d, exchangers, ttl);
    bool nullmx = false;
    if (listed > 0) {
        // Only root exchanges (RFC 7505): the domain takes no mail.
        nullmx = true;
        for (const auto& [preference, host] : exchangers)
            if (!host.isempty()) {
                route.hosts.emplace_back(preference, host);
                nullmx = false;
            }
    } else if (listed == 0) {
        // No MX: the address records.
        int32_t floor = -1;
        // floor starts at -1 so that a 0 set by the query can be told apart. No answer with floor
        // 0 counts as a null MX, and a connection lost on the way counts as no DNS answer.
        // Otherwise the host list stays empty and the domain may turn out unknown.
        const char* answer = resolver.query(d, floor, ttl);
        if (answer)
            route.hosts.emplace_back(floor, refstring(answer));
        else if (floor == 0)
            nullmx = true;
        else if (!resolver.connected)
            listed = -1;
    }
    // A name server that failed, in the middle or by its reply code, says
    // nothing about the domain: try again later rather than bounce.
    if (route.hosts.empty() && !nullmx && resolver.servfail)
        listed = -1;
    resolver.disconnect();
    if (nullmx)
        return routenullmx;
    if (listed < 0) {
        config->log(1) << "No DNS answer for... '" << d << "'\n" << std::flush;
        return smarthostorlater();
    }

    if (!route.hosts.empty()) {
        route.host = route.hosts.front().second;
        route.preference = route.hosts.front().first;
        // now was taken before the queries, so the lifetime runs out slightly early rather than
        // late.
        route.stored = now;
        route.lifetime = ttl;
        lockguard hold(lockmxcache);
        mxcache().insert(d, route);
        return routeexchangers;
    }
    // DNS answered but listed no host. An earlier record, though expired, is then used for one
    // more lifetime before the domain is treated as unknown.
    if (found && !cached.hosts.empty()) {
        cached.stored = now;
        route = cached;
        lockguard hold(lockmxcache);
        mxcache().insert(d, cached);
        return routeexchangers;
    }
    if (config->VERBOSE > 0)
        config->log(1) << "No MX/A for... '" << d << "'\n" << std::flush;
    return smarthost.isempty() ? static_cast<int>(routeunknown) : only(smarthost);
}

int smtpqueue::deliver(const refstring& base, const refstring& id, const refstring& sender,
                       const refstring& recipients, int* status, uint32_t flags, long size)
{
    // Cleared first, so that a delivery that fails early does not leave the lists of the one
    // before.
    lastrejected = "";
    lastdeferred = "";
    *status = statusretry;
    std::string first = recipients.c_str();
    first = first.substr(0, first.find(','));
    refstring domain = domainpartof(refstring(first.c_str()));

    int verbose = config->VERBOSE;
    refstring smarthost = config->setting(&configsettings::SMART_HOST);
    routerecord route;
    int kind = findroutes(domain, route);
    if (kind == routelater)
        kind = findroutes(domain, route); // one more look-up
    // Tested before any fallback to the smart host below, so a domain that declares it takes no
    // mail fails for good even when a smart host is set.
    if (kind == routenullmx) {
        config->log(1) << "No mail accepted by... '" << domain << "' (null MX)\n" << std::flush;
        *status = statusfailed;
        return 0;
    }
    refstring exemption("/=SIZEEXEMPT");
    config->getsymbol(exemption);
    // With a limit of 2M a message of 3000000 bytes is above 2097152 and goes to the smart host
    // alone. The kind becomes routedirect, so this detour does not touch the cached route of the
    // domain.
    if (!smarthost.isempty() && !exemption.isempty() && static_cast<uint64_t>(size) > sizelimitof(exemption)) {
        route.hosts.assign(1, {0, smarthost});
        kind = routedirect;
    }
    // Counted before the smart host is appended; the cache update below uses it to leave the smart
    // host out.
    size_t exchangers = route.hosts.size();
    // The smart host is the last resort when no exchanger takes the connection.
    if (kind == routeexchangers && !smarthost.isempty())
        route.hosts.emplace_back(65535, smarthost);
    // Only routeunknown is permanent. After routelater the status is still statusretry.
    if (route.hosts.empty()) {
        if (kind == routeunknown || verbose > 0)
            config->log(1) << "No route for... '" << domain << "'\n" << std::flush;
        if (kind == routeunknown)
            *status = statusfailed;
        return 0;
    }

    std::vector<refstring> tried;
    // Only a failed connection leads to the next host. Once a host has answered, the function
    // returns in that same round, whatever the outcome.
    for (size_t i = 0; i < route.hosts.size(); i++) {
        int preference = route.hosts[i].first;
        refstring host = route.hosts[i].second;
        bool again = false;
        // A host listed twice, or a smart host that is also an exchanger, is tried only once.
        for (const refstring& t : tried)
            again = again || t.equals(host.c_str());
        if (again)
            continue;
        tried.push_back(host);
        if (verbose > 1)
            config->log(1) << "Mail server for '" << domain << "' (priority " << preference << ") is '" << host
                           << "'\n"
                           << std::flush;

        smtpclient client(*config);
        client.verbose = verbose;
        client.tlsrequired = (flags & queuestarttls) ? 1 : 0;
        bool viasmarthost = !smarthost.isempty() && host == smarthost;
        refstring portname = port;
        if (viasmarthost) {
            // SMART_PORT applies to the smart host only; the other hosts are reached on the
            // runner's own port.
            refstring smartport = config->setting(&configsettings::SMART_PORT);
            if (!smartport.isempty())
                portname = smartport;
        }
        refstring certfile = config->setting(&configsettings::CERTFILE);
        int r = client.open(host, portname, certfile.isempty() ? nullptr : certfile.c_str());
        if (r <= 0) {
            if (verbose > 0)
                config->log(1) << "Could not connect to '" << host << "' for '" << recipients << "', status=" << r
                               << "\n"
                               << std::flush;
            if (kind == routeexchangers) {
                lockguard hold(lockmxcache);
                // Forgets the route, so that a later delivery asks DNS again, unless another
                // exchanger answers in this call.
                mxcache().remove(domain);
            }
            continue;
        }
        if (kind == routeexchangers && i > 0 && i < exchangers) {
            // Remembered again (a failed host removed it), with the host that answered.
            routerecord answered = route;
            // Example: exchangers A and B with the smart host behind them. A fails and the record
            // is removed; B answers, and A and B are stored again with B as the host. The stored
            // time is the old one, so the lifetime is not extended.
            answered.hosts.resize(exchangers);
            answered.host = host;
            answered.preference = preference;
            lockguard hold(lockmxcache);
            mxcache().insert(domain, answered);
        }
        count(2, 1);
        if (client.tlsrequired && !client.tlsactive()) {
            *status = statusnotls;
            return 0; // dropped without QUIT
        }
        client.dsn = (flags & queuenotifysuccess) ? 1 : 0;
        client.retfull = (flags & queueretfull) ? 1 : 0;
        client.envid = id;
        client.body8bit = (flags & queue8bitmime) ? 1 : 0;
        // The sender wants a success notification but this server cannot send one. Once it accepts
        // the message, statusrelayed makes this side report it as relayed.
        bool nodsn = (flags & queuenotifysuccess) && (!client.ehlo || !client.havedsn);

        int accepted = 0;
        r = client.sendenvelope(sender, recipients, size);
        if (r > 0) {
            storefile* in = store->openfile(base, 1);
            if (!in || !in->stream) {
                store->close(in);
                config->log(1) << "Could not open message '" << base << "'\n" << std::flush;
                return 0; // dropped without the final dot: nothing was delivered
            }
            char buffer[1024];
            int n;
            bool sent = true;
            while (sent && (n = store->read(in, buffer, sizeof buffer)) > 0) {
                // A short write ends the loop. The final dot is then not sent, and final becomes
                // -1.
                sent = client.writetext(buffer, n) == n;
                // exchange(0) takes the bytes and resets the client's counter, so the same call
                // after quit adds only what came since.
                count(0, client.bytesread.exchange(0));
                count(1, client.bytessent.exchange(0));
            }
            store->close(in);
            if (sent)
                sent = client.enddata();
            int final = sent ? client.readreply() : -1;
            refstring last = client.lastreply();
            // Acceptance needs a good result and a 2xx reply. A 5xx reply fails for good; anything
            // else, such as 451 or an empty reply, leaves statusretry.
            if (final > 0 && last.c_str()[0] == '2') {
                lockguard hold(lockdeliverylog);
                config->log(0) << "Message to='" << recipients << "' with id='" << id << "' size=" << size
                               << " accepted for delivery by host='" << host << "'\n"
                               << std::flush;
                lastrejected = client.rejected();
                lastdeferred = client.deferred();
                if (nodsn)
                    *status = statusrelayed;
                accepted = 1;
            } else if (last.c_str()[0] == '5') {
                lockguard hold(lockdeliverylog);
                config->log(0) << "Not accepted for '" << recipients << "', by host: '" << host << "' ... "
                               << withlineend(last) << std::flush;
                *status = statusfailed;
            } else {
                lockguard hold(lockdeliverylog);
                config->log(0) << "Delivery incomplete to host '" << host << "', for: '" << recipients
                               << "', will try again later ... " << withlineend(last) << std::flush;
            }
        } else {
            // Example: one recipient is refused with 550 and another with 451. deferred is not
            // empty, so the whole group is tried again.
            refstring last = client.lastreply();
            // Permanent only when the server said so (5xx) for the sender or
            // for every recipient; a 4xx or a lost connection is tried again.
            bool permanent = last.c_str()[0] == '5' && client.deferred().isempty();
            lockguard hold(lockdeliverylog);
            if (permanent) {
                config->log(0) << "Not accepted for '" << recipients << "', by host: '" << host << "' ... "
                               << withlineend(last) << std::flush;
                *status = statusfailed;
            } else {
                config->log(0) << "Could not post for: '" << recipients << "', will try again later ... "
                               << withlineend(last) << std::flush;
            }
        }
        client.quit();
        // Counts refused transactions too, not just accepted ones.
        count(3, 1);
        count(0, client.bytesread.exchange(0));
        count(1, client.bytessent.exchange(0));
        return accepted;
    }
    // No host took the connection. The status is still statusretry, so the mail stays queued.
    return 0;
}
