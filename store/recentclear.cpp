// Clearing Recent over a folder in one pass: the first selection after new
// mail arrived tells every new message once.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "store/folderindex.h"
#include "store/mailstore.h"
#include "store/statusheader.h"
#include "store/storeinternal.h"
#include "platform/nativepath.h"

using namespace storeinternal;

namespace {

// Rewrites one status file's flag word without Recent, under the lock every
// flag writer takes (openstatus), so no flag set meanwhile is lost. A file
// whose lock is held is passed over and keeps its Recent: the flag is
// advisory, and a selection never waits on another session's update.
// false when it had none, was busy, or could not be read or written.
bool clearone(int dirfd, uint32_t uid, folderindex::flagwrite& done)
{
    char name[16];
    std::snprintf(name, sizeof name, "%010u.ctl", uid);
    int fd = openat(dirfd, name, O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return false;
    int locked;
    while ((locked = flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    char word[11] = {};
    bool cleared = false;
    if (locked == 0 && pread(fd, word, 10, 0) == 10) {
        bool digits = true;
        for (int i = 0; i < 10; i++)
            digits = digits && word[i] >= '0' && word[i] <= '9';
        uint32_t flags = digits ? static_cast<uint32_t>(strtoul(word, nullptr, 10)) : 0;
        if (digits && (flags & msgrecent)) {
            flags &= ~static_cast<uint32_t>(msgrecent);
            char text[16];
            std::snprintf(text, sizeof text, "%010u", flags);
            cleared = pwrite(fd, text, 10, 0) == 10;
            done.uid = uid;
            done.flags = flags;
            if (!cleared || !folderindex::stampof(fd, done.stamp))
                done.stamp = filemark{};
        }
    }
    ::close(fd); // releases the lock
    return cleared;
}

} // namespace

size_t mailstore::clearrecent(const refstring& directory, const std::vector<uint32_t>& uids)
{
    std::string dir = nativepath(str(directory));
    int dirfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirfd < 0 || uids.empty()) {
        if (dirfd >= 0)
            ::close(dirfd);
        return 0;
    }
    std::vector<folderindex::flagwrite> writes(uids.size());
    std::vector<char> cleared(uids.size(), 0);
    inparallel(uids.size(), [&](size_t from, size_t to) {
        for (size_t i = from; i < to; i++)
            cleared[i] = clearone(dirfd, uids[i], writes[i]) ? 1 : 0;
    });
    ::close(dirfd);
    size_t kept = 0;
    for (size_t i = 0; i < writes.size(); i++)
        if (cleared[i])
            writes[kept++] = writes[i];
    writes.resize(kept);
    folderindex::flagswritten(dir, writes);
    return kept;
}
