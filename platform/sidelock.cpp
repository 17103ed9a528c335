/*
 * Takes and drops an exclusive flock on a side file; the open descriptor in fd is what marks the
 * lock as held.
 */
#include "platform/sidelock.h"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <sys/file.h>
#include <thread>
#include <unistd.h>

sidelock::~sidelock()
{
    release();
}

int sidelock::acquire(const std::string& path, int milliseconds)
{
    release();
    std::string lockpath = path + ".lock";
    int f = ::open(lockpath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (f < 0)
        return 0;
    for (int waited = 0;; waited += 100) {
        if (::flock(f, LOCK_EX | LOCK_NB) == 0) {
            fd = f;
            return 1;
        }
        // Only a lock held elsewhere or an interrupted call is tried again: with 200 ms the tries
        // come at 0, 100 and 200.
        if ((errno != EWOULDBLOCK && errno != EINTR) || waited >= milliseconds)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ::close(f);
    return 0;
}

void sidelock::release()
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}
