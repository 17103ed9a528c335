/*
 * Repeats folderindex::checkdue() on one thread, pausing intervalms between passes; stop() cuts
 * the pause short but waits out a running pass.
 */
#include "store/folderchecker.h"

#include <chrono>
#include <ostream>

#include "core/locks.h"
#include "core/servicelog.h"
#include "store/folderindex.h"

folderchecker::~folderchecker()
{
    stop();
}

void folderchecker::start()
{
    std::lock_guard<std::mutex> g(guard);
    if (worker.joinable())
        return;
    stopping = false;
    folderindex::checkerrunning(true);
    worker = std::thread([this] { loop(); });
}

void folderchecker::stop()
{
    {
        std::lock_guard<std::mutex> g(guard);
        stopping = true;
    }
    wake.notify_all();
    if (worker.joinable()) {
        worker.join();
        folderindex::checkerrunning(false);
    }
}

void folderchecker::loop()
{
    std::unique_lock<std::mutex> g(guard);
    while (!stopping) {
        g.unlock();
        // An exception leaving the thread's function would terminate the process; caught, it ends
        // only this pass.
        try {
            folderindex::checkdue();
        } catch (...) {
            errlog() << "Exception handled, folder check\n";
            leavealllocks();
        }
        g.lock();
        // A notify sent during the pass finds nobody waiting; the predicate, tested before
        // sleeping, still sees stopping set.
        wake.wait_for(g, std::chrono::milliseconds(intervalms), [this] { return stopping; });
    }
}
