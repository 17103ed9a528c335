#include "webnews/proxy/cacheprune.h"

#include <mutex>
#include <system_error>
#include <thread>

namespace cacheprune {

namespace {

struct pruner {
    std::mutex guard;
    std::thread worker;
    bool running = false;
};

// Never destroyed: a prune may still run while the process exits.
pruner& the()
{
    static pruner* p = new pruner;
    return *p;
}

} // namespace

bool start(std::function<void()> prune)
{
    pruner& p = the();
    std::lock_guard<std::mutex> hold(p.guard);
    if (p.running)
        return false;
    // The last one has said it is done: its thread ends at once.
    if (p.worker.joinable())
        p.worker.join();
    try {
        p.worker = std::thread([&p, prune = std::move(prune)] {
            prune();
            std::lock_guard<std::mutex> done(p.guard);
            p.running = false;
        });
    } catch (const std::system_error&) {
        return false;
    }
    p.running = true;
    return true;
}

void wait()
{
    pruner& p = the();
    std::thread worker;
    {
        std::lock_guard<std::mutex> hold(p.guard);
        worker = std::move(p.worker);
    }
    if (worker.joinable())
        worker.join();
}

} // namespace cacheprune
