#include "webnews/http/httploop.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

#include "core/configfile.h"
#include "core/locks.h"
#include "core/monotonic.h"
#include "core/servicelog.h"
#include "core/socketset.h"
#include "webnews/http/httpsession.h"
#include "webnews/http/loopconn.h"
#include "webnews/http/openfiles.h"
#include "webnews/http/requestpool.h"

namespace httploop {
namespace {

// Deadlines are looked at this often.
constexpr int sweepms = 250;
constexpr int batchmax = 128;

struct loops {
    std::once_flag started;
    std::vector<std::unique_ptr<loop>> all;
    std::atomic<unsigned> next{0};
};

loops& theloops()
{
    // Never destroyed: detached threads may still use it at exit.
    static loops* l = new loops;
    return *l;
}

void wake(loop& l)
{
    {
        std::lock_guard<std::mutex> hold(l.guard);
        if (l.wakesent)
            return;
        l.wakesent = true;
    }
    uint64_t one = 1;
    ssize_t r = ::write(l.wake, &one, sizeof one);
    (void)r;
}

// Loops this thread gave connections to without waking them.
thread_local std::vector<loop*> owedwakes;

// No message waits for a wake-up that another message owes: every post
// wakes the loop unless a wake-up it has not answered yet is under way
// (`later` puts it off to wakeadopted, for a burst of accepts). The loop
// also looks at its inbox on every pass.
void post(loop& l, const message& m, bool later = false)
{
    {
        std::lock_guard<std::mutex> hold(l.guard);
        l.inbox.push_back(m);
        l.hasmail.store(true, std::memory_order_release);
    }
    if (later)
        owedwakes.push_back(&l);
    else
        wake(l);
}

void markready(loop& l, conn& c)
{
    if (!c.ready) {
        c.ready = true;
        l.ready.push_back(&c);
    }
}

} // namespace

void setinterest(loop& l, conn& c, uint32_t events)
{
    if ((events & EPOLLIN) && c.s->loopinputheld())
        markready(l, c);
    events = c.s->loopinterest(events);
    if (c.events == events || c.fd == -1)
        return;
    if (events == 0) {
        ::epoll_ctl(l.ep, EPOLL_CTL_DEL, c.fd, nullptr);
        c.events = 0;
        return;
    }
    epoll_event e{};
    e.events = events;
    e.data.ptr = &c;
    if (::epoll_ctl(l.ep, c.events ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, c.fd, &e) == 0)
        c.events = events;
}

bool setwatch(loop& l, int fd, void* record, uint32_t& current, uint32_t events)
{
    if (current == events)
        return true;
    if (events == 0) {
        ::epoll_ctl(l.ep, EPOLL_CTL_DEL, fd, nullptr);
        current = 0;
        return true;
    }
    epoll_event e{};
    e.events = events;
    e.data.ptr = record;
    if (::epoll_ctl(l.ep, current ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &e) != 0)
        return false;
    current = events;
    return true;
}

void flagattached(loop& l, conn& c)
{
    if (!c.flagged) {
        c.flagged = true;
        l.attached.push_back(&c);
    }
}

int64_t idledeadline(httpsession& s, int64_t now)
{
    return now + static_cast<int64_t>(s.idleseconds()) * 1000;
}

namespace {

void link(loop& l, conn& c)
{
    c.next = l.list.next;
    c.prev = &l.list;
    l.list.next->prev = &c;
    l.list.next = &c;
}

void unlink(conn& c)
{
    c.prev->next = c.next;
    c.next->prev = c.prev;
    c.prev = c.next = nullptr;
}

} // namespace

void setidle(loop& l, conn& c, int64_t since)
{
    if (!c.idlesince && since)
        l.idle.fetch_add(1, std::memory_order_relaxed);
    else if (c.idlesince && !since)
        l.idle.fetch_sub(1, std::memory_order_relaxed);
    c.idlesince = since;
}

namespace {

// The loop lets go of the connection; the session is its listener's again.
void detach(loop& l, conn& c)
{
    if (c.tunnel)
        endrelay(l, c);
    else if (c.s->tunnelfd != -1)
        c.s->endtunnel(0, 0); // connected upstream, but the client went first
    dropsource(l, c);
    // Out of the set before its socket can be closed: no event can name
    // this record once it is freed.
    setinterest(l, c, 0);
    c.fd = -1;
    c.s->handlewatched = false;
    if (c.s->lethandle != -1) {
        ::close(c.s->lethandle);
        c.s->lethandle = -1;
    }
    setidle(l, c, 0);
    if (c.ready)
        std::erase(l.ready, &c);
    if (c.flagged)
        std::replace(l.attached.begin(), l.attached.end(), &c, static_cast<conn*>(nullptr));
    if (l.running)
        std::replace(l.running->begin(), l.running->end(), &c, static_cast<conn*>(nullptr));
    unlink(c);
    c.s->loopconn.store(nullptr);
    delete &c;
}

// Listeners of the connections this loop ended in its current pass.
thread_local std::vector<std::pair<std::shared_ptr<setwaker>, const netsocket*>> endedwakers;

} // namespace

void finish(loop& l, conn& c)
{
    httpsession* s = c.s;
    try {
        // Its descriptor stays open until it has left the set.
        if (s->connected || s->handle != -1)
            s->session::close();
    } catch (...) {
        leavealllocks();
    }
    detach(l, c);
    // A body it was sending no longer counts against its address.
    s->dropspool();
    try {
        s->ondone();
    } catch (...) {
        errlog() << "Exception handled, ondone() processing\n";
        leavealllocks();
    }
    // Its listener reaps it at once; the waker outlives a listener that
    // goes away meanwhile.
    std::shared_ptr<setwaker> waker = s->sockset ? s->sockset->waker : nullptr;
    if (waker)
        endedwakers.emplace_back(std::move(waker), s);
    // Last: from here on the listener may delete it.
    s->setbusy(0);
}

namespace {

// Once a pass of the loop, for the connections it ended (by address only:
// their listeners may have deleted them already).
void wakelisteners()
{
    for (auto& [waker, ended] : endedwakers)
        waker->wake(ended);
    endedwakers.clear();
}

// On the pool thread, its run over: the connection goes back to its loop.
void backfrompoolrun(void* item)
{
    auto* c = static_cast<conn*>(item);
    message m;
    m.what = backfrompool;
    m.c = c;
    post(*c->owner, m);
}

void handoff(loop& l, conn& c)
{
    c.gathering = false;
    c.spooling = false;
    setinterest(l, c, 0);
    c.inpool = true;
    c.deadline = 0;
    requestpool::submit(c.s, c.s->peeraddress.c_str(), &c, backfrompoolrun);
}

// The address's penalty runs out on a timer (no thread waits); the request
// then runs again from where it stopped.
void waitpenalty(loop& l, conn& c, int64_t now)
{
    setidle(l, c, 0);
    setinterest(l, c, 0);
    c.wakeat = now + c.s->penaltyms;
    c.s->penaltyms = 0;
    c.resume = true;
    c.deadline = 0;
}

// The states of a connection between its requests, and what it waits for in
// each. A step that answers a bool answers true when drive goes on with the
// connection now, false when it waits for an event, a timer or the pool (or
// has ended).

// A failed login's answer goes out after its delay.
void holdoutput(loop& l, conn& c)
{
    setidle(l, c, 0);
    setinterest(l, c, 0);
    c.wakeat = c.s->holdingoutput();
    c.deadline = 0;
}

// Queued answers go out as the client takes them, under the idle timeout;
// further input waits behind them.
void awaitoutput(loop& l, conn& c, int64_t now)
{
    setidle(l, c, 0);
    setinterest(l, c, EPOLLOUT);
    c.deadline = idledeadline(*c.s, now);
}

// The rest of an answered request's body is dropped before the next head.
bool discard(loop& l, conn& c, int64_t now)
{
    httpsession* s = c.s;
    if (!s->discardleft || s->dropbody())
        return true;
    if (s->peereof) {
        finish(l, c);
        return false;
    }
    setidle(l, c, 0);
    setinterest(l, c, EPOLLIN | EPOLLRDHUP);
    c.deadline = idledeadline(*s, now);
    return false;
}

// No whole head buffered: more input under the head deadline, or, kept
// alive with nothing buffered, under the idle timeout.
void awaithead(loop& l, conn& c, int64_t now)
{
    httpsession* s = c.s;
    // A head that can never be completed gets no answer.
    if (s->peereof) {
        finish(l, c);
        return;
    }
    if (s->buffered() == 0 && s->requestcount > 0) {
        if (!c.idlesince) {
            setidle(l, c, now);
            c.deadline = idledeadline(*s, now);
            s->trimbuffer();
        }
    } else {
        setidle(l, c, 0);
        s->startheaddeadline();
        c.deadline = s->headdeadlinems();
    }
    setinterest(l, c, EPOLLIN | EPOLLRDHUP);
}

// Runs a buffered head's request (or resumes one) in loop mode, where
// nothing waits: its step code.
int runrequest(loop& l, conn& c, bool resume)
{
    httpsession* s = c.s;
    setidle(l, c, 0);
    s->onloop = 1;
    int r;
    try {
        // One version of the settings for the whole run.
        configpin pin(s->config);
        r = resume ? s->resumerequest() : s->oninput();
    } catch (...) {
        errlog() << "Exception handled, terminating connection\n";
        leavealllocks();
        s->session::close();
        r = 0;
    }
    s->onloop = 0;
    return r;
}

// Switched to TLS: the handshake first, under its deadline; a request that
// asked for the switch goes on after it.
void awaithandshake(loop& l, conn& c)
{
    c.resume = c.s->handoff != httpsession::fromhead;
    c.deadline = c.s->headdeadlinems();
    setinterest(l, c, EPOLLIN | EPOLLRDHUP);
}

// A request bound for the pool: no pool thread waits for a body, so it comes
// in here first. True when the request was refused meanwhile (answered in
// the loop).
bool intake(loop& l, conn& c, int64_t now)
{
    httpsession* s = c.s;
    int taking = s->bodyintake();
    if (taking == httpsession::intakefailed) {
        finish(l, c);
        return false;
    }
    if (taking == httpsession::intakerefused)
        return true;
    if (taking == httpsession::intakespool) {
        int spooled = s->loopspool();
        if (spooled == -2) {
            s->spoolfailed();
            return true;
        }
        if (spooled < 0) {
            finish(l, c);
            return false;
        }
        if (spooled > 0)
            taking = httpsession::intakenone;
    }
    if (taking != httpsession::intakenone) {
        c.gathering = taking == httpsession::intakebuffer;
        c.spooling = taking == httpsession::intakespool;
        setinterest(l, c, EPOLLIN | EPOLLRDHUP);
        c.deadline = idledeadline(*s, now);
        return false;
    }
    handoff(l, c);
    return false;
}

} // namespace

void drive(loop& l, conn& c, int64_t now)
{
    httpsession* s = c.s;
    bool resume = c.resume;
    c.resume = false;
    for (;; resume = false) {
        // A run that closed its connection left its output to go out first.
        bool flushing = s->closeafterflush && s->outpending();
        if ((!s->connected && !flushing) || s->handle == -1 || !s->isrunning()) {
            finish(l, c);
            return;
        }
        if (s->holdingoutput() > now) {
            holdoutput(l, c);
            return;
        }
        s->releaseoutput();
        // A run handed over its answer's producer: the loop reads it as
        // the client takes what is queued, and the request ends with it.
        if (s->source.handed() && !c.feed) {
            startsource(l, c, now);
            return;
        }
        if (s->outpending()) {
            awaitoutput(l, c, now);
            return;
        }
        if (s->closeafterflush) {
            finish(l, c);
            return;
        }
        // A tunnel's upstream is connected and its answer is out: the loop
        // relays from here on.
        if (s->tunnelfd != -1 && !c.tunnel) {
            startrelay(l, c);
            return;
        }
        if (!discard(l, c, now))
            return;
        headscan h = s->scanbuffered();
        if (h.state != headscan::ready && !resume) {
            awaithead(l, c, now);
            return;
        }
        int r = runrequest(l, c, resume);
        if (r == httpsession::steppenalty) {
            waitpenalty(l, c, now);
            return;
        }
        if (r == httpsession::stephandshake) {
            awaithandshake(l, c);
            return;
        }
        if (r == httpsession::steppool) {
            if (intake(l, c, now))
                continue;
            return;
        }
        // A failed request closes the connection once its answers are out.
        if (r <= 0 && !s->outpending() && s->connected) {
            s->session::close();
        } else if (r <= 0)
            s->closeafterflush = true;
    }
}

namespace {

// While the pool runs its request: what the run handed over goes out as the
// client takes it (`writable`: the client took some), under the idle
// timeout, past which the run's output is given up. A held answer (a
// failed login's) waits for the run's end and its timer.
void pooloutput(loop& l, conn& c, int64_t now, bool writable)
{
    httpsession* s = c.s;
    if (s->holdingoutput())
        return;
    while (s->outpending() || s->takeoutput(false)) {
        int r = s->flushout(c.fd);
        if (r < 0) {
            // The run's next write fails, and so it ends.
            s->closeoutput();
            break;
        }
        if (r == 0)
            break;
    }
    bool waiting = s->outpending();
    if (!waiting)
        c.deadline = 0;
    else if (writable || !c.deadline)
        c.deadline = idledeadline(*s, now);
    setinterest(l, c, waiting ? static_cast<uint32_t>(EPOLLOUT) : 0);
}

// A TLS handshake's step: true when the connection goes on to read what
// came with the handshake's last flight.
bool handshake(loop& l, conn& c, int64_t now)
{
    int r = c.s->loophandshake();
    if (r < 0) {
        finish(l, c);
        return false;
    }
    if (r == 0) {
        setinterest(l, c, EPOLLIN | EPOLLRDHUP);
        return false;
    }
    if (c.resume) {
        drive(l, c, now);
        return false;
    }
    return true;
}

// A small body comes into the buffer; the request goes to the pool once it
// is all there.
void gather(loop& l, conn& c)
{
    httpsession* s = c.s;
    if (s->loopread() < 0)
        finish(l, c);
    else if (!s->bodywanted() || s->peereof)
        handoff(l, c);
    else
        setinterest(l, c, EPOLLIN | EPOLLRDHUP);
}

// A large body goes to its spool file; the request goes to the pool once it
// is all there.
void spool(loop& l, conn& c, int64_t now)
{
    httpsession* s = c.s;
    int r = s->loopspool();
    if (r == -2) {
        c.spooling = false;
        s->spoolfailed();
        drive(l, c, now);
    } else if (r < 0)
        finish(l, c);
    else if (r > 0)
        handoff(l, c);
    else {
        c.deadline = idledeadline(*s, now);
        setinterest(l, c, EPOLLIN | EPOLLRDHUP);
    }
}

// Queued answers go out, or input comes into the buffer; then the
// connection's requests run.
void transfer(loop& l, conn& c, uint32_t events, int64_t now)
{
    httpsession* s = c.s;
    // Over TLS either event may be what a read or a write waited for.
    bool tls = s->tlsactive();
    if (s->outpending()) {
        if (!(events & (EPOLLOUT | EPOLLHUP)) && !tls)
            return;
        int r = s->flushout();
        if (r < 0) {
            finish(l, c);
            return;
        }
        if (r == 0) {
            c.deadline = idledeadline(*s, now);
            setinterest(l, c, EPOLLOUT);
            return;
        }
    } else if ((events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP)) || tls) {
        if (s->loopread() < 0) {
            finish(l, c);
            return;
        }
    }
    drive(l, c, now);
}

void handle(loop& l, conn& c, uint32_t events, int64_t now)
{
    if (c.inpool) {
        pooloutput(l, c, now, true);
        return;
    }
    // Input OpenSSL held, for a connection whose producer the loop reads.
    if (c.feed) {
        sourcestep(l, c, now);
        return;
    }
    if (events & EPOLLERR) {
        finish(l, c);
        return;
    }
    if (c.s->handshaking) {
        if (!handshake(l, c, now))
            return;
        events |= EPOLLIN;
    }
    if (c.gathering)
        gather(l, c);
    else if (c.spooling)
        spool(l, c, now);
    else
        transfer(l, c, events, now);
}

void evict(loop& l)
{
    conn* oldest = nullptr;
    for (conn* c = l.list.next; c != &l.list; c = c->next)
        if (c->idlesince && !c->inpool && (!oldest || c->idlesince < oldest->idlesince))
            oldest = c;
    if (oldest)
        finish(l, *oldest);
}

void takeinbox(loop& l, int64_t now)
{
    std::vector<message> taken;
    {
        std::lock_guard<std::mutex> hold(l.guard);
        taken.swap(l.inbox);
        l.wakesent = false;
        l.hasmail.store(false, std::memory_order_relaxed);
    }
    for (message& m : taken) {
        switch (m.what) {
        case adoptone: {
            conn& c = *m.c;
            link(l, c);
            httpsession* s = c.s;
            bool ok = false;
            try {
                ok = s->loopstart();
            } catch (...) {
                leavealllocks();
            }
            if (ok && s->handle != -1) {
                c.fd = s->handle;
                s->handlewatched = true;
            }
            if (!ok || c.fd == -1) {
                finish(l, c);
                break;
            }
            c.deadline = s->headdeadlinems();
            setinterest(l, c, EPOLLIN | EPOLLRDHUP);
            if (!c.events)
                finish(l, c);
            break;
        }
        case backfrompool: {
            conn& c = *m.c;
            c.inpool = false;
            c.s->takeoutput(true);
            if (c.releasing) {
                std::promise<void>* answer = c.releasing;
                detach(l, c);
                answer->set_value();
                break;
            }
            // Its client read nothing for the idle timeout.
            if (c.expired) {
                finish(l, c);
                break;
            }
            // The pool found the address's slot taken: it waits here.
            if (c.s->penaltyms) {
                waitpenalty(l, c, now);
                break;
            }
            drive(l, c, now);
            break;
        }
        case releaseone: {
            auto* c = static_cast<conn*>(m.s->loopconn.load());
            if (c && c->inpool) {
                c->releasing = m.done;
                break;
            }
            if (c)
                detach(l, *c);
            m.done->set_value();
            break;
        }
        case outready:
            if (m.c->inpool)
                pooloutput(l, *m.c, now, false);
            break;
        case evictone:
            evict(l);
            l.evictsowed.fetch_sub(1, std::memory_order_relaxed);
            break;
        }
    }
}

// Input that OpenSSL read ahead: no event comes for it.
void readheld(loop& l, int64_t now)
{
    std::vector<conn*> batch;
    batch.swap(l.ready);
    l.running = &batch;
    for (conn* c : batch) {
        if (!c)
            continue; // ended meanwhile
        c->ready = false;
        if (!c->inpool && (c->events & EPOLLIN))
            handle(l, *c, EPOLLIN, now);
    }
    l.running = nullptr;
}

// Tunnels and producers that had events in the pass's batch.
void stepattached(loop& l, int64_t now)
{
    for (size_t i = 0; i < l.attached.size(); i++) {
        conn* c = l.attached[i];
        if (!c)
            continue; // ended meanwhile
        c->flagged = false;
        if (c->tunnel)
            relaystep(l, *c);
        else if (c->feed)
            sourcestep(l, *c, now);
    }
    l.attached.clear();
}

void sweep(loop& l, int64_t now)
{
    for (conn* c = l.list.next; c != &l.list;) {
        conn* following = c->next;
        if (!c->inpool && c->wakeat && now >= c->wakeat) {
            c->wakeat = 0;
            drive(l, *c, now);
        } else if (!c->inpool && c->deadline && now >= c->deadline)
            finish(l, *c);
        else if (c->inpool && c->deadline && now >= c->deadline) {
            // The run's next write fails, and the connection ends with it.
            c->s->closeoutput();
            c->expired = true;
            c->deadline = 0;
        } else if (c->tunnel && !c->s->isrunning())
            relaystep(l, *c);
        else if (c->feed)
            sourcestep(l, *c, now); // a stop, or a program whose end is looked for
        c = following;
    }
}

void loopthread(loop* lp)
{
    loop& l = *lp;
    heldlogs together;
    epoll_event events[batchmax];
    int64_t lastsweep = monotonicms();
    for (;;) {
        // Log lines wait while there is work; they leave before the loop sleeps.
        int n = heldlogs::pending() || !l.ready.empty() ? ::epoll_wait(l.ep, events, batchmax, 0) : 0;
        if (n <= 0 && l.ready.empty()) {
            heldlogs::flush();
            n = ::epoll_wait(l.ep, events, batchmax, sweepms);
        }
        int64_t now = monotonicms();
        bool woken = false;
        for (int i = 0; i < n; i++) {
            if (!events[i].data.ptr) {
                uint64_t count;
                ssize_t r = ::read(l.wake, &count, sizeof count);
                (void)r;
                woken = true;
                continue;
            }
            void* named = events[i].data.ptr;
            int tag = *static_cast<int*>(named);
            if (tag == relaytag || tag == sourcetag) {
                flagattached(l, *static_cast<attachedrecord*>(named)->c);
                continue;
            }
            conn& c = *static_cast<conn*>(named);
            if (c.tunnel || c.feed)
                flagattached(l, c);
            else
                handle(l, c, events[i].events, now);
        }
        stepattached(l, now);
        // After the batch: a message may end a connection that has an event in it.
        if (woken || l.hasmail.load(std::memory_order_acquire))
            takeinbox(l, now);
        readheld(l, now);
        if (n > 0) {
            l.lastwork = now;
            l.cleaned = false;
        } else if (!l.cleaned && now - l.lastwork >= 1000) {
            // What the requests kept open (files) goes while the server is idle.
            releasekeptfiles();
            l.cleaned = true;
        }
        if (now - lastsweep >= sweepms) {
            lastsweep = now;
            sweep(l, now);
        }
        wakelisteners();
    }
}

bool start()
{
    loops& ls = theloops();
    std::call_once(ls.started, [&ls] {
        int count = std::max(2, static_cast<int>(std::thread::hardware_concurrency()));
        for (int i = 0; i < count; i++) {
            auto l = std::make_unique<loop>();
            l->list.next = l->list.prev = &l->list;
            l->ep = ::epoll_create1(EPOLL_CLOEXEC);
            l->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
            if (l->ep == -1 || l->wake == -1)
                break;
            epoll_event e{};
            e.events = EPOLLIN;
            e.data.ptr = nullptr;
            if (::epoll_ctl(l->ep, EPOLL_CTL_ADD, l->wake, &e) != 0)
                break;
            try {
                std::thread(loopthread, l.get()).detach();
            } catch (const std::system_error&) {
                break;
            }
            ls.all.push_back(std::move(l));
        }
    });
    return !ls.all.empty();
}

} // namespace

