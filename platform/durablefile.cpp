/*
 * Replaces files so that a crash leaves either the old or the new content under the final name. A
 * durablewriter goes through open, write and commit; all its name operations are relative to a
 * directory descriptor that it borrows and does not close. writefiledurably runs that sequence for
 * one block of data, and the remaining functions do single steps for callers that handle names
 * themselves.
 */
#include "platform/durablefile.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#ifndef RENAME_NOREPLACE
#define RENAME_NOREPLACE 1
#endif

bool writeall(int fd, const void* buf, size_t len)
{
    const char* p = static_cast<const char*>(buf);
    while (len > 0) {
        ssize_t n = ::write(fd, p, len);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        // A write of 0 bytes sets no errno and would repeat forever, so it is turned into an
        // error.
        if (n == 0) {
            errno = ENOSPC;
            return false;
        }
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

bool syncparentdir(const std::string& path)
{
    size_t slash = path.rfind('/');
    // "name" gives ".", "/name" gives "/", and "/a/b" gives "/a".
    std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = ::fsync(fd) == 0;
    int saved = errno;
    ::close(fd);
    errno = saved;
    return ok;
}

bool writefiledurably(const std::string& path, const std::string& data, mode_t mode)
{
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    int dirfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirfd < 0)
        return false;
    bool ok;
    {
        // The inner block ends the writer's life before dirfd is closed, because its destructor
        // may still need that descriptor to remove the temp file.
        durablewriter out;
        // The mode is set explicitly: the umask must not narrow or widen it.
        ok = out.open(dirfd, name, mode) && ::fchmod(out.fd(), mode) == 0 && out.write(data.data(), data.size()) &&
             out.commit();
    }
    int saved = errno;
    ::close(dirfd);
    errno = saved;
    return ok;
}

durablewriter::~durablewriter()
{
    abandon();
}

bool durablewriter::open(int dirfd, const std::string& name, mode_t mode)
{
    // A writer can be used again; an unfinished temp file from before is removed first.
    abandon();
    static std::atomic<unsigned> counter{0};
    for (int attempt = 0; attempt < 100; ++attempt) {
        char suffix[64];
        // The process id separates processes and the counter separates writers within one, for
        // example "name.1234.7.part". A leftover with the same name makes O_EXCL fail, and the
        // next number is tried.
        std::snprintf(suffix, sizeof suffix, ".%ld.%u.part", static_cast<long>(::getpid()), counter.fetch_add(1));
        std::string candidate = name + suffix;
        int fd = ::openat(dirfd, candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
        if (fd >= 0) {
            // Only the number is stored, so the caller must keep the directory open until commit
            // or abandon is done.
            directory = dirfd;
            tempfd = fd;
            tempname = candidate;
            finalname = name;
            return true;
        }
        if (errno != EEXIST)
            return false;
    }
    return false;
}

bool durablewriter::write(const void* data, size_t length)
{
    return tempfd >= 0 && writeall(tempfd, data, length);
}

bool durablewriter::commit()
{
    if (tempfd < 0)
        return false;
    // The data must reach the disk before the rename; otherwise a crash could leave the final name
    // on an empty or partial file.
    bool ok = ::fsync(tempfd) == 0;
    int saved = errno;
    // Some file systems, NFS among them, report a failed write only at close, so its result counts
    // too.
    if (::close(tempfd) != 0 && ok) {
        ok = false;
        saved = errno;
    }
    tempfd = -1;
    if (ok && ::renameat(directory, tempname.c_str(), directory, finalname.c_str()) != 0) {
        ok = false;
        saved = errno;
    }
    if (!ok) {
        ::unlinkat(directory, tempname.c_str(), 0);
        tempname.clear();
        errno = saved;
        return false;
    }
    // The temp name no longer exists after the rename; clearing it keeps abandon from trying to
    // remove it.
    tempname.clear();
    // The new file is already visible here. This sync makes the rename itself last through a
    // crash.
    return ::fsync(directory) == 0;
}

// Does nothing when no temp file is held, so it may follow commit or be called twice.
void durablewriter::abandon()
{
    if (tempfd >= 0)
        ::close(tempfd);
    tempfd = -1;
    if (!tempname.empty())
        ::unlinkat(directory, tempname.c_str(), 0);
    tempname.clear();
}

bool rename_noreplace(const std::string& from, const std::string& to)
{
    if (::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return true;
    if (errno != EINVAL)
        return false;
    // NFS and CephFS refuse the flag; link(2) refuses an existing target
    // there too. A crash between the two steps leaves a second name.
    if (::link(from.c_str(), to.c_str()) != 0)
        return false;
    // If the old name cannot be removed, the new link is taken back, so that the file keeps its
    // old name and the caller sees a plain failure.
    if (::unlink(from.c_str()) != 0) {
        int error = errno;
        ::unlink(to.c_str());
        errno = error;
        return false;
    }
    return true;
}
