#include "webnews/http/openfiles.h"

#include <cstdint>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

#include "core/monotonic.h"

namespace {

// Few: each is a descriptor held while the thread serves it.
constexpr size_t maxkept = 16;
constexpr int64_t unusedms = 10000;

struct keptentry {
    std::shared_ptr<const rootdir> root;
    std::string relative;
    int fd = -1;
    dev_t device = 0;
    ino_t inode = 0;
    mode_t mode = 0;
    uid_t owner = 0;
    gid_t group = 0;
    uint64_t lastuse = 0;
    int64_t usedms = 0;
};

struct keptfiles {
    std::vector<keptentry> entries;
    uint64_t uses = 0;
    int64_t sweptms = 0;

    void release(size_t i)
    {
        ::close(entries[i].fd);
        entries[i] = std::move(entries.back());
        entries.pop_back();
    }

    // At most once a second: files not served for a while are let go.
    void sweep(int64_t now)
    {
        if (now - sweptms < 1000)
            return;
        sweptms = now;
        for (size_t i = entries.size(); i-- > 0;)
            if (now - entries[i].usedms > unusedms)
                release(i);
    }

    ~keptfiles()
    {
        for (keptentry& e : entries)
            ::close(e.fd);
    }
};

thread_local keptfiles kept;

bool samefile(const keptentry& e, const struct stat& sb)
{
    return S_ISREG(sb.st_mode) && sb.st_dev == e.device && sb.st_ino == e.inode && sb.st_mode == e.mode &&
           sb.st_uid == e.owner && sb.st_gid == e.group;
}

// Only plain relative paths: the stat walks the path without the beneath
// checks of the open, so nothing may climb out of the root.
bool plainrelative(const std::string& relative)
{
    if (relative.empty() || relative.front() == '/')
        return false;
    size_t start = 0;
    for (;;) {
        size_t slash = relative.find('/', start);
        size_t length = (slash == std::string::npos ? relative.size() : slash) - start;
        if (length == 0 || (length == 2 && relative.compare(start, 2, "..") == 0) ||
            (length == 1 && relative[start] == '.'))
            return false;
        if (slash == std::string::npos)
            return true;
        start = slash + 1;
    }
}

} // namespace

int keptfile(const std::shared_ptr<const rootdir>& root, const std::string& relative, struct stat& sb)
{
    int64_t now = monotonicms();
    kept.sweep(now);
    for (size_t i = 0; i < kept.entries.size(); i++) {
        keptentry& e = kept.entries[i];
        if (e.root != root || e.relative != relative)
            continue;
        // Not following a last link: a file replaced by one is opened anew.
        if (::fstatat(root->fd, relative.c_str(), &sb, AT_SYMLINK_NOFOLLOW) == 0 && samefile(e, sb)) {
            e.lastuse = ++kept.uses;
            e.usedms = now;
            return e.fd;
        }
        // Gone or replaced: no descriptor keeps a deleted file's space.
        kept.release(i);
        return -1;
    }
    return -1;
}

void releasekeptfiles()
{
    while (!kept.entries.empty())
        kept.release(kept.entries.size() - 1);
}

bool keepfile(const std::shared_ptr<const rootdir>& root, const std::string& relative, int fd, const struct stat& sb,
              int inuse)
{
    if (!root || fd < 0 || !S_ISREG(sb.st_mode) || !plainrelative(relative))
        return false;
    keptentry* slot = nullptr;
    for (keptentry& e : kept.entries)
        if (e.root == root && e.relative == relative)
            slot = &e;
    if (!slot && kept.entries.size() < maxkept)
        slot = &kept.entries.emplace_back();
    if (!slot) {
        for (keptentry& e : kept.entries)
            if (e.fd != inuse && (!slot || e.lastuse < slot->lastuse))
                slot = &e;
        if (!slot)
            return false;
    }
    if (slot->fd == inuse && slot->fd != -1)
        return false;
    if (slot->fd != -1)
        ::close(slot->fd);
    *slot = keptentry{root,     relative,  fd,          sb.st_dev, sb.st_ino, sb.st_mode,
                      sb.st_uid, sb.st_gid, ++kept.uses, monotonicms()};
    return true;
}
