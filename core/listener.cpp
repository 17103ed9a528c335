#include "core/listener.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <ostream>

#include "core/configfile.h"
#include "core/lists.h"
#include "core/locks.h"
#include "core/peershares.h"
#include "core/scoreboard.h"
#include "core/servicelog.h"
#include "core/wildcard.h"

std::atomic<int> listener::totallimits{0};

namespace {

std::atomic<int> shutdownflag{0};

constexpr uint32_t minuteseconds = 60;
constexpr uint32_t fileseconds = 300;
// How long shutdown waits for one session's thread after shutting its
// connection down; a thread that does not return is left alone rather than
// freed under it.
constexpr unsigned shutdownjoinms = 10000;

refstring number(long n)
{
    char text[24];
    std::snprintf(text, sizeof text, "%ld", n);
    return refstring(text);
}

} // namespace

listener::listener(const char* bindaddr, const char* porttext, uint32_t socketflags, mailstore* liststore,
                   configfile* configuration, int protocolnumber)
    : listensocket(bindaddr, porttext, socketflags, '\n'), store(liststore), config(configuration),
      protocol(protocolnumber), placecounter(peershares::newcounter())
{
    tzset();
    std::srand(static_cast<unsigned>(std::time(nullptr)));
    if (handle != -1) {
        acceptwithoutwait();
        sockets.add(this);
        loopflag = 1;
    } else {
        refstring where = refstring(bindaddr && *bindaddr ? bindaddr : "0.0.0.0") + ":" + (porttext ? porttext : "") +
                          ": " + bindreason();
        if (config)
            config->log(0) << "Could not listen on " << where.c_str() << "\n";
        else
            errlog() << "Could not listen on " << where.c_str() << "\n";
    }
}

listener::~listener()
{
    if (joinable()) {
        loopflag = 0;
        join();
    }
    stopall();
    if (handle != -1)
        sockets.remove(this);
    session::clearnamecache();
}

void listener::wakeup() {}

bool listener::launch(session* s)
{
    return s->start();
}

int listener::start(int maximum)
{
    maxconnections = maximum;
    totallimits.fetch_add(maximum);
    return threadbase::start() ? 1 : 0;
}

void listener::requestshutdown()
{
    session::stopallsessions();
    shutdownflag = 1;
}

int listener::shuttingdown()
{
    return shutdownflag.load();
}

void listener::resetshutdown()
{
    shutdownflag = 0;
    totallimits = 0;
    session::resetstop();
}

int listener::ispassthru(netsocket* connection)
{
    if (!config || !connection)
        return 0;
    stringlist values;
    config->getsymbols(values, "/=PASSTHRU");
    refstring local = connection->localip();
    refstring v;
    while (values.popfront(v))
        if (!v.isempty() && (v == local || wildcardmatchnocase(local.c_str(), v.c_str())))
            return 1;
    return 0;
}

int listener::peerlimit(int maximum, int sharepercent)
{
    // A browser opens several connections at once: a small MAXSERVERS is not
    // cut below what one ordinary client needs.
    constexpr int floor = 8;
    if (sharepercent >= 100 || sharepercent < 0 || maximum <= floor)
        return maximum;
    int64_t share = static_cast<int64_t>(maximum) * sharepercent / 100;
    return share < floor ? floor : static_cast<int>(share);
}

void listener::debuglog(const refstring& text)
{
    if (config)
        config->log(1) << text.c_str() << "\n";
    else
        errlog() << text.c_str() << "\n";
}

uint32_t listener::run()
{
    sentacc = 0;
    readacc = 0;
    connectionsacc = 0;
    requestsacc = 0;
    scoreboard::allocate();
    uint32_t minuteindex = scoreboard::readback(protocol);
    uint32_t t = session::now();
    uint32_t lastsecond = t, lastminute = t, lastfile = t;
    scoreboard::startallfiletime(t);

    loopflag = 1;
    connections = 0;
    while (loopflag.load()) {
        bool shutdown = shutdownflag.load() != 0;
        if (shutdown) {
            try {
                stopall();
            } catch (...) {
                debuglog("Exception occurred - server shutdown processing");
                leavealllocks();
                continue;
            }
            loopflag = 0;
        } else {
            sockets.wait(1, 0);
        }

        while (!shutdownflag.load() && loopflag.load()) {
            int event = socketset::eventnone;
            netsocket* s = sockets.nextready(event);
            if (!s)
                break;
            if (s == this) {
                // The set has removed and closed the listening socket; go on
                // without accepting rather than spin on a dead handle.
                if (event == socketset::eventclosed || event == socketset::eventerror) {
                    debuglog("Listen socket error");
                    break;
                }
                // The burst of accepts is over: its sessions get going
                // before the rest of the scan.
                if (event == socketset::eventacceptsdone)
                    afterscan();
                continue;
            }
            session* ss = static_cast<session*>(s);
            // A burst of accepts is over: its sessions get going before
            // anything else is done.
            if (event != socketset::eventaccepted)
                afterscan();
            switch (event) {
            case socketset::eventaccepted:
                admit(ss);
                break;
            case socketset::eventinput:
                if (!(s->flags.load() & busyflag))
                    restartforinput(ss);
                break;
            case socketset::eventclosed:
            case socketset::eventerror:
                reap(ss);
                break;
            default:
                break;
            }
        }
        afterscan();

        uint32_t now = session::now();
        try {
            if (shutdown || now != lastsecond) {
                lastsecond = now;
                persecond(now);
            }
            if (shutdown || now - lastminute > minuteseconds) {
                lastminute = now;
                double acc[4] = {static_cast<double>(readacc.exchange(0)), static_cast<double>(sentacc.exchange(0)),
                                 static_cast<double>(connectionsacc.exchange(0)),
                                 static_cast<double>(requestsacc.exchange(0))};
                scoreboard::minutestep(protocol, minuteindex, acc, connections.load(), now);
            }
            if (shutdown || now - lastfile >= fileseconds) {
                lastfile = now;
                scoreboard::writeprotocolfile(protocol, minuteindex);
            }
            scoreboard::writeallfile(minuteindex, now, shutdown ? 1 : 0);
        } catch (...) {
            debuglog("Exception occurred - server cleanup processing");
            leavealllocks();
        }
        sweepfinished();
    }
    loopflag = 0;
    return 0;
}

