// Folders of a mailbox: creating, listing, renaming and deleting them.
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/dirscanner.h"
#include "store/mailstore.h"
#include "store/storedebug.h"
#include "store/storeinternal.h"
#include "platform/durablefile.h"
#include "platform/nativepath.h"

using namespace storeinternal;

// Folders are directories: the mailstore methods here turn root, user and folder name into a path
// with folderpath, answer 0 when it refuses the name, and then work on the file system, keeping no
// state between calls. Listing alone takes a folder lock, the inbox's quick one, around its scan.
// deletefolder accepts only a directory holding at most one plain file, while removefoldertree
// takes a ready path and clears whatever lies below it through emptydirectory, which recurses into
// subdirectories.
int mailstore::createfolder(const refstring& root, const refstring& user, const refstring& folder)
{
    refstring dir;
    if (!folderpath(dir, root, user, folder, 0))
        return 0;
    makedirs(str(dir));
    return 1;
}

int mailstore::renamefolder(const refstring& root, const refstring& user, const refstring& oldname,
                            const refstring& newname)
{
    refstring from, to;
    if (oldname.isempty() || newname.isempty() || !folderpath(from, root, user, oldname, 0) ||
        !folderpath(to, root, user, newname, 0))
        return 0;
    // An existing folder is never replaced.
    if (!rename_noreplace(str(from), str(to))) {
        storedebug("Could not rename: '%s' to '%s' for: '%s', errno = %d", from.c_str(), to.c_str(), user.c_str(),
                   errno);
        return 0;
    }
    syncparentdir(str(to));
    return 1;
}

int mailstore::deletefolder(const refstring& root, const refstring& user, const refstring& folder)
{
    // The empty name would be the whole mailbox: that is removefoldertree's job.
    refstring dir;
    if (folder.isempty() || !folderpath(dir, root, user, folder, 0))
        return 0;
    DIR* d = opendir(dir.c_str());
    if (!d)
        return 0;
    std::string only;
    int files = 0;
    bool other = false;
    while (struct dirent* de = readdir(d)) {
        if (!strcmp(de->d_name, ".") || !strcmp(de->d_name, ".."))
            continue;
        struct stat st;
        if (fstatat(dirfd(d), de->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
            other = true; // a subfolder (or anything that is not a plain file)
            break;
        }
        only = de->d_name;
        files++;
    }
    closedir(d);
    // Decided before anything is removed: a folder left with just control.ctl may go, but
    // control.ctl and one message make two files and both stay.
    if (other || files > 1)
        return 0;
    std::string path = str(dir);
    if (files == 1)
        unlink((path + "/" + only).c_str());
    // rmdir fails if an entry appeared after the scan, so a late arrival is kept and the answer is
    // 0.
    return rmdir(path.c_str()) == 0 ? 1 : 0;
}

int mailstore::listfolders(stringlist& out, const refstring& root, const refstring& user, const refstring& pattern)
{
    std::string p = nativepath(str(pattern));
    if (p.find("..") != std::string::npos)
        return 0;
    if (p.empty())
        return 1;
    int depth = 0;
    bool percent = false;
    if (p.size() >= 3 && p.compare(p.size() - 3, 3, "%/%") == 0) {
        p.erase(p.size() - 2); // "…%/%" becomes "…%": one level below the matches
        depth = -1;
        percent = true;
    } else if (p.back() == '*') {
        depth = 1;
    } else if (p.back() == '%') {
        percent = true;
    }
    refstring scanpath, userdir;
    if (!folderpath(scanpath, root, user, rs(p), 0))
        return 0;
    std::string prefix;
    // Names starting with '#' are listed relative to the root, others relative to the user's own
    // directory; this prefix is cut from the results.
    if (p[0] == '#') {
        prefix = nativepath(str(root));
        while (prefix.size() > 1 && prefix.back() == '/')
            prefix.pop_back();
        prefix += "/";
    } else {
        folderpath(userdir, root, user, "", 0);
        prefix = str(userdir) + "/";
    }
    std::string scan = str(scanpath);
    if (percent)
        for (char& c : scan)
            if (c == '%')
                c = '*';

    refstring lockname;
    lock(lockname, root, user, "inbox", 1);
    dirscan scanner(1, 0);
    scanner.scan(rs(scan), dirscan::dirsbefore, depth);
    // The add argument of 0 makes the scan's total replace the inbox's used count, and the time of
    // 0 leaves the stored time alone.
    if (pattern.equals("*"))
        addusage(root, user, "inbox", static_cast<double>(scanner.totalbytes), 0, 0);
    // The results are read from the scanner afterwards, so the lock need not cover that loop.
    unlock(lockname);

    dirscanresult r;
    while (scanner.next(r)) {
        std::string path = str(r.path);
        if (path.compare(0, prefix.size(), prefix) == 0)
            path.erase(0, prefix.size());
        out.pushback(rs(path));
    }
    return 1;
}

namespace {

// Removes everything under the open directory dfd; links are removed, never followed.
bool emptydirectory(int dfd)
{
    // The stream takes over dfd, so closedir closes it; only a failed fdopendir leaves it to be
    // closed here.
    DIR* d = fdopendir(dfd);
    if (!d) {
        ::close(dfd);
        return false;
    }
    bool ok = true;
    while (struct dirent* de = readdir(d)) {
        if (!strcmp(de->d_name, ".") || !strcmp(de->d_name, ".."))
            continue;
        struct stat st;
        if (fstatat(dirfd(d), de->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            ok = false;
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            int sub = openat(dirfd(d), de->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            // The order matters: a directory can be unlinked only once emptied. A failure is
            // remembered while the remaining entries are still removed.
            if (sub < 0 || !emptydirectory(sub) || unlinkat(dirfd(d), de->d_name, AT_REMOVEDIR) != 0)
                ok = false;
        } else if (unlinkat(dirfd(d), de->d_name, 0) != 0) {
            ok = false;
        }
    }
    closedir(d);
    return ok;
}

} // namespace

int removefoldertree(const refstring& path)
{
    std::string p = nativepath(str(path));
    struct stat st;
    if (p.empty())
        return 0;
    // A path already gone counts as removed; lstat makes a link in its place fail the directory
    // test below.
    if (lstat(p.c_str(), &st) != 0)
        return errno == ENOENT ? 1 : 0;
    if (!S_ISDIR(st.st_mode))
        return 0;
    int fd = open(p.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return 0;
    bool ok = emptydirectory(fd);
    return ok && rmdir(p.c_str()) == 0 ? 1 : 0;
}
