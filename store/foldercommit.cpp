// Group commit: deliveries into one folder that finish their writes at the
// same moment share the directory sync and the control file sync. The first
// to arrive syncs for all who arrived before it started; those who arrive
// while it syncs wait for it and then one of them syncs for the next group.
#include "store/foldercommit.h"

#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <unistd.h>
#include <unordered_map>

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

bool foldercommit::syncnow() const
{
    bool ok = true;
    int d = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (d < 0 || fsync(d) != 0) {
        storedebug("Could not sync: '%s', errno = %d", dir.c_str(), errno);
        ok = false;
    }
    if (d >= 0)
        ::close(d);
    std::string control = dir + "/control.ctl";
    int c = open(control.c_str(), O_RDONLY | O_CLOEXEC);
    if (c >= 0) {
        if (fdatasync(c) != 0) {
            storedebug("Could not sync: '%s', errno = %d", control.c_str(), errno);
            ok = false;
        }
        ::close(c);
    }
    return ok;
}

bool foldercommit::sync()
{
    std::unique_lock<std::mutex> hold(statelock);
    uint64_t ticket = ++requested;
    while (done < ticket) {
        if (running) {
            finished.wait(hold);
            continue;
        }
        running = true;
        uint64_t from = done + 1, upto = requested;
        hold.unlock();
        bool ok = syncnow();
        hold.lock();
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

} // namespace storeinternal
