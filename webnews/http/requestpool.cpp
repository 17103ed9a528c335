#include "webnews/http/requestpool.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "core/configfile.h"
#include "core/locks.h"
#include "core/peershares.h"
#include "core/servicelog.h"
#include "webnews/http/httpsession.h"

namespace requestpool {
namespace {

// A pool thread without work for this long ends.
constexpr auto idleend = std::chrono::seconds(5);

struct job {
    httpsession* s = nullptr;
    std::string peer;
    void* item = nullptr;
    backfn back = nullptr;
    // It waited for its turn (behind its address's share, or for a thread):
    // its client may have gone meanwhile.
    bool queued = false;
};

struct pool {
    std::mutex guard;
    std::condition_variable cv;
    std::deque<job> work;
    int threads = 0;
    int waiting = 0;
    // Threads whose run waits for its client to read (parked): they do not
    // count against maxthreads, up to maxparked of them.
    int parked = 0;
    // Beyond their address's share of runs (peershares::poolruns).
    std::unordered_map<std::string, std::deque<job>> waitingfor;
};

constexpr int maxparked = maxthreads;

pool& thepool()
{
    // Never destroyed: detached threads may still use it at exit.
    static pool* p = new pool;
    return *p;
}

void run(job& j)
{
    httpsession* s = j.s;
    // Queued before the stop, or for a client that has gone since: nothing
    // starts now; the loop ends it.
    if (session::stopping() || (j.queued && s->clientgone())) {
        s->keepalive = 0;
        s->closeafterflush = true;
        return;
    }
    try {
        configpin pin(s->config);
        s->resumerequest();
    } catch (...) {
        errlog() << "Exception handled, terminating connection\n";
        leavealllocks();
        // The loop closes it: the socket and its TLS layer are the loop's.
        s->keepalive = 0;
        s->closeafterflush = true;
    }
    heldlogs::flush();
}

void poolthread()
{
    pool& p = thepool();
    std::unique_lock<std::mutex> hold(p.guard);
    for (;;) {
        if (p.work.empty()) {
            p.waiting++;
            bool some = p.cv.wait_for(hold, idleend, [&p] { return !p.work.empty(); });
            p.waiting--;
            if (!some) {
                p.threads--;
                return;
            }
        }
        job j = std::move(p.work.front());
        p.work.pop_front();
        hold.unlock();
        run(j);
        j.back(j.item);
        hold.lock();
        // The address's next request takes its place.
        auto next = p.waitingfor.find(j.peer);
        if (next != p.waitingfor.end()) {
            p.work.push_back(std::move(next->second.front()));
            next->second.pop_front();
            if (next->second.empty())
                p.waitingfor.erase(next);
        } else
            peershares::give(j.peer, peershares::poolruns, 1);
    }
}

// A thread more when work waits that no thread takes.
void growforwork(pool& p)
{
    if (static_cast<size_t>(p.waiting) >= p.work.size()) {
        p.cv.notify_one();
        return;
    }
    if (p.threads - std::min(p.parked, maxparked) < maxthreads) {
        try {
            std::thread(poolthread).detach();
            p.threads++;
        } catch (const std::system_error&) {
            // The threads there take it in turn.
        }
    }
}

} // namespace

void submit(httpsession* s, const std::string& peer, void* item, backfn back)
{
    pool& p = thepool();
    std::lock_guard<std::mutex> hold(p.guard);
    if (!peershares::take(peer, peershares::poolruns, 1, peerruns)) {
        p.waitingfor[peer].push_back(job{s, peer, item, back, true});
        return;
    }
    p.work.push_back(job{s, peer, item, back});
    int before = p.threads;
    growforwork(p);
    // No thread free nor started for it: it waits its turn.
    if (p.threads == before && static_cast<size_t>(p.waiting) < p.work.size())
        p.work.back().queued = true;
}

void park()
{
    pool& p = thepool();
    std::lock_guard<std::mutex> hold(p.guard);
    p.parked++;
    if (!p.work.empty())
        growforwork(p);
}

void unpark()
{
    pool& p = thepool();
    std::lock_guard<std::mutex> hold(p.guard);
    p.parked--;
}

int threads()
{
    pool& p = thepool();
    std::lock_guard<std::mutex> hold(p.guard);
    return p.threads;
}

} // namespace requestpool
