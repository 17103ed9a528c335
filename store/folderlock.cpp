// Folder locks. Without SHARED-FS the process-wide lock 4; with it a lock
// file in the folder whose existence is the lock, so several processes (or
// hosts) can share the store.
#include <atomic>
#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "store/mailstore.h"
#include "store/storedebug.h"
#include "store/storeinternal.h"
#include "platform/durablefile.h"

using namespace storeinternal;

namespace {

constexpr time_t stalelock = 600;

// A lock file older than ten minutes was left by a stopped process. It is
// moved aside rather than deleted, and deleted only when the file moved is
// still the old one: a lock that someone took meanwhile goes back.
void breakstale(const std::string& lockpath)
{
    struct stat old;
    if (lstat(lockpath.c_str(), &old) != 0 || time(nullptr) - old.st_mtime <= stalelock)
        return;
    static std::atomic<unsigned> sequence{0};
    std::string aside = lockpath + ".stale" + std::to_string(getpid()) + "." + std::to_string(sequence++);
    if (rename(lockpath.c_str(), aside.c_str()) != 0)
        return;
    struct stat moved;
    if (lstat(aside.c_str(), &moved) == 0 && moved.st_ino == old.st_ino && moved.st_dev == old.st_dev) {
        unlink(aside.c_str());
        storedebug("Could not lock at once: '%s' was left by a stopped process and is replaced", lockpath.c_str());
        return;
    }
    if (!rename_noreplace(aside, lockpath))
        unlink(aside.c_str());
}

} // namespace

refstring& mailstore::lock(refstring& lockname, const refstring& root, const refstring& user, const refstring& folder,
                           int quick)
{
    if (!sharedfs)
        return mailstorebase::lock(lockname, root, user, folder, quick);
    lockname = "";
    refstring dir;
    if (!folderpath(dir, root, user, folder, 0))
        return lockname;
    std::string lockpath = str(dir) + (quick ? "/lockq.ctl" : "/lockl.ctl");
    int attempts = quick ? 501 : 5001;
    bool madedirs = false;
    for (int attempt = 0; attempt < attempts; attempt++) {
        int fd = open(lockpath.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) {
            ::close(fd);
            lockname = rs(lockpath);
            return lockname;
        }
        if (errno == ENOENT && !madedirs) {
            // A folder that does not exist yet is about to be made by the
            // caller's delivery; its lock file needs the directory first.
            makedirs(str(dir));
            madedirs = true;
            attempt--;
            continue;
        }
        if (errno == EEXIST) {
            struct stat st;
            if (lstat(lockpath.c_str(), &st) == 0 && time(nullptr) - st.st_mtime > stalelock) {
                breakstale(lockpath);
                continue;
            }
        }
        sleepmicros(100000);
    }
    storedebug("Could not lock: '%s'", lockpath.c_str());
    return lockname;
}

void mailstore::unlock(refstring& lockname)
{
    if (!sharedfs) {
        mailstorebase::unlock(lockname);
        return;
    }
    if (!lockname.isempty()) {
        unlink(lockname.c_str());
        lockname = "";
    }
}
