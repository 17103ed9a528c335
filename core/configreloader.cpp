/*
 * Runs a worker thread that calls load on the registered objects, then waits until the interval
 * ends or a request wakes it. The entry list, the flags and the pass count are shared under guard,
 * while the loads work on a copy of the list with guard released, so a slow load does not block
 * passes or reloadnow. A stop that arrives during a pass takes effect when that pass ends.
 */
#include "core/configreloader.h"

#include <chrono>
#include <ostream>

#include "core/configfile.h"
#include "core/locks.h"
#include "core/servicelog.h"

configreloader::~configreloader()
{
    stop();
}

void configreloader::add(configfile* config, int service, int quick)
{
    std::lock_guard<std::mutex> g(guard);
    objects.push_back({config, service, quick});
}

void configreloader::start()
{
    std::lock_guard<std::mutex> g(guard);
    if (worker.joinable())
        return;
    stopping = false;
    worker = std::thread([this] { loop(); });
}

void configreloader::stop()
{
    {
        std::lock_guard<std::mutex> g(guard);
        stopping = true;
    }
    wake.notify_all();
    // A thread cannot join itself, so a stop called from the worker just sets the flag and
    // returns.
    if (worker.joinable() && worker.get_id() != std::this_thread::get_id())
        worker.join();
}

void configreloader::checknow()
{
    std::vector<entry> list;
    {
        std::lock_guard<std::mutex> g(guard);
        list = objects;
    }
    for (const entry& e : list) {
        try {
            e.config->load(e.service, e.quick);
        } catch (...) {
            errlog() << "Exception handled, configuration reload\n";
            leavealllocks();
        }
    }
    std::lock_guard<std::mutex> g(guard);
    ++done;
}

void configreloader::reloadnow()
{
    {
        std::lock_guard<std::mutex> g(guard);
        for (const entry& e : objects)
            e.config->rereadnext();
        early = true;
    }
    wake.notify_all();
}

uint64_t configreloader::passes() const
{
    std::lock_guard<std::mutex> g(guard);
    return done;
}

void configreloader::loop()
{
    std::unique_lock<std::mutex> g(guard);
    while (!stopping) {
        g.unlock();
        checknow();
        g.lock();
        wake.wait_for(g, std::chrono::milliseconds(intervalms), [this] { return stopping || early; });
        // Cleared before the next pass starts, so a reloadnow that arrives during that pass sets
        // it again and the following wait returns at once.
        early = false;
    }
}