refstring listener::busyreply()
{
    return refstring();
}

bool listener::makeroom()
{
    return false;
}

void listener::letgo(session*) {}

void listener::afterscan() {}

void listener::admit(session* s)
{
    s->sockset = &sockets;
    s->owner = this;
    int limit = totallimits.load();
    if (limit < minimumlimit)
        limit = minimumlimit;
    bool within = session::activethreads() < limit && connections.load() < maxconnections;
    // One address must not take every slot of the listener (silent or
    // dripping connections held open by a single client).
    std::string peer = s->peerip().c_str();
    int perpeer = peerlimit(maxconnections, config ? config->PEERSHARE : 100);
    bool peerfull = peershares::held(peer, placecounter) >= perpeer;
    // An idle kept-alive connection goes before a newcomer is turned away;
    // it is reaped on a later pass, so the count runs over for a moment.
    if (!within && !peerfull && session::activethreads() < limit && makeroom())
        within = true;
    if ((within && !peerfull) || ispassthru(s)) {
        connections++;
        s->admitted = 1;
        // Passed-through addresses are counted, though past their share.
        peershares::take(peer, placecounter, 1, INT64_MAX);
        countedpeer[s] = peer;
        s->setbusy(1);
        if (!launch(s)) {
            debuglog("Thread start failure, connections = " + number(connections.load()) + " out of " +
                     number(limit));
            sockets.remove(s);
            s->tlsconnection::close();
            forget(s);
        }
        return;
    }
    if (within) {
        debuglog("Ignore connection from " + refstring(peer.c_str()) + ", max connections per address = " +
                 number(perpeer));
    } else {
        // Names the limit that refused: this listener's MAXSERVERS, else the
        // process-wide one.
        int refusing = connections.load() >= maxconnections ? maxconnections : limit;
        debuglog("Ignore connection, max connections = " + number(refusing));
    }
    sockets.remove(s);
    refstring reply = busyreply();
    if (!reply.isempty())
        s->netsocket::write(reply.c_str(), static_cast<int>(reply.length()));
    s->tlsconnection::close();
    delete s;
}

void listener::restartforinput(session* s)
{
    // Input on a session whose thread is still winding down is seen again
    // on the next pass.
    if (s->joinable() && !s->hasended())
        return;
    s->join();
    s->setbusy(1);
    if (!s->start())
        s->setbusy(0);
}

void listener::reap(session* s)
{
    // The set has removed it and closed its socket; its thread has cleared
    // the busy flag and is returning. Never wait for it here.
    if (s->joinable() && !s->hasended()) {
        s->requeststop();
        finishing.push_back(s);
        return;
    }
    s->join();
    s->closeonce();
    forget(s);
}

void listener::sweepfinished()
{
    for (size_t i = 0; i < finishing.size();) {
        session* s = finishing[i];
        if (s->joinable() && !s->hasended()) {
            i++;
            continue;
        }
        finishing[i] = finishing.back();
        finishing.pop_back();
        s->join();
        s->closeonce();
        forget(s);
    }
}

void listener::persecond(uint32_t now)
{
    int limit = 0;
    if (config) {
        // A session's reload may be assigning the settings right now.
        lockguard g(0);
        limit = config->SCRIPTTIMEOUT;
    }
    for (netsocket* m : sockets.members()) {
        if (m == this || m->kind != kindaccepted)
            continue;
        session* s = static_cast<session*>(m);
        if (s->running.load() && s->gatewayrunning.load() && limit > 0 &&
            static_cast<int64_t>(now) - static_cast<int64_t>(s->activitytime.load()) > limit) {
            debuglog("Killed CGI - exceeded time limit");
            s->activitytime = now;
            // The session ends its gateway and its thread returns from the
            // shut-down connection; the scan reaps it then.
            s->requeststop();
        }
        countbytes(s->bytesread.exchange(0), s->bytessent.exchange(0));
    }
    try {
        wakeup();
    } catch (...) {
        debuglog("Exception occurred - server wakeup processing");
        leavealllocks();
    }
}

void listener::stopall()
{
    std::vector<session*> all;
    for (netsocket* m : sockets.members())
        if (m != this && m->kind == kindaccepted)
            all.push_back(static_cast<session*>(m));
    for (session* s : finishing)
        all.push_back(s);
    finishing.clear();

    for (session* s : all)
        s->requeststop();
    for (session* s : all) {
        sockets.remove(s);
        // One run by its listener's launch elsewhere is taken back first
        // (work under way ends on the shut-down connection).
        letgo(s);
        if (!s->joinwithin(shutdownjoinms)) {
            // Freeing it under a live thread would be worse than the leak.
            debuglog("Session thread did not end at shutdown");
            continue;
        }
        s->closeonce();
        forget(s);
    }
}

void listener::forget(session* s)
{
    // Sessions a session added itself (the port forwarder's outbound peer)
    // were never counted in.
    if (s->admitted)
        connections--;
    auto counted = countedpeer.find(s);
    if (counted != countedpeer.end()) {
        peershares::give(counted->second, placecounter, 1);
        countedpeer.erase(counted);
    }
    letgo(s);
    delete s;
}
