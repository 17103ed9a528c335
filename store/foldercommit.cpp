// Group commit: copies and moves into one folder that reach the same step
// at the same moment share its sync (control.ctl after UIDs were taken,
// the directory after files were renamed in). The first to arrive syncs for all
// who arrived before it started; those who arrive while it syncs wait for
// it, and then one of them syncs for the next group.
#include "store/foldercommit.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <unistd.h>
#include <unordered_map>

#include "store/crashpoint.h"
#include "store/storedebug.h"

namespace storeinternal {

foldercommit& foldercommit::of(const std::string& directory)
{
    static std::mutex registrylock;
    static std::unordered_map<std::string, std::unique_ptr<foldercommit>> registry;
    std::lock_guard<std::mutex> hold(registrylock);
    std::unique_ptr<foldercommit>& slot = registry[directory];
    if (!slot)
        slot.reset(new foldercommit(directory));
    return *slot;
}

void foldercommit::group::join()
{
    std::lock_guard<std::mutex> hold(statelock);
    ++coming;
}

void foldercommit::group::leave()
{
    std::lock_guard<std::mutex> hold(statelock);
    if (--coming == 0)
        finished.notify_all();
}

uint64_t foldercommit::group::runs()
{
    std::lock_guard<std::mutex> hold(statelock);
    return syncs;
}

void foldercommit::group::lingerfor(std::chrono::microseconds limit)
{
    std::lock_guard<std::mutex> hold(statelock);
    linger = limit;
    fixed = true;
}

template <class syncer>
bool foldercommit::group::sync(syncer run, bool joined)
{
    std::unique_lock<std::mutex> hold(statelock);
    uint64_t ticket = ++requested;
    if (joined && --coming == 0)
        finished.notify_all();
    while (done < ticket) {
        if (running) {
            finished.wait(hold);
            continue;
        }
        running = true;
        // Those joined are about one file's write and sync away; who
        // arrives while this one waits for them is served by this sync too.
        if (coming > 0) {
            auto wait = fixed ? std::chrono::steady_clock::duration(linger)
                              : std::min<std::chrono::steady_clock::duration>(linger, lastrun);
            auto until = std::chrono::steady_clock::now() + wait;
            while (coming > 0 && finished.wait_until(hold, until) != std::cv_status::timeout) {
            }
        }
        uint64_t from = done + 1, upto = requested;
        hold.unlock();
        auto began = std::chrono::steady_clock::now();
        bool ok = run();
        auto took = std::chrono::steady_clock::now() - began;
        hold.lock();
        lastrun = took;
        ++syncs;
        running = false;
        done = upto;
        if (!ok) {
            failed.emplace_back(from, upto);
            if (failed.size() > 64)
                failed.pop_front();
        }
        finished.notify_all();
    }
    for (const auto& range : failed)
        if (ticket >= range.first && ticket <= range.second)
            return false;
    return true;
}

namespace {

bool syncpath(const std::string& path, int flags, bool dataonly)
{
    int fd = open(path.c_str(), flags | O_CLOEXEC);
    bool ok = fd >= 0 && (dataonly ? fdatasync(fd) : fsync(fd)) == 0;
    if (!ok)
        storedebug("Could not sync: '%s', errno = %d", path.c_str(), errno);
    if (fd >= 0)
        ::close(fd);
    return ok;
}

} // namespace

bool foldercommit::synccontrol()
{
    return controlgroup.sync([this] {
        crashpoint("control-sync");
        return syncpath(dir + "/control.ctl", O_RDONLY, true);
    });
}

bool foldercommit::syncdirectory(bool joined)
{
    return directorygroup.sync(
        [this] {
            crashpoint("directory-sync");
            return syncpath(dir, O_RDONLY | O_DIRECTORY, false);
        },
        joined);
}

void foldercommit::joindirectory()
{
    directorygroup.join();
}

void foldercommit::leavedirectory()
{
    directorygroup.leave();
}

uint64_t foldercommit::directorysyncs()
{
    return directorygroup.runs();
}

void foldercommit::lingerfor(std::chrono::microseconds limit)
{
    directorygroup.lingerfor(limit);
}

} // namespace storeinternal
