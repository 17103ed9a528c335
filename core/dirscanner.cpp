/*
 * Collects matching directory entries into a queue that the caller empties with next. A scan
 * splits its argument into directory and pattern, reads and sorts the whole directory, then
 * filters the entries and calls itself for subdirectories with the same pattern. Results of
 * several scans add up in the queue, while the totals start again with each outermost scan, which
 * nesting detects.
 */
#include "core/dirscanner.h"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "core/wildcard.h"
#include "platform/nativepath.h"

// The upper end of the window is taken once, here. Entries with a later time are left out unless
// the caller moves `to`.
dirscan::dirscan(int literalflag, int systempatternflag)
    : literal(literalflag), systempattern(systempatternflag), from(0), to(static_cast<int64_t>(time(nullptr)) + 10000)
{
}

dirscan::~dirscan()
{
    void* p;
    // The list holds untyped pointers, so the cast is needed for the record's destructor to run.
    while (results.popfront(p))
        delete static_cast<dirscanresult*>(p);
}

uint32_t dirscan::count() const
{
    return results.count();
}

int dirscan::next(dirscanresult& out)
{
    void* p;
    if (!results.popfront(p))
        return 0;
    dirscanresult* r = static_cast<dirscanresult*>(p);
    out = *r;
    delete r;
    return 1;
}

namespace {

size_t lastseparator(const char* s, unsigned len)
{
    for (size_t i = len; i > 0; i--)
        if (s[i - 1] == '/' || s[i - 1] == '\\')
            return i - 1;
    return std::string::npos;
}

struct entry {
    std::string name;
    bool isdir;
    uint64_t size;
    int64_t time;
};

} // namespace

refstring dirscan::dirname(const refstring& path)
{
    size_t at = lastseparator(path.c_str(), path.length());
    if (at == std::string::npos)
        return refstring("");
    return refstring(path.c_str(), static_cast<unsigned>(at));
}

refstring dirscan::basename(const refstring& path)
{
    size_t at = lastseparator(path.c_str(), path.length());
    if (at == std::string::npos)
        return path;
    return refstring(path.c_str() + at + 1, static_cast<unsigned>(path.length() - at - 1));
}

void dirscan::scan(const refstring& pathpattern, int mode, int depth, int nested)
{
    std::string path = nativepath(std::string(pathpattern.c_str(), pathpattern.length()));
    refstring native(path.c_str(), static_cast<unsigned>(path.size()));
    std::string dir = dirname(native).c_str();
    std::string pattern = basename(native).c_str();

    // Only the outermost call clears the totals; a nested one adds to them. Each way out of scan
    // must therefore lower nesting again, the failed open included.
    if (nesting == 0) {
        totalbytes = 0;
        totalfiles = 0;
    }
    nesting++;

    // For "/x" and for "x" alike dirname is empty; the first character of the path tells the root
    // from the current directory.
    if (dir.empty() && !path.empty() && path[0] == '/')
        dir = "/";
    // A subdirectory found by the scan is entered only as a directory, never
    // through a symbolic link swapped in meanwhile; the caller's own
    // directory may be a link.
    int fd = open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (nested ? O_NOFOLLOW : 0));
    // Once fdopendir succeeds, the descriptor belongs to d and closedir closes it. If it fails,
    // the descriptor still has to be closed here.
    DIR* d = fd >= 0 ? fdopendir(fd) : nullptr;
    if (!d) {
        if (fd >= 0)
            ::close(fd);
        nesting--;
        return;
    }

    // The listing is read in full and closed before any descent, so a deep tree does not keep one
    // descriptor open per level.
    std::vector<entry> entries;
    while (struct dirent* de = readdir(d)) {
        const char* n = de->d_name;
        if ((n[0] == '.' && n[1] == 0) || (n[0] == '.' && n[1] == '.' && n[2] == 0))
            continue;
        struct stat st;
        if (fstatat(dirfd(d), n, &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        if (S_ISLNK(st.st_mode)) {
            // A link to a file is read as that file; a link to a directory is
            // not entered or listed.
            struct stat target;
            // The second look follows the link, so a dangling link fails here and is skipped.
            if (fstatat(dirfd(d), n, &target, 0) != 0 || !S_ISREG(target.st_mode))
                continue;
            st = target;
        }
        if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
            continue;
        int64_t t = st.st_mtime != 0 ? static_cast<int64_t>(st.st_mtime) : static_cast<int64_t>(st.st_ctime);
        entries.push_back(entry{n, S_ISDIR(st.st_mode), S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0,
                                t});
    }
    closedir(d);

    std::sort(entries.begin(), entries.end(), [](const entry& a, const entry& b) { return a.name < b.name; });

    std::string prefix = dir.empty() || dir.back() == '/' ? dir : dir + "/";
    for (const entry& e : entries) {
        if (!e.isdir) {
            // Counted before the pattern and the time window are applied, and in the directory
            // modes too.
            totalbytes += e.size;
            totalfiles++;
        }
        if (mode == files ? e.isdir : !e.isdir)
            continue;
        std::string full = prefix + e.name;
        // A negative depth counts up to 0: from -2 the children are scanned with -1 and the
        // grandchildren with 0, which stops there. A positive depth is passed on unchanged and so
        // sets no limit.
        int nextdepth = depth < 0 ? depth + 1 : depth;
        if (mode == dirsafter && depth != 0)
            scan(refstring((full + "/" + pattern).c_str()), mode, nextdepth, 1);
        // Descent does not depend on this test: a subdirectory that fails the pattern or the
        // window is still searched.
        if (wildcardmatch(e.name.c_str(), pattern.c_str(), 1, literal) && e.time > from && e.time < to) {
            dirscanresult* r = new dirscanresult;
            r->path = refstring(full.c_str(), static_cast<unsigned>(full.size()));
            r->size = e.size;
            r->time = e.time;
            results.pushback(r);
        }
        if (mode == dirsbefore && depth != 0)
            scan(refstring((full + "/" + pattern).c_str()), mode, nextdepth, 1);
    }
    nesting--;
}
