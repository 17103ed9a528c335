#include "core/accountsfile.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

#include "platform/durablefile.h"
#include "platform/sidelock.h"

namespace {

std::atomic<time_t (*)()> clockhook{nullptr};

time_t accountsnow()
{
    time_t (*fn)() = clockhook.load();
    return fn ? fn() : time(nullptr);
}

// The owner of the process's share of the writers' lock: one thread at a
// time, any number of times; the flock is held while the depth is above 0.
std::recursive_timed_mutex inprocess;
sidelock betweenprocesses;
int lockdepth = 0; // under inprocess

// The time another writer was always allowed to keep the file.
constexpr int lockwaitmilliseconds = 31000;

} // namespace

accountslock::accountslock(const std::string& path)
{
    if (!inprocess.try_lock_for(std::chrono::milliseconds(lockwaitmilliseconds)))
        return;
    if (lockdepth == 0 && !betweenprocesses.acquire(path, lockwaitmilliseconds)) {
        inprocess.unlock();
        return;
    }
    lockdepth++;
    holding = true;
}

accountslock::~accountslock()
{
    if (!holding)
        return;
    if (--lockdepth == 0)
        betweenprocesses.release();
    inprocess.unlock();
}

skiplist<userrecord>& accountstable()
{
    static skiplist<userrecord> table(0);
    return table;
}

void setaccountsclock(time_t (*clock)())
{
    clockhook.store(clock);
}

int readaccountsfile(const std::string& path, std::string& data)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    std::string text;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            ::close(fd);
            return 0;
        }
        if (n == 0)
            break;
        text.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    data.swap(text);
    return 1;
}

int writeaccountsfile(const std::string& path, const std::string& content, const std::string& backupcontent)
{
    accountslock lock(path);
    if (!lock.held())
        return 0;
    int ok = writefiledurably(path, content, 0600) ? 1 : 0;
    if (ok) {
        // One of ten backups, chosen by the quarter hour: they are reused in
        // turn every 2.5 hours. A failed backup does not undo the save.
        unsigned long slot = static_cast<unsigned long>(accountsnow() / 900) % 10;
        writefiledurably(path + "-BAK" + std::to_string(slot), backupcontent, 0600);
    }
    return ok;
}
