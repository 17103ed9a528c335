// The store's file handles: temporary and numbered files, reading, writing,
// line reading with header unfolding, and the close that commits.
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/pathcheck.h"
#include "store/crashpoint.h"
#include "store/folderindex.h"
#include "store/mailstore.h"
#include "store/storedebug.h"
#include "store/storeinternal.h"
#include "platform/durablefile.h"
#include "platform/nativepath.h"

using namespace storeinternal;

namespace {

constexpr int nameattempts = 501;

} // namespace

storefile::~storefile()
{
    if (stream)
        fclose(stream);
}

void storefile::toread()
{
    if (lastop == 2 && stream && fflush(stream) != 0)
        failed = 1;
    lastop = 1;
}

void storefile::towrite()
{
    if (lastop == 1 && stream)
        fseeko(stream, 0, SEEK_CUR);
    lastop = 2;
}

namespace storeinternal {

storefile* wrap(int fd, const char* mode, const refstring& name)
{
    storefile* f = new storefile;
    f->name = name;
    if (fd >= 0) {
        f->stream = fdopen(fd, mode);
        if (!f->stream)
            ::close(fd);
    }
    return f;
}

void makedirs(const std::string& path)
{
    for (size_t i = 1; i < path.size(); i++)
        if (path[i] == '/')
            mkdir(path.substr(0, i).c_str(), 0700);
    mkdir(path.c_str(), 0700);
}

std::string tendigits(uint32_t n)
{
    char text[16];
    snprintf(text, sizeof text, "%010u", n);
    return text;
}

int createunique(const std::string& dir, const char* prefix, const char* suffix, std::string& path)
{
    static std::atomic<uint32_t> counter{static_cast<uint32_t>(time(nullptr)) ^ (static_cast<uint32_t>(getpid()) << 12)};
    for (int attempt = 0; attempt < nameattempts; attempt++) {
        // Only the number is shared: O_EXCL settles a clash, so creating the
        // file (which can wait on the disk) holds no lock other writers need.
        uint32_t number = (counter.fetch_add(1, std::memory_order_relaxed) + 1) & 0x7fffffff;
        path = dir + "/" + prefix + std::to_string(number) + suffix;
        int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        int error = errno;
        if (fd >= 0)
            return fd;
        // A missing or unwritable directory does not mend itself by waiting.
        if (error == ENOENT || error == ENOTDIR || error == EACCES || error == EROFS || error == ENAMETOOLONG)
            break;
        if (error != EEXIST)
            mailstorebase::sleepmicros(10000);
    }
    return -1;
}

} // namespace storeinternal

mailstorebase::~mailstorebase() = default;
mailstore::~mailstore() = default;

mailstorebase* mailstore::clone()
{
    return new mailstore;
}

void mailstorebase::sleepmicros(uint32_t n)
{
    uint32_t ms = n / 1000;
    if (ms < 1)
        ms = 1;
    struct timespec ts = {static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR)
        ;
}

namespace {

std::string trimroot(const refstring& root)
{
    std::string r = nativepath(str(root));
    while (r.size() > 1 && r.back() == '/')
        r.pop_back();
    return r;
}

} // namespace

int mailstorebase::folderpath(refstring& path, const refstring& root, const refstring& user, const refstring& folder,
                              int makedirsflag)
{
    path = "";
    std::string f = nativepath(str(folder));
    std::string u = nativepath(str(user));
    std::string r = trimroot(root);
    std::string top;
    std::string full;
    if (!f.empty() && !issafename(f))
        return 0;
    if (!f.empty() && f[0] == '#') {
        top = r;
        full = r + "/" + f;
    } else {
        // The user's directory is one segment under the root, whatever the
        // client chose as a folder name.
        if (u.empty() || !issafename(u) || u.find('/') != std::string::npos)
            return 0;
        top = r + "/" + u;
        full = f.empty() ? top : top + "/" + f;
    }
    if (makedirsflag) {
        mkdir(top.c_str(), 0700);
        mkdir(full.c_str(), 0700);
    }
    path = rs(full);
    return 1;
}

storefile* mailstore::newtempfile(refstring& name, const refstring& directory)
{
    std::string path;
    int fd = createunique(nativepath(str(directory)), "WD", "", path);
    name = rs(path);
    if (fd < 0)
        return nullptr;
    storefile* f = wrap(fd, "r+b", name);
    f->written = 1; // a new name: close makes it and its name durable
    f->created = 1;
    return f;
}

