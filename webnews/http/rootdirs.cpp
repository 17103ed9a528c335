/*
 * Keeps a per-thread map from root path to open directory and answers from an entry while it was
 * checked less than recheckms ago. After that the path's device and inode are compared with the
 * recorded ones: a match renews the entry, anything else opens the path afresh. Map and callers
 * share ownership, so dropping an entry closes no descriptor still held.
 */
#include "webnews/http/rootdirs.h"

#include <cstdint>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>

#include "core/monotonic.h"

namespace {

constexpr size_t maxroots = 64;
constexpr int64_t recheckms = 1000;

struct rootentry {
    std::shared_ptr<const rootdir> dir;
    dev_t device;
    ino_t inode;
    int64_t checkedms;
};

} // namespace

rootdir::~rootdir()
{
    ::close(fd);
}

std::shared_ptr<const rootdir> threadrootdir(const std::string& path)
{
    thread_local std::unordered_map<std::string, rootentry> roots;
    int64_t now = monotonicms();
    auto it = roots.find(path);
    if (it != roots.end()) {
        rootentry& e = it->second;
        if (now - e.checkedms < recheckms)
            return e.dir;
        struct stat sb;
        if (::stat(path.c_str(), &sb) == 0 && S_ISDIR(sb.st_mode) && sb.st_dev == e.device && sb.st_ino == e.inode) {
            e.checkedms = now;
            return e.dir;
        }
        roots.erase(it);
    }
    int fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    auto dir = std::make_shared<const rootdir>(fd);
    struct stat sb;
    // Asked of the descriptor, not the path, so the recorded identity is that of the directory
    // opened even if the path was replaced meanwhile.
    if (::fstat(fd, &sb) != 0)
        return nullptr;
    // Roots named by request text (user directories) must not pile up.
    if (roots.size() >= maxroots)
        roots.clear();
    roots.emplace(path, rootentry{dir, sb.st_dev, sb.st_ino, now});
    return dir;
}
