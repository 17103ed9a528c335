#include "core/requestpool.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <mutex>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

#include "core/monotonic.h"
#include "core/servicelog.h"
#include "core/session.h"

namespace requestpool {
namespace {

// A run longer than this counts as stuck: a worker is added beside it.
constexpr int64_t stuckms = 50;
constexpr int watchms = 20;
constexpr int maxworkers = 1024;
// Events one wait takes: a busy worker runs several connections per wake.
constexpr int batchmax = 16;
constexpr int runsinarow = 8;
enum { waiting = 0, taken = 1, handedback = 2 };

// One place of a waiting session. Its state word: the generation (bumped
// each time the place is given back, so an event meant for an earlier
// session is known as stale) and three flags. The request path takes no
// lock: whoever turns `claimed` on with a compare-exchange owns the session
// until it turns it off; an event that finds it claimed leaves `missed`, and
// the owner then arms the connection again before it lets go.
constexpr uint64_t inuse = 1, claimed = 2, missed = 4;
constexpr int genshift = 3;

struct slot {
    std::atomic<uint64_t> state{0};
    std::atomic<int64_t> deadline{0}; // monotonic ms; the connection is shut down then
    std::atomic<session*> s{nullptr}; // valid while in use
};

constexpr uint32_t chunkslots = 1024;
constexpr uint32_t maxchunks = 1024;

struct pool {
    int ep = -1;
    std::once_flag started;
    // Places: chunks that are never freed, so a stale event can always be
    // checked against its place.
    std::atomic<slot*> chunks[maxchunks] = {};
    std::atomic<uint32_t> allocated{0};
    std::mutex placeguard;          // the free list and new chunks
    std::vector<uint32_t> freeplaces;
    // Workers.
    std::mutex workerguard;
    int base = 0;
    int count = 0;
    bool workerused[maxworkers] = {};
    // Each worker's held log lines (under the worker guard).
    heldlogs* holders[maxworkers] = {};
    // When each worker's current run began (0: waiting for input).
    std::atomic<int64_t> since[maxworkers];
    // The events each worker took in its last wait and has not run yet.
    struct batch {
        std::atomic<uint64_t> data[batchmax];
        std::atomic<int> state[batchmax]; // waiting, taken by the worker, handed back
        std::atomic<int> count{0};
    };
    batch batches[maxworkers];
};

std::atomic<void (*)()> idlecleanup{nullptr};

pool& thepool()
{
    // Never destroyed: detached workers may still wait on it at exit.
    static pool* p = new pool;
    return *p;
}

slot& place(pool& p, uint32_t index)
{
    return p.chunks[index / chunkslots].load(std::memory_order_acquire)[index % chunkslots];
}

uint64_t eventdata(uint32_t index, uint64_t state)
{
    return (static_cast<uint64_t>(index) << 32) | ((state >> genshift) & 0xffffffffu);
}

bool samegeneration(uint64_t state, uint64_t data)
{
    return ((state >> genshift) & 0xffffffffu) == (data & 0xffffffffu);
}

bool arm(pool& p, int fd, uint32_t index, uint64_t state, int op)
{
    epoll_event e{};
    // Edge-triggered: a waiting connection costs no call to wait again. A
    // session parks only with its socket read empty (see session::parkpending),
    // and an edge that comes while it is claimed is kept as missed.
    e.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
    e.data.u64 = eventdata(index, state);
    return ::epoll_ctl(p.ep, op, fd, &e) == 0;
}

// Lets go of a claimed place whose connection is armed. An event that came
// meanwhile was spent on a claimed place: with `keep` the place stays
// claimed and true tells the caller to run the session again; else it is
// armed again so the event comes back.
bool unclaim(pool& p, slot& sl, uint32_t index, int fd, bool keep = false)
{
    for (;;) {
        uint64_t st = sl.state.load(std::memory_order_acquire);
        if (st & missed) {
            if (sl.state.compare_exchange_weak(st, st & ~missed, std::memory_order_acq_rel)) {
                if (keep)
                    return true;
                arm(p, fd, index, st, EPOLL_CTL_MOD);
            }
            continue;
        }
        if (sl.state.compare_exchange_weak(st, st & ~claimed, std::memory_order_acq_rel))
            return false;
    }
}

// Gives a place back; its generation moves on. The caller owns it.
void freeplace(pool& p, slot& sl, uint32_t index)
{
    uint64_t st = sl.state.load(std::memory_order_acquire);
    sl.s.store(nullptr);
    sl.state.store(((st >> genshift) + 1) << genshift, std::memory_order_release);
    std::lock_guard<std::mutex> hold(p.placeguard);
    p.freeplaces.push_back(index);
}

// A free place, claimed and in use; false when none can be made.
bool takeplace(pool& p, session* s, uint32_t& index)
{
    std::lock_guard<std::mutex> hold(p.placeguard);
    if (p.freeplaces.empty()) {
        uint32_t n = p.allocated.load();
        if (n / chunkslots >= maxchunks)
            return false;
        slot* chunk = new (std::nothrow) slot[chunkslots];
        if (!chunk)
            return false;
        p.chunks[n / chunkslots].store(chunk, std::memory_order_release);
        for (uint32_t i = chunkslots; i > 0; i--)
            p.freeplaces.push_back(n + i - 1);
        p.allocated.store(n + chunkslots, std::memory_order_release);
    }
    index = p.freeplaces.back();
    p.freeplaces.pop_back();
    slot& sl = place(p, index);
    sl.s.store(s);
    uint64_t st = sl.state.load(std::memory_order_relaxed);
    sl.state.store(st | inuse | claimed, std::memory_order_release);
    return true;
}

// The session of an event, claimed; null when the event is stale or the
// place's owner will arm it again.
session* claim(pool& p, uint64_t data, slot*& found)
{
    uint32_t index = static_cast<uint32_t>(data >> 32);
    if (index >= p.allocated.load(std::memory_order_acquire))
        return nullptr;
    slot& sl = place(p, index);
    for (;;) {
        uint64_t st = sl.state.load(std::memory_order_acquire);
        if (!(st & inuse) || !samegeneration(st, data))
            return nullptr;
        if (!(st & claimed)) {
            if (sl.state.compare_exchange_weak(st, st | claimed, std::memory_order_acq_rel)) {
                found = &sl;
                return sl.s.load();
            }
            continue;
        }
        if ((st & missed) || sl.state.compare_exchange_weak(st, st | missed, std::memory_order_acq_rel))
            return nullptr;
    }
}

void workerloop(int worker);

// Under the worker guard.
bool addworker(pool& p)
{
    int w = 0;
    while (w < maxworkers && p.workerused[w])
        w++;
    if (w == maxworkers)
        return false;
    p.since[w] = 0;
    try {
        std::thread(workerloop, w).detach();
    } catch (const std::system_error&) {
        return false;
    }
    p.workerused[w] = true;
    p.count++;
    return true;
}

// After a run: armed again when the session asked to wait, else forgotten.
// True when input came during the run and the session is to run again on
// this worker: a client that answers at once would otherwise cost a call
// to arm it and the wake of another worker per request.
bool afterrun(pool& p, slot& sl, uint32_t index, session* s, bool mayrunagain)
{
    int seconds = s->parkpending;
    s->parkpending = 0;
    int fd = s->handle;
    if (seconds > 0 && fd != -1) {
        sl.deadline.store(monotonicms() + static_cast<int64_t>(seconds) * 1000, std::memory_order_relaxed);
        return unclaim(p, sl, index, fd, mayrunagain);
    }
    if (fd != -1) {
        ::epoll_ctl(p.ep, EPOLL_CTL_DEL, fd, nullptr);
    }
    s->parkid = 0;
    freeplace(p, sl, index);
    return false;
}

void workerloop(int worker)
{
    pool& p = thepool();
    pool::batch& b = p.batches[worker];
    heldlogs together;
    {
        std::lock_guard<std::mutex> hold(p.workerguard);
        p.holders[worker] = &together;
    }
    for (;;) {
        epoll_event events[batchmax];
        // Log lines wait while there is work; they leave before the
        // worker sleeps.
        int n = heldlogs::pending() ? ::epoll_wait(p.ep, events, batchmax, 0) : 0;
        if (n <= 0) {
            heldlogs::flush();
            n = ::epoll_wait(p.ep, events, batchmax, 1000);
        }
        if (n <= 0) {
            if (n < 0 && errno != EINTR)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (n == 0)
                if (void (*cleanup)() = idlecleanup.load())
                    cleanup();
            std::lock_guard<std::mutex> hold(p.workerguard);
            if (p.count > p.base) {
                p.count--;
                p.workerused[worker] = false;
                p.holders[worker] = nullptr;
                return;
            }
            continue;
        }
        for (int i = 0; i < n; i++) {
            b.data[i].store(events[i].data.u64, std::memory_order_relaxed);
            b.state[i].store(waiting, std::memory_order_release);
        }
        b.count.store(n, std::memory_order_release);
        for (int i = 0; i < n; i++) {
            // The watcher hands back what waits behind a run that blocks.
            int expected = waiting;
            if (!b.state[i].compare_exchange_strong(expected, taken, std::memory_order_acq_rel))
                continue;
            uint64_t data = events[i].data.u64;
            slot* sl = nullptr;
            session* s = claim(p, data, sl);
            if (!s)
                continue;
            // A few runs in a row at most, so the rest of the batch waits little.
            for (int run = 1;; run++) {
                p.since[worker] = monotonicms();
                s->runhere();
                p.since[worker] = 0;
                if (!afterrun(p, *sl, static_cast<uint32_t>(data >> 32), s, run < runsinarow))
                    break;
            }
        }
        b.count.store(0, std::memory_order_release);
    }
}

// Arms again the connection of an event a stuck worker took but will not
// run soon, so another worker gets it.
void handback(pool& p, uint64_t data)
{
    uint32_t index = static_cast<uint32_t>(data >> 32);
    if (index >= p.allocated.load(std::memory_order_acquire))
        return;
    slot& sl = place(p, index);
    uint64_t st = sl.state.load(std::memory_order_acquire);
    if (!(st & inuse) || (st & claimed) || !samegeneration(st, data))
        return;
    if (!sl.state.compare_exchange_strong(st, st | claimed, std::memory_order_acq_rel))
        return;
    int fd = sl.s.load()->handle;
    if (fd != -1)
        arm(p, fd, index, st, EPOLL_CTL_MOD);
    unclaim(p, sl, index, fd);
}

// Shuts down the connections that waited too long; the run that follows
// sees the end and closes the session.
void sweep(pool& p, int64_t now)
{
    uint32_t n = p.allocated.load(std::memory_order_acquire);
    for (uint32_t i = 0; i < n; i++) {
        slot& sl = place(p, i);
        uint64_t st = sl.state.load(std::memory_order_acquire);
        if (!(st & inuse) || (st & claimed) || sl.deadline.load(std::memory_order_relaxed) > now)
            continue;
        if (!sl.state.compare_exchange_strong(st, st | claimed, std::memory_order_acq_rel))
            continue;
        int fd = sl.s.load()->handle;
        if (fd != -1)
            ::shutdown(fd, SHUT_RDWR);
        sl.deadline.store(LLONG_MAX, std::memory_order_relaxed);
        unclaim(p, sl, i, fd);
    }
}

void watcher()
{
    pool& p = thepool();
    int64_t lastsweep = monotonicms();
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(watchms));
        int64_t now = monotonicms();
        int stuck = 0;
        for (int i = 0; i < maxworkers; i++) {
            int64_t began = p.since[i].load(std::memory_order_relaxed);
            if (!began || now - began <= stuckms)
                continue;
            stuck++;
            pool::batch& b = p.batches[i];
            int n = b.count.load(std::memory_order_acquire);
            for (int j = 0; j < n && j < batchmax; j++) {
                int expected = waiting;
                if (b.state[j].compare_exchange_strong(expected, handedback, std::memory_order_acq_rel))
                    handback(p, b.data[j].load(std::memory_order_relaxed));
            }
        }
        {
            std::lock_guard<std::mutex> hold(p.workerguard);
            if (p.count - stuck < p.base)
                addworker(p);
            // The lines of requests a stuck worker answered before need not wait for it.
            for (int i = 0; stuck && i < maxworkers; i++) {
                int64_t began = p.since[i].load(std::memory_order_relaxed);
                if (began && now - began > stuckms && p.holders[i])
                    p.holders[i]->flushnow();
            }
        }
        if (now - lastsweep >= 1000) {
            lastsweep = now;
            sweep(p, now);
        }
    }
}

