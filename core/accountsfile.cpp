#include "core/accountsfile.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/threadbase.h"
#include "platform/durablefile.h"

namespace {

std::atomic<time_t (*)()> clockhook{nullptr};

time_t accountsnow()
{
    time_t (*fn)() = clockhook.load();
    return fn ? fn() : time(nullptr);
}

// The side lock that orders writers of one accounts file among processes.
// Answers the descriptor holding an exclusive flock, or -1 after about 31
// seconds (the time another writer was always allowed to keep the file).
int lockaccountsfile(const std::string& path)
{
    std::string lockpath = path + ".lock";
    int fd = ::open(lockpath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return -1;
    for (int attempt = 0; attempt < 310; attempt++) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
            return fd;
        if (errno != EWOULDBLOCK && errno != EINTR)
            break;
        threadbase::sleepmilliseconds(100);
    }
    ::close(fd);
    return -1;
}

} // namespace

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
    int lockfd = lockaccountsfile(path);
    if (lockfd < 0)
        return 0;
    int ok = writefiledurably(path, content, 0600) ? 1 : 0;
    if (ok) {
        // One of ten backups, chosen by the quarter hour: they are reused in
        // turn every 2.5 hours. A failed backup does not undo the save.
        unsigned long slot = static_cast<unsigned long>(accountsnow() / 900) % 10;
        writefiledurably(path + "-BAK" + std::to_string(slot), backupcontent, 0600);
    }
    ::close(lockfd);
    return ok;
}
