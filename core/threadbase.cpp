#include "core/threadbase.h"

#include "core/locks.h"

#include <chrono>
#include <cstdio>
#include <exception>
#include <system_error>

threadbase::~threadbase()
{
    // The owner stops the thread (running flag, socket shutdown, cancel flag)
    // and joins before deleting; a thread still running here would use a dead
    // object, so wait rather than detach. An object deleted by its own thread
    // cannot wait for itself: it lets the thread go.
    if (handle.joinable()) {
        if (handle.get_id() == std::this_thread::get_id())
            handle.detach();
        else
            handle.join();
    }
}

void threadbase::threadentry(threadbase* object)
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
    object->result = code;
    object->running = 0;
    object->ended.store(1, std::memory_order_release);
}

bool threadbase::start()
{
    if (handle.joinable())
        return false;
    // Set before the thread exists, so a check right after start is not racy.
    running = 1;
    ended.store(0, std::memory_order_relaxed);
    try {
        handle = std::thread(threadentry, this);
    } catch (const std::system_error&) {
        running = 0;
        return false;
    }
    return true;
}

void threadbase::join()
{
    if (handle.joinable() && handle.get_id() != std::this_thread::get_id())
        handle.join();
}

bool threadbase::joinwithin(unsigned milliseconds)
{
    if (!handle.joinable())
        return true;
    if (handle.get_id() == std::this_thread::get_id())
        return false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (!hasended()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    handle.join();
    return true;
}

void threadbase::sleepseconds(unsigned n)
{
    std::this_thread::sleep_for(std::chrono::seconds(n));
}

void threadbase::sleepmilliseconds(unsigned n)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(n));
}
