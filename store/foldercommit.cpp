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

namespace {

// The registry in shards, each under its own lock, so that deliveries to
// different folders do not queue on one mutex; an entry lives as long as
// someone holds its folder's object.
struct shard {
    std::mutex lock;
    std::unordered_map<std::string, std::weak_ptr<foldercommit>> folders;
};

constexpr size_t shards = 16;

shard* allshards()
{
    static shard all[shards];
    return all;
}

shard& shardof(const std::string& directory)
{
    return allshards()[std::hash<std::string>{}(directory) % shards];
}

} // namespace

std::shared_ptr<foldercommit> foldercommit::of(const std::string& directory)
{
    shard& s = shardof(directory);
    std::lock_guard<std::mutex> hold(s.lock);
    std::weak_ptr<foldercommit>& slot = s.folders[directory];
    if (std::shared_ptr<foldercommit> live = slot.lock())
        return live;
    // Freed with its last holder; its entry goes too, unless the name was
    // taken by a new object in the meantime.
    std::shared_ptr<foldercommit> made(new foldercommit(directory), [](foldercommit* f) {
        shard& own = shardof(f->dir);
        {
            std::lock_guard<std::mutex> h(own.lock);
            auto it = own.folders.find(f->dir);
            if (it != own.folders.end() && it->second.expired())
                own.folders.erase(it);
        }
        delete f;
    });
    slot = made;
    return made;
}

size_t foldercommit::registered()
{
    size_t n = 0;
    for (size_t i = 0; i < shards; i++) {
        shard& s = allshards()[i];
        std::lock_guard<std::mutex> hold(s.lock);
        n += s.folders.size();
    }
    return n;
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
