#include "core/threadbase.h"

#include "core/locks.h"

#include <chrono>
#include <cstdio>
#include <exception>
#include <system_error>

threadbase::~threadbase()
{
    // The owner has asked the threads to stop; a thread still running here
    // would use a dead object, so wait rather than detach.
    join();
    std::lock_guard<std::mutex> hold(guard);
    for (auto& w : workers)
        if (w.handle.joinable())
            w.handle.detach(); // only our own thread is left: a bug in the owner, but not a crash
}

uint32_t threadbase::guardedrun(threadbase* object)
{
    uint32_t code = 0xffffffffu;
    try {
        code = object->run();
    } catch (const std::exception& e) {
        // Last resort at the edge of the thread: run() catches what it
        // expects. Keep the process alive and give back the locks.
        std::fprintf(stderr, "Exception occurred in a thread: %s\n", e.what());
        leavealllocks();
    } catch (...) {
        std::fprintf(stderr, "Exception occurred in a thread\n");
        leavealllocks();
    }
    return code;
}

void threadbase::threadentry(threadbase* object, worker* self)
{
    uint32_t code = guardedrun(object);
    std::lock_guard<std::mutex> hold(object->guard);
    object->result.store(code, std::memory_order_release);
    if (--object->active == 0)
        object->running = 0;
    self->ended = true;
}

uint32_t threadbase::runhere()
{
    worker* w;
    {
        std::lock_guard<std::mutex> hold(guard);
        reap();
        workers.emplace_back();
        w = &workers.back();
        w->borrowed = true;
        w->runner = std::this_thread::get_id();
        running = 1;
        active++;
    }
    uint32_t code = guardedrun(this);
    // Nothing of the object is touched after the guard is left: a joiner
    // may delete it at once.
    std::lock_guard<std::mutex> hold(guard);
    result.store(code, std::memory_order_release);
    if (--active == 0)
        running = 0;
    w->ended = true;
    borrowedended.notify_all();
    return code;
}

void threadbase::reap()
{
    for (auto it = workers.begin(); it != workers.end();) {
        if (it->ended) {
            if (it->handle.joinable())
                it->handle.join(); // it has left run(): this is immediate
            it = workers.erase(it);
        } else {
            ++it;
        }
    }
}

bool threadbase::start()
{
    std::lock_guard<std::mutex> hold(guard);
    reap();
    workers.emplace_back();
    worker* w = &workers.back();
    // Set before the thread exists, so a check right after start is not racy.
    int wasrunning = running.exchange(1);
    active++;
    try {
        w->handle = std::thread(threadentry, this, w);
    } catch (const std::system_error&) {
        active--;
        running = wasrunning;
        workers.pop_back();
        return false;
    }
    return true;
}

void threadbase::join()
{
    const auto me = std::this_thread::get_id();
    for (;;) {
        std::thread waitfor;
        {
            std::unique_lock<std::mutex> hold(guard);
            reap();
            bool borrowedrunning = false;
            for (auto& w : workers) {
                if (w.handle.joinable() && w.handle.get_id() != me) {
                    waitfor = std::move(w.handle);
                    break;
                }
                if (w.borrowed && !w.ended && w.runner != me)
                    borrowedrunning = true;
            }
            if (!waitfor.joinable()) {
                if (!borrowedrunning)
                    return;
                borrowedended.wait(hold);
                continue;
            }
        }
        // Joined outside the guard: the thread takes it on its way out.
        waitfor.join();
    }
}

bool threadbase::joinwithin(unsigned milliseconds)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (!hasended()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    join();
    return true;
}

bool threadbase::joinable() const
{
    std::lock_guard<std::mutex> hold(guard);
    for (const auto& w : workers)
        if (w.handle.joinable() || (w.borrowed && !w.ended))
            return true;
    return false;
}

bool threadbase::hasended() const
{
    std::lock_guard<std::mutex> hold(guard);
    return active == 0;
}

void threadbase::sleepseconds(unsigned n)
{
    std::this_thread::sleep_for(std::chrono::seconds(n));
}

void threadbase::sleepmilliseconds(unsigned n)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(n));
}
