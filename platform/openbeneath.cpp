/*
 * Leaves the whole path walk to openat2, with the root as its limit, and repeats the call until it
 * gives a descriptor or a lasting error.
 */
#include "platform/openbeneath.h"

#include <cerrno>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

int openbeneath(int rootfd, const std::string& relative, int flags, unsigned mode)
{
    open_how how{};
    how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
    // openat2 answers EINVAL for a nonzero mode when nothing is created, where open would ignore
    // it.
    how.mode = (flags & O_CREAT) ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    const char* name = relative.empty() ? "." : relative.c_str();
    for (;;) {
        long fd = ::syscall(SYS_openat2, rootfd, name, &how, sizeof how);
        if (fd >= 0)
            return static_cast<int>(fd);
        // EAGAIN: a rename raced the walk; the kernel asks for a retry.
        if (errno != EINTR && errno != EAGAIN)
            return -1;
    }
}