bool adopt(httpsession* s, bool later)
{
    if (!s || !start())
        return false;
    loops& ls = theloops();
    loop& l = *ls.all[ls.next.fetch_add(1, std::memory_order_relaxed) % ls.all.size()];
    auto* c = new conn;
    c->s = s;
    c->owner = &l;
    s->loopconn.store(c);
    s->loopowner = &l;
    message m;
    m.what = adoptone;
    m.c = c;
    post(l, m, later);
    return true;
}

void wakeadopted()
{
    for (loop* l : owedwakes)
        wake(*l);
    owedwakes.clear();
}

void release(httpsession* s)
{
    // Not busy: its loop has finished with it (clearing the flag was the
    // last thing it did). Otherwise the loop answers once it is done with it.
    if (!s->loopowner || !(s->flags.load() & netsocket::busyflag))
        return;
    std::promise<void> done;
    std::future<void> answered = done.get_future();
    message m;
    m.what = releaseone;
    m.s = s;
    m.done = &done;
    post(*static_cast<loop*>(s->loopowner), m);
    answered.wait();
}

bool evictidle()
{
    loops& ls = theloops();
    loop* most = nullptr;
    int mostidle = 0;
    for (auto& l : ls.all) {
        int spare = l->idle.load(std::memory_order_relaxed) - l->evictsowed.load(std::memory_order_relaxed);
        if (spare > mostidle) {
            most = l.get();
            mostidle = spare;
        }
    }
    if (!most)
        return false;
    // The loop that owns it closes it; nobody waits for that.
    most->evictsowed.fetch_add(1, std::memory_order_relaxed);
    message m;
    m.what = evictone;
    post(*most, m);
    return true;
}

void outputready(httpsession* s)
{
    auto* c = static_cast<conn*>(s->loopconn.load());
    if (!c)
        return;
    message m;
    m.what = outready;
    m.c = c;
    post(*c->owner, m);
}

int threads()
{
    return static_cast<int>(theloops().all.size()) + requestpool::threads();
}

} // namespace httploop
