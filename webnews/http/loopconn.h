// What the files of the web's event loops share (httploop.cpp, the loop
// itself; tunnelrelay.cpp, a CONNECT tunnel's relay; sourcerelay.cpp, an
// answer's producer handed to the loop): a loop, its connections and what
// their epoll events name. Everything here runs on the loop's own thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <future>
#include <mutex>
#include <string>
#include <vector>

class httpsession;

namespace httploop {

struct loop;
struct conn;
struct relay;
struct source;

// What an epoll event names: a connection, the upstream side of a tunnel,
// or an answer's producer. The tag is each record's first member.
enum { conntag, relaytag, sourcetag };

// The head of a tunnel's or a producer's record, the pointer its events carry.
struct attachedrecord {
    int tag;
    conn* c = nullptr;
    explicit attachedrecord(int t) : tag(t) {}
};

// A connection of a loop.
struct conn {
    int tag = conntag;
    httpsession* s = nullptr;
    loop* owner = nullptr;
    // The session's socket as the set watches it: the session's close
    // leaves it open (netsocket::handlewatched) until it leaves the set.
    int fd = -1;
    uint32_t events = 0;       // interest in the set; 0: not in it
    int64_t deadline = 0;      // monotonic ms: closed then (in the pool: its output given up); 0 none
    int64_t idlesince = 0;     // kept alive, nothing buffered: since when
    int64_t wakeat = 0;        // monotonic ms: a timer (penalty wait, held answer)
    bool resume = false;       // at the timer, the request goes on from where it stopped
    bool inpool = false;
    bool expired = false;      // its output was given up while in the pool: it ends on its return
    bool gathering = false;    // handed off once its small body is all here
    bool spooling = false;     // handed off once its large body is all in its file
    bool ready = false;        // in its loop's list of input OpenSSL holds
    bool flagged = false;      // in the list of attached records with events in this pass
    std::promise<void>* releasing = nullptr; // answered when the pool gives it back
    relay* tunnel = nullptr;   // a CONNECT tunnel the loop relays
    source* feed = nullptr;    // an answer's producer the loop reads
    conn* prev = nullptr;
    conn* next = nullptr;
};

enum kind { adoptone, backfrompool, releaseone, evictone, outready };

struct message {
    kind what;
    conn* c = nullptr;
    httpsession* s = nullptr;
    std::promise<void>* done = nullptr;
};

struct loop {
    int ep = -1;
    int wake = -1;
    std::mutex guard;
    std::vector<message> inbox;      // under guard
    // A wake-up was written that the loop has not yet answered by taking
    // its inbox (under guard): a message posted meanwhile is taken with it.
    bool wakesent = false;
    std::atomic<bool> hasmail{false};
    conn list;                       // sentinel of a ring of the connections
    std::atomic<int> idle{0};        // kept-alive connections waiting
    // Connections that want input OpenSSL already holds, which epoll cannot
    // report: read on this pass. `running` is the list being read.
    std::vector<conn*> ready;
    std::vector<conn*>* running = nullptr;
    // Connections whose tunnel or producer had events in this pass: they
    // are stepped after the pass's batch, so that ending one frees nothing
    // a later event of the batch names.
    std::vector<conn*> attached;
    std::atomic<int> evictsowed{0};  // eviction messages not yet carried out
    int64_t lastwork = 0;
    bool cleaned = true;
};

// In the set for `events` (0: out of it).
void setinterest(loop& l, conn& c, uint32_t events);
// Another record's descriptor in the set (0: out of it): false when it
// could not be added.
bool setwatch(loop& l, int fd, void* record, uint32_t& current, uint32_t events);
// Kept alive with nothing to do since `since` (0: busy).
void setidle(loop& l, conn& c, int64_t since);
// Its tunnel or producer is stepped after the batch.
void flagattached(loop& l, conn& c);
// The connection's end: closed, ondone, and handed to its listener.
void finish(loop& l, conn& c);
// Runs the connection's requests while it has a whole head and nothing
// queued, then sets what it waits for.
void drive(loop& l, conn& c, int64_t now);
int64_t idledeadline(httpsession& s, int64_t now);

// tunnelrelay.cpp: a CONNECT tunnel whose upstream is connected and whose
// answer is out.
void startrelay(loop& l, conn& c);
void relaystep(loop& l, conn& c);
// Its upstream leaves the set and is closed; the request is logged.
void endrelay(loop& l, conn& c);

// sourcerelay.cpp: an answer's producer handed over by a pool run
// (httpsession::source), read as the client takes what is queued.
void startsource(loop& l, conn& c, int64_t now);
void sourcestep(loop& l, conn& c, int64_t now);
// The connection ends first: the producer goes (a program's group ended).
void dropsource(loop& l, conn& c);

} // namespace httploop
