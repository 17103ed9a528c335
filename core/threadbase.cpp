#include "core/threadbase.h"

#include <chrono>
#include <system_error>

threadbase::~threadbase()
{
    // The owner joins before deleting; a thread still running here would use a
    // dead object, so wait rather than detach.
    join();
}

void threadbase::threadentry(threadbase* object)
{
    object->result = object->run();
    object->running = 0;
}

bool threadbase::start()
{
    if (handle.joinable())
        return false;
    running = 1;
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

void threadbase::sleepseconds(unsigned n)
{
    std::this_thread::sleep_for(std::chrono::seconds(n));
}

void threadbase::sleepmilliseconds(unsigned n)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(n));
}
