/*
 * Opens files and directories below a root by one openat2 call that does the whole path walk in
 * the kernel. The form taking a root path opens that directory first and passes its descriptor on;
 * the parent form splits off the last component and opens the rest.
 */
#include "platform/beneath.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

std::string orroot(const std::string& relative)
{
    // RESOLVE_BENEATH refuses absolute paths, so leading slashes go: "/a/b" becomes "a/b", and ""
    // or "//" becomes ".".
    size_t i = 0;
    while (i < relative.size() && relative[i] == '/')
        i++;
    return i == relative.size() ? std::string(".") : relative.substr(i);
}

} // namespace

int openbeneath(int rootfd, const std::string& relative, int flags, mode_t mode)
{
    // A NUL inside the string would cut the path short at c_str(), and another name than the one
    // given would be opened.
    if (rootfd < 0 || relative.find('\0') != std::string::npos) {
        errno = EINVAL;
        return -1;
    }
    open_how how;
    std::memset(&how, 0, sizeof how);
    how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
    how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    std::string path = orroot(relative);
    long fd;
    do {
        fd = syscall(SYS_openat2, rootfd, path.c_str(), &how, sizeof how);
    } while (fd < 0 && (errno == EINTR || errno == EAGAIN));
    return static_cast<int>(fd);
}

int openbeneath(const std::string& rootpath, const std::string& relative, int flags, mode_t mode)
{
    if (rootpath.empty()) {
        errno = ENOENT;
        return -1;
    }
    int root = ::open(rootpath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (root < 0)
        return -1;
    int fd = openbeneath(root, relative, flags, mode);
    // close may overwrite errno, and the caller needs the one from the open.
    int saved = errno;
    ::close(root);
    errno = saved;
    return fd;
}

int openparentbeneath(int rootfd, const std::string& relative, std::string& leaf)
{
    // "a/b/" gives parent "a" and leaf "b"; plain "b" gives an empty parent, which opens the root
    // itself.
    std::string path = relative;
    while (!path.empty() && path.back() == '/')
        path.pop_back();
    size_t slash = path.rfind('/');
    std::string parent = slash == std::string::npos ? std::string() : path.substr(0, slash);
    leaf = slash == std::string::npos ? path : path.substr(slash + 1);
    if (leaf.empty() || leaf == "." || leaf == "..") {
        errno = EINVAL;
        return -1;
    }
    return openbeneath(rootfd, parent, O_RDONLY | O_DIRECTORY);
}
