// listener: base of the protocol listeners. Owns one listening socket and
// runs one thread, the accept loop: it waits at most a second on a socket set
// holding the listening socket and its sessions, admits connections within
// the connection limits (MAXSERVERS per listener, a PEERSHARE share of it
// per peer address, max(512, sum of limits) in all, /=PASSTHRU local
// addresses exempt), runs each session through `launch` (a thread of its own,
// or the web server's event loops),
// reaps sessions whose connection ended, stops sessions that overrun the CGI
// time limit, calls the once-a-second `wakeup`, and feeds the scoreboard
// (core/scoreboard.h), whose files it rewrites every five minutes.
//
// The accept thread never blocks on one connection: stopping a session is a
// request (session::requeststop) and a session is deleted only after its
// thread has been joined.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/netsocket.h"
#include "core/session.h"
#include "core/socketset.h"
#include "core/threadbase.h"

class configfile;
class mailstore;

class listener : public listensocket, public threadbase {
public:
    // Binds (bind address may be null or empty: every address) and, when the
    // port could be bound, puts the listening socket into the set; otherwise
    // logs an error naming the address and port and runs with an empty set.
    listener(const char* bindaddress, const char* porttext, uint32_t socketflags, mailstore* liststore,
             configfile* configuration, int protocolnumber);
    // Stops and joins the loop when it runs, deletes the sessions left (after
    // joining their threads), empties the DNS-name cache. A subclass stops
    // the loop in its own destructor first: the loop calls its overrides.
    ~listener() override;

    // Each protocol listener makes its session (constructed with store,
    // configuration, socket flags and terminator byte); null when it cannot.
    session* newconnection() override = 0;
    // Once a second from the accept loop; the base does nothing.
    virtual void wakeup();
    // Runs an admitted session (its busy flag set): the base starts its
    // thread. False when it could not be run.
    virtual bool launch(session* s);
    // The line sent to a connection refused over the connection limits,
    // before it is closed (with its line end); empty closes without a word.
    // Each protocol gives its own refusal ("421 ...", "-ERR ...", "* BYE ...").
    virtual refstring busyreply();
    // When every place is taken: a listener whose idle connections are
    // cheap to reopen closes one of them for the newcomer (true); the base
    // has none to close.
    virtual bool makeroom();
    // Takes the session back from wherever the listener's launch put it
    // (after it returns nothing else runs it); the base launches threads,
    // which the listener joins itself.
    virtual void letgo(session* s);
    // After each pass over the ready sockets: what launch put off for the
    // whole batch of accepts (the base has nothing).
    virtual void afterscan();

    // The accept loop.
    uint32_t run() override;

    // Adds the maximum to the total of limits and starts the accept loop.
    // Answers 1, 0 when no thread could be started.
    int start(int maxconnections);

    // Makes every accept loop stop its sessions and end (and every session
    // stop at its next isrunning check).
    static void requestshutdown();
    static int shuttingdown();
    // Clears the shutdown flag and the total of limits (tests).
    static void resetshutdown();

    // How many connections one peer address may hold: PEERSHARE percent of
    // `maximum`, but never fewer than 8 (or `maximum` when smaller); all of
    // `maximum` when PEERSHARE is 100 or more (or negative).
    static int peerlimit(int maximum, int sharepercent);

    // 1 when the connection came in on a local address listed (or matched
    // as a pattern) under the configuration symbol "/=PASSTHRU".
    int ispassthru(netsocket* connection);

    // Counters that sessions add to (any thread).
    void countconnection() { connectionsacc.fetch_add(1, std::memory_order_relaxed); }
    void countrequest() { requestsacc.fetch_add(1, std::memory_order_relaxed); }
    void countbytes(uint64_t readbytes, uint64_t sentbytes)
    {
        readacc.fetch_add(readbytes, std::memory_order_relaxed);
        sentacc.fetch_add(sentbytes, std::memory_order_relaxed);
    }

    // True while the listening socket is open.
    bool listening() const { return handle != -1; }

    // Fields.
    mailstore* store;               // the program's store; not owned, sessions clone it
    configfile* config;             // not owned
    socketset sockets;              // the listening socket and the sessions
    // Accumulators of the current minute.
    std::atomic<uint64_t> sentacc{0};
    std::atomic<uint64_t> readacc{0};
    std::atomic<uint64_t> connectionsacc{0};
    std::atomic<uint64_t> requestsacc{0};
    int protocol;                   // scoreboard protocol number 0..11
    std::atomic<int> loopflag{0};   // 1 while the accept loop runs
    std::atomic<int> connections{0}; // admitted and not yet deleted
    int maxconnections = 0;

    // Sum of the maxima of every started listener; the limit on active
    // session threads is the larger of it and minimumlimit.
    static std::atomic<int> totallimits;
    static constexpr int minimumlimit = 512;

protected:
    void debuglog(const refstring& text);

private:
    void admit(session* s);
    void reap(session* s);
    void persecond(uint32_t now);
    void stopall();
    void sweepfinished();
    void restartforinput(session* s);
    void forget(session* s);

    // Sessions removed from the set whose threads have not ended yet.
    std::vector<session*> finishing;
    // This listener's places of each peer address are counted in the
    // process's one table (core/peershares.h) under this number; the
    // address each admitted session was counted under (accept thread only).
    const int placecounter;
    std::unordered_map<session*, std::string> countedpeer;
};
