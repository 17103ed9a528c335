/*
 * Holds a non-blocking exclusive flock for as long as its descriptor stays open. Release only
 * closes the descriptor and leaves the file in place, so that later processes lock the same file.
 */
#include "platform/instancelock.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

instancelock::~instancelock()
{
    release();
}

int instancelock::acquire(const char* path)
{
    release();
    int f = ::open(path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (f < 0)
        return -1;
    for (;;) {
        if (::flock(f, LOCK_EX | LOCK_NB) == 0) {
            fd = f;
            return 1;
        }
        if (errno == EINTR)
            continue;
        int e = errno;
        ::close(f);
        errno = e;
        // EWOULDBLOCK is the one failure that means another holder.
        return e == EWOULDBLOCK ? 0 : -1;
    }
}

void instancelock::release()
{
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}