storefile* mailstore::newmessage(refstring& name, const refstring& root, const refstring& user,
                                 const refstring& folder)
{
    refstring dir;
    if (!createfolder(root, user, folder) || !folderpath(dir, root, user, folder, 0))
        return nullptr;
    return newtempfile(name, dir);
}

storefile* mailstore::newnumberedfile(refstring& name, const refstring& directory, uint32_t number)
{
    if (number == 0)
        return newtempfile(name, directory);
    std::string path = nativepath(str(directory)) + "/" + tendigits(number);
    name = rs(path);
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return nullptr;
    storefile* f = wrap(fd, "r+b", name);
    f->written = 1;
    f->created = 1;
    return f;
}

storefile* mailstore::newnumberedmessage(refstring& name, const refstring& root, const refstring& user,
                                         const refstring& folder, uint32_t number)
{
    refstring dir;
    if (!createfolder(root, user, folder) || !folderpath(dir, root, user, folder, 0)) {
        name = "";
        return nullptr;
    }
    return newnumberedfile(name, dir, number);
}

storefile* mailstore::openfile(const refstring& path, int forreading)
{
    std::string p = nativepath(str(path));
    int fd = forreading ? open(p.c_str(), O_RDONLY | O_CLOEXEC) : open(p.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    storefile* f = wrap(fd, forreading ? "rb" : "wb", path);
    if (f->stream) {
        struct stat st;
        if (fstat(fileno(f->stream), &st) == 0) {
            f->size = static_cast<uint64_t>(st.st_size);
            f->inode = static_cast<uint64_t>(st.st_ino);
        }
        if (!forreading)
            f->written = 1;
    }
    return f;
}

int mailstore::write(storefile* f, const void* buffer, int count)
{
    if (!f || !f->stream || count <= 0)
        return 0;
    f->towrite();
    f->written = 1;
    size_t n = fwrite(buffer, 1, static_cast<size_t>(count), f->stream);
    if (n < static_cast<size_t>(count))
        f->failed = 1;
    f->size += n;
    return static_cast<int>(n);
}

int mailstore::read(storefile* f, void* buffer, int count)
{
    if (!f || !f->stream || count <= 0)
        return 0;
    f->toread();
    return static_cast<int>(fread(buffer, 1, static_cast<size_t>(count), f->stream));
}

int mailstore::rewind(storefile* f)
{
    if (!f || !f->stream)
        return 0;
    if (f->lastop == 2 && fflush(f->stream) != 0)
        f->failed = 1;
    fseeko(f->stream, 0, SEEK_SET);
    clearerr(f->stream);
    f->lastop = 0;
    return 1;
}

int mailstore::readline(storefile* f, char* buffer, int max, char delimiter, int unfold)
{
    if (!f || !f->stream || !buffer || max < 4)
        return 0;
    f->toread();
    FILE* s = f->stream;
    int budget = max - 2; // room for the delimiter and the NUL
    int pos = 0;
    bool any = false;
    for (;;) {
        int limit = budget - 1;
        int segment = pos;
        int n = 0;
        bool gotdelimiter = false;
        bool cut = false;
        for (;;) {
            if (n == limit) {
                // The budget is spent: the delimiter still fits when it comes
                // next; otherwise the line goes on in the next call, nothing dropped.
                int peek = getc_unlocked(s);
                if (peek == static_cast<unsigned char>(delimiter))
                    gotdelimiter = true;
                else if (peek != EOF) {
                    ungetc(peek, s);
                    cut = true;
                }
                break;
            }
            int c = getc_unlocked(s);
            if (c == EOF)
                break;
            if (c == static_cast<unsigned char>(delimiter)) {
                gotdelimiter = true;
                break;
            }
            buffer[pos++] = static_cast<char>(c);
            n++;
        }
        if (unfold && n > 0 && buffer[segment] == '\t')
            buffer[segment] = ' ';
        if (cut) {
            buffer[pos] = 0;
            return pos;
        }
        if (n == 0 && !gotdelimiter) {
            if (!any)
                return 0;
            break; // end of file right after a joined break
        }
        any = true;
        budget -= n;
        if (!gotdelimiter)
            break; // last line without delimiter: one is appended
        if (unfold) {
            int next = getc_unlocked(s);
            if (next != EOF)
                ungetc(next, s);
            if (next == ' ' || next == '\t') {
                // A continuation: the CR of a CR LF break goes; the break
                // itself becomes the continuation's leading blank.
                if (pos > 0 && buffer[pos - 1] == '\r') {
                    pos--;
                    budget++;
                }
                continue;
            }
        }
        break;
    }
    buffer[pos++] = delimiter;
    buffer[pos] = 0;
    return pos;
}

uint64_t mailstore::filesize(storefile* f)
{
    return f ? f->size : 0;
}

int mailstore::good(storefile* f)
{
    if (!f || !f->stream)
        return 0;
    return !ferror(f->stream) && !feof(f->stream) && !f->failed ? 1 : 0;
}

int mailstore::close(storefile* f)
{
    if (!f)
        return 0;
    int ok = f->stream ? 1 : 0;
    if (f->stream) {
        int fd = fileno(f->stream);
        if (f->failed || fflush(f->stream) != 0)
            ok = 0;
        bool sync = f->written && !f->deferredsync;
        if (sync && fsync(fd) != 0)
            ok = 0;
        std::string base = nativepath(str(f->name));
        if (f->temporary) {
            // Committed (or a claim given back) only while still held, so no
            // one sees an unheld ".tmp" in between.
            std::string from = base + ".tmp";
            std::string to = base + ".ctl";
            // A new file that failed stays ".tmp" (never half-visible); a
            // claim is always given back.
            if (ok || !f->written || f->claim) {
                if (rename(from.c_str(), to.c_str()) != 0) {
                    storedebug("Could not rename: '%s' to '%s', errno = %d", from.c_str(), to.c_str(), errno);
                    ok = 0;
                } else if (sync && !f->nodirsync && !syncparentdir(to)) {
                    ok = 0;
                }
            }
        } else if (f->created && sync && !f->nodirsync && !syncparentdir(base)) {
            ok = 0;
        }
        // The flags just written, for the folder's index (after the sync,
        // so that no other process learns of them before they are on disk).
        std::string status;
        filemark stamp;
        bool changed = f->statusupdate && f->written && ok;
        // Stamped before it is read: a change by someone else after the
        // stamp shows as a changed stamp at the next check.
        if (changed)
            folderindex::stampof(fd, stamp);
        if (changed) {
            char buffer[4096];
            ssize_t n;
            while (status.size() < (1u << 16) &&
                   (n = pread(fd, buffer, sizeof buffer, static_cast<off_t>(status.size()))) > 0)
                status.append(buffer, static_cast<size_t>(n));
        }
        if (fclose(f->stream) != 0 && f->written)
            ok = 0;
        f->stream = nullptr;
        if (changed)
            folderindex::statuschanged(base, status, stamp);
    }
    delete f;
    return ok;
}

void mailstore::remove(const refstring& base)
{
    // The control or status file first: the entry leaves every listing
    // before its message goes.
    std::string b = nativepath(str(base));
    unlink((b + ".ctl").c_str());
    unlink((b + ".tmp").c_str());
    unlink((b + ".rmq").c_str());
    unlink(b.c_str());
}

int mailstore::syncfile(const refstring& path)
{
    std::string p = nativepath(str(path));
    int fd = open(p.c_str(), O_RDONLY | O_CLOEXEC);
    crashpoint("message-sync");
    bool ok = fd >= 0 && fsync(fd) == 0;
    if (!ok)
        storedebug("Could not sync: '%s', errno = %d", p.c_str(), errno);
    if (fd >= 0)
        ::close(fd);
    return ok ? 1 : 0;
}

int mailstore::removemessage(const refstring& base)
{
    // The message first: a status file that a crash leaves without its
    // message is removed at recovery, while a message left without its
    // status file would come back as new.
    std::string b = nativepath(str(base));
    int removed = 1;
    if (unlink(b.c_str()) != 0) {
        if (errno != ENOENT) {
            storedebug("Could not remove message: '%s', errno = %d", b.c_str(), errno);
            return -1;
        }
        removed = 0;
    }
    crashpoint("remove-between");
    if (unlink((b + ".ctl").c_str()) != 0 && errno != ENOENT)
        storedebug("Could not remove status: '%s.ctl', errno = %d", b.c_str(), errno);
    return removed;
}