bool start(pool& p)
{
    std::call_once(p.started, [&p] {
        p.ep = ::epoll_create1(EPOLL_CLOEXEC);
        if (p.ep == -1)
            return;
        for (auto& t : p.since)
            t = 0;
        for (auto& b : p.batches)
            for (auto& st : b.state)
                st = taken;
        p.base = std::max(2, static_cast<int>(std::thread::hardware_concurrency()));
        std::lock_guard<std::mutex> hold(p.workerguard);
        for (int i = 0; i < p.base; i++)
            addworker(p);
        try {
            std::thread(watcher).detach();
        } catch (const std::system_error&) {
        }
    });
    std::lock_guard<std::mutex> hold(p.workerguard);
    return p.ep != -1 && p.count > 0;
}

} // namespace

bool park(session* s, int idleseconds)
{
    pool& p = thepool();
    if (!s || s->parkid || s->handle == -1 || !start(p))
        return false;
    uint32_t index;
    if (!takeplace(p, s, index))
        return false;
    slot& sl = place(p, index);
    sl.deadline.store(monotonicms() + static_cast<int64_t>(std::max(idleseconds, 1)) * 1000);
    s->parkid = index + 1;
    s->inpool = 1;
    // Claimed while it is added: an event at once is kept as missed.
    if (!arm(p, s->handle, index, sl.state.load(), EPOLL_CTL_ADD)) {
        s->parkid = 0;
        s->inpool = 0;
        freeplace(p, sl, index);
        return false;
    }
    unclaim(p, sl, index, s->handle);
    return true;
}

void release(session* s)
{
    if (!s->parkid)
        return;
    pool& p = thepool();
    uint32_t index = static_cast<uint32_t>(s->parkid - 1);
    slot& sl = place(p, index);
    for (;;) {
        uint64_t st = sl.state.load(std::memory_order_acquire);
        if (!(st & inuse) || sl.s.load() != s) {
            s->parkid = 0;
            return;
        }
        if (st & claimed) {
            // A run is ending (or an idle shutdown is under way): brief.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        if (sl.state.compare_exchange_strong(st, st | claimed, std::memory_order_acq_rel)) {
            if (s->handle != -1)
                ::epoll_ctl(p.ep, EPOLL_CTL_DEL, s->handle, nullptr);
            s->parkid = 0;
            freeplace(p, sl, index);
            return;
        }
    }
}

void whenidle(void (*cleanup)()) { idlecleanup.store(cleanup); }

int workers()
{
    pool& p = thepool();
    std::lock_guard<std::mutex> hold(p.workerguard);
    return p.count;
}

} // namespace requestpool
