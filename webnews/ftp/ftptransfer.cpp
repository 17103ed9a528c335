// FTP commands that touch files: directories, listings, downloads, uploads,
// deletes and renames. Every name is opened beneath its mapped root.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <ostream>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "core/configfile.h"
#include "core/listener.h"
#include "core/servicelog.h"
#include "core/textcase.h"
#include "core/tlsconnection.h"
#include "core/wildcard.h"
#include "platform/beneath.h"
#include "platform/durablefile.h"
#include "webnews/ftp/ftpsession.h"

namespace {

// Bounds one wait for the data connection to accept or deliver bytes. The wait starts anew after
// progress, so it limits a stall, not the length of a whole transfer.
constexpr int datatimeout = 300;
// Plain downloads go out in pieces this large; between pieces the control
// connection is looked at.
constexpr size_t sendpiece = 1u << 20;
// Chunk size for listing text, TLS downloads and uploads. It must fit an int, because the lengths
// handed to the data connection are cast to int.
constexpr size_t blocksize = 64u << 10;

// A descriptor closed when it goes out of scope.
struct fdholder {
    // -1 means nothing is held. Descriptor 0 is valid, which is why the tests are >= 0.
    int fd = -1;
    fdholder() = default;
    explicit fdholder(int f) : fd(f) {}
    ~fdholder()
    {
        if (fd >= 0)
            ::close(fd);
    }
    // A copy would close the same number twice, and by the second time another session's thread
    // could own that number.
    fdholder(const fdholder&) = delete;
    fdholder& operator=(const fdholder&) = delete;
    // Closes the held descriptor before taking the new one; reset(-1) just drops it. Passing the
    // descriptor already held would leave a closed number behind.
    void reset(int f)
    {
        if (fd >= 0)
            ::close(fd);
        fd = f;
    }
};

// O_PATH gives a handle that serves as the starting point of lookups but cannot read the
// directory. The caller owns the result, and an unmapped target gives -1 without touching the file
// system.
int openroot(const ftptarget& t)
{
    return t.mapped() ? ::open(t.root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC) : -1;
}

// The directory that holds the target's last name, opened beneath its root,
// with that name in `leaf`; -1 when it cannot be opened.
int openparent(const ftptarget& t, std::string& leaf)
{
    // The root is closed on return; the parent's descriptor stays valid without it and belongs to
    // the caller.
    fdholder root(openroot(t));
    return root.fd >= 0 ? openparentbeneath(root.fd, t.relative, leaf) : -1;
}

// An empty directory means the root itself, so the name stands alone and the result gains no
// leading '/': "" and "c" give "c", "a/b" and "c" give "a/b/c".
std::string joinrelative(const std::string& dir, const std::string& name)
{
    return dir.empty() ? name : dir + "/" + name;
}

// For a symbolic link the status is that of the object it leads to, so size, date and directory
// test describe the target while the name stays the link's.
struct entry {
    std::string name;
    struct stat sb;
};

// The entries of a directory beneath `rootfd` at `relative`, sorted by name;
// a link is listed as what it names, and left out when that leads out of the
// root or does not exist.
std::vector<entry> readentries(int rootfd, const std::string& relative, int dirfd)
{
    std::vector<entry> out;
    // closedir closes the descriptor it was given, so the stream gets a duplicate; the caller's
    // descriptor is still needed for fstatat in the loop and stays the caller's to close. Both
    // share one read position, which ends up at the end of the directory.
    int copy = ::dup(dirfd);
    if (copy < 0)
        return out;
    DIR* d = ::fdopendir(copy);
    if (!d) {
        ::close(copy);
        return out;
    }
    while (dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
        entry en;
        en.name = name;
        // An entry deleted between readdir and this call is left out instead of failing the
        // listing.
        if (::fstatat(dirfd, name.c_str(), &en.sb, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        if (S_ISLNK(en.sb.st_mode)) {
            // The link is looked up from the root with its full relative path, since its target
            // may lie in another folder of the same root. O_PATH is enough for fstat and does not
            // open a device or FIFO for real.
            int fd = openbeneath(rootfd, joinrelative(relative, name), O_PATH);
            if (fd < 0)
                continue;
            int r = ::fstat(fd, &en.sb);
            ::close(fd);
            if (r != 0)
                continue;
        }
        out.push_back(en);
    }
    ::closedir(d);
    // The comparison is by byte, so "B" sorts before "a".
    std::sort(out.begin(), out.end(), [](const entry& a, const entry& b) { return a.name < b.name; });
    return out;
}

// Builds one line in the style of "ls -l". Mode, link count and owner columns are fixed text that
// keeps the layout clients parse; they do not report the file's real permissions or owner.
std::string longline(const entry& e, time_t now)
{
    static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    struct tm local;
    time_t t = e.sb.st_mtime;
    localtime_r(&t, &local);
    bool dir = S_ISDIR(e.sb.st_mode);
    char line[600];
    // From 365 days (31,536,000 seconds) of age the year replaces the time of day. A modification
    // time in the future gives a negative age and so shows the time.
    if (now - t >= 365L * 24 * 3600)
        std::snprintf(line, sizeof line, "%s %4d %16s %16s %12llu %3s %2d %5d %s\r\n", dir ? "drwxr-xr-x" : "-rw-r--r--",
                      2, "?", "?", static_cast<unsigned long long>(dir ? 0 : e.sb.st_size), months[local.tm_mon % 12],
                      local.tm_mday, local.tm_year + 1900, e.name.c_str());
    else
        std::snprintf(line, sizeof line, "%s %4d %16s %16s %12llu %3s %2d %02d:%02d %s\r\n",
                      dir ? "drwxr-xr-x" : "-rw-r--r--", 2, "?", "?",
                      static_cast<unsigned long long>(dir ? 0 : e.sb.st_size), months[local.tm_mon % 12],
                      local.tm_mday, local.tm_hour, local.tm_min, e.name.c_str());
    return line;
}

bool haswildcard(const std::string& s)
{
    return s.find_first_of("*?") != std::string::npos;
}

// Sends every byte of `text` on the data connection; false on failure.
bool senddata(tlsconnection* data, const std::string& text)
{
    // A short count from write is a failure, not a reason to retry. 150,000 bytes go out as
    // 65,536, 65,536 and 18,928. Empty text succeeds without a write, as for an empty directory.
    size_t pos = 0;
    while (pos < text.size()) {
        int n = static_cast<int>(std::min(text.size() - pos, blocksize));
        if (data->write(text.data() + pos, n) != n)
            return false;
        pos += static_cast<size_t>(n);
    }
    return true;
}

// The path of a listing's argument: options in front ("-a", "-la") are
// dropped and what follows them is the path. Recursive clients list a
// sub-folder as "LIST -a sub"; taking that for the current folder shows them
// the folder inside itself again, level after level.
std::string withoutoptions(std::string arg)
{
    // Each round drops one option and the blanks after it: "-a -l my dir" becomes "-l my dir",
    // then "my dir", whose inner blank survives. "-la" alone becomes "", the current directory.
    while (!arg.empty() && arg[0] == '-') {
        size_t blank = arg.find(' ');
        size_t rest = blank == std::string::npos ? std::string::npos : arg.find_first_not_of(' ', blank);
        arg = rest == std::string::npos ? "" : arg.substr(rest);
    }
    return arg;
}

} // namespace

// Transfers call this between pieces of data. A true result makes them stop and report failure;
// the dropped line gets no reply of its own, so the transfer's error reply is what the client
// sees.
bool ftpsession::controlinterrupt()
{
    // A zero wait only polls, so a silent client does not slow the transfer.
    if (waitinput(0, 0) <= 0)
        return false;
    // Any line the client sends ends the transfer; it is read and dropped.
    int saved = timeout;
    // A client that has sent just part of a line must not hold the transfer for the session's
    // normal timeout, which is put back right after the read.
    timeout = 5;
    char line[linebuffersize];
    int n = readline(line, linebuffersize - 1);
    timeout = saved;
    // End of input or a read error means that the control connection is finished, so the session
    // is closed and the transfer still stops.
    if (n <= 0)
        session::close();
    return true;
}

bool ftpsession::cmdcwd()
{
    ftptarget t = target();
    // Both flags are needed for a refusal: a folder that is denied for reading but open for
    // writing can be entered, so that uploads can be made there.
    if (t.denied && t.readonly) {
        reply("532 Unauthorised\r\n");
        return true;
    }
    // Opening with O_DIRECTORY proves that the path exists and is a directory. The descriptor is
    // not kept: currentdir is plain text, and later commands resolve it again with the rights of
    // that moment.
    int fd = t.mapped() ? openbeneath(t.root, t.relative, O_PATH | O_DIRECTORY) : -1;
    if (fd < 0) {
        reply("550 Directory does not exist '" + t.virtualpath + "'\r\n");
        return true;
    }
    ::close(fd);
    currentdir = t.virtualpath.c_str();
    reply("250 \"" + t.virtualpath + "\"\r\n");
    return true;
}

// Cuts the last segment off currentdir: "/a/b" gives "/a", and "/a" gives an empty string that
// becomes "/".
bool ftpsession::cmdcdup()
{
    std::string dir = currentdir.c_str();
    size_t slash = dir.rfind('/');
    std::string up = slash == std::string::npos ? "" : dir.substr(0, slash);
    // The parent of a top-level "/~account" path is that path itself, so CDUP does not climb from
    // an account's home to the site root.
    if (up.empty())
        up = dir.size() >= 2 && dir[1] == '~' ? dir : "/";
    // The parent's rights are decided before currentdir changes, so a refusal leaves the session
    // where it was.
    ftptarget t = resolvepath(up);
    if (t.denied) {
        reply("532 Unauthorised\r\n");
        return true;
    }
    currentdir = up.c_str();
    reply("200 \"" + up + "\"\r\n");
    return true;
}

bool ftpsession::cmdsize()
{
    ftptarget t = target();
    if (t.denied) {
        reply("532 Unauthorised\r\n");
        return true;
    }
    // O_PATH allows fstat without opening the contents, so asking about a FIFO or device cannot
    // block or trigger it.
    fdholder fd(t.mapped() ? openbeneath(t.root, t.relative, O_PATH) : -1);
    struct stat sb;
    if (fd.fd < 0 || ::fstat(fd.fd, &sb) != 0 || !S_ISREG(sb.st_mode)) {
        reply("550 File does not exist '" + t.virtualpath + "'\r\n");
        return true;
    }
    // The size is the byte count on disk, whatever transfer type is set.
    reply("213 " + std::to_string(static_cast<unsigned long long>(sb.st_size)) + "\r\n");
    return true;
}

bool ftpsession::cmdmdtm()
{
    ftptarget t = target();
    if (t.denied) {
        reply("532 Unauthorised\r\n");
        return true;
    }
    fdholder fd(t.mapped() ? openbeneath(t.root, t.relative, O_PATH) : -1);
    struct stat sb;
    if (fd.fd < 0 || ::fstat(fd.fd, &sb) != 0) {
        reply("550 File does not exist '" + t.virtualpath + "'\r\n");
        return true;
    }
    // The reply is in UTC, as RFC 3659 requires, unlike the local times of a long listing. tm_year
    // counts from 1900 and tm_mon from 0, hence the additions: a modification time of 0 gives
    // "19700101000000.000".
    struct tm u;
    time_t m = sb.st_mtime;
    gmtime_r(&m, &u);
    char line[64];
    std::snprintf(line, sizeof line, "213 %04d%02d%02d%02d%02d%02d.000\r\n", u.tm_year + 1900, u.tm_mon + 1, u.tm_mday,
                  u.tm_hour, u.tm_min, u.tm_sec);
    reply(line);
    return true;
}

bool ftpsession::cmdlist()
{
    // "NLST -l" comes here too: its "-l" goes with the other options.
    std::string arg = withoutoptions(argumentof(linebuffer));
    ftptarget t = resolvepath(virtualpathof(arg));
    // As in CWD, both flags must be set for a refusal.
    if (t.denied && t.readonly) {
        reply("532 Unauthorised\r\n");
        return true;
    }
    // No pattern is passed, so a '*' in LIST's argument is looked up as part of a name.
    listing(t, 1, "", arg);
    return true;
}

bool ftpsession::cmdnlst()
{
    std::string arg = withoutoptions(argumentof(linebuffer));
    std::string pattern;
    std::string path = arg;
    // A last segment with wildcards is a pattern in its directory.
    if (haswildcard(arg)) {
        size_t slash = arg.rfind('/');
        pattern = slash == std::string::npos ? arg : arg.substr(slash + 1);
        path = slash == std::string::npos ? "" : arg.substr(0, slash + (slash == 0 ? 1 : 0));
    }
    ftptarget t = resolvepath(virtualpathof(path));
    if (t.denied) {
        reply("532 Unauthorised\r\n");
        return true;
    }
    listing(t, 0, pattern, arg);
    return true;
}

// Collects the entries before it opens the data connection, so a bad path is answered with 550 and
// no connection is made. The root stays open meanwhile because readentries resolves links from it.
void ftpsession::listing(const ftptarget& t, int longform, const std::string& pattern, const std::string& argtext)
{
    fdholder root(openroot(t));
    fdholder dir(root.fd >= 0 ? openbeneath(root.fd, t.relative, O_RDONLY | O_DIRECTORY) : -1);
    std::vector<entry> entries;
    if (dir.fd >= 0) {
        entries = readentries(root.fd, t.relative, dir.fd);
    } else {
        // A file is listed as itself.
        fdholder f(root.fd >= 0 ? openbeneath(root.fd, t.relative, O_PATH) : -1);
        entry e;
        // An empty relative path is the root itself, which has no last segment to list under, so
        // it gets the error reply.
        if (f.fd < 0 || ::fstat(f.fd, &e.sb) != 0 || t.relative.empty()) {
            reply("550 Directory does not exist\r\n");
            return;
        }
        size_t slash = t.relative.rfind('/');
        e.name = slash == std::string::npos ? t.relative : t.relative.substr(slash + 1);
        entries.push_back(e);
    }
    // The filter ignores case. When nothing matches, the transfer still runs and sends an empty
    // listing, not an error.
    if (!pattern.empty())
        entries.erase(std::remove_if(entries.begin(), entries.end(),
                                     [&](const entry& e) { return !wildcardmatchnocase(e.name.c_str(), pattern.c_str()); }),
                      entries.end());
    if (!opendata()) {
        reply("425 Can't open data connection\r\n");
        return;
    }
    if (longform)
        reply("150 Opening ASCII mode data connection\r\n");
    else if (!argtext.empty())
        reply("150 Generating listing '" + argtext + "'\r\n");
    else
        reply("150 Generating listing\r\n");
    if (!securedata()) {
        reply("425 Data connection TLS negotiation failed\r\n");
        return;
    }
    std::string text;
    time_t now = time(nullptr);
    // Directories go out in the first pass and everything else in the second, each in name order:
    // a.txt, b/ and c/ are sent as b, c, a.txt.
    for (int pass = 0; pass < 2; pass++)
        for (const entry& e : entries) {
            if (S_ISDIR(e.sb.st_mode) != (pass == 0))
                continue;
            text += longform ? longline(e, now) : e.name + "\r\n";
        }
    bool ok = senddata(data, text);
    if (owner)
        owner->countbytes(0, text.size());
    // The client recognises the end of the listing by the close of the data connection, so that
    // comes before the final reply.
    closedata();
    reply(ok ? "226 Closing connection\r\n" : "550 Transfer error\r\n");
}

bool ftpsession::cmdretr()
{
    ftptarget t = target();
    if (t.denied) {
        reply("532 Unauthorised\r\n");
        return true;
    }
    // O_NONBLOCK keeps the open from waiting for a writer when the name is a FIFO; the S_ISREG
    // test then refuses it. Reads of a regular file are unaffected.
    fdholder file(t.mapped() ? openbeneath(t.root, t.relative, O_RDONLY | O_NONBLOCK) : -1);
    struct stat sb;
    if (file.fd < 0 || ::fstat(file.fd, &sb) != 0 || !S_ISREG(sb.st_mode)) {
        // No transfer will use the passive port now, so it is closed; the client needs a new
        // passive or address command for its next attempt.
        closepassive();
        reply("550 File does not exist\r\n");
        return true;
    }
    off_t offset = 0;
    // A restart offset counts only in binary type. For a file of 1000 bytes, 1000 is accepted and
    // sends nothing, while 1001 gets 554.
    if (binary && restartoffset > 0) {
        if (restartoffset > static_cast<uint64_t>(sb.st_size)) {
            restartoffset = 0;
            closepassive();
            reply("554 Restart offset beyond end of file\r\n");
            return true;
        }
        offset = static_cast<off_t>(restartoffset);
    }
    // An offset serves one transfer. It is cleared before the data connection is tried, so a
    // failure there uses it up too.
    restartoffset = 0;
    if (!opendata()) {
        reply("425 Can't open data connection\r\n");
        return true;
    }
    reply("150 Retrieving file\r\n");
    if (!securedata()) {
        reply("425 Data connection TLS negotiation failed\r\n");
        return true;
    }
    uint64_t sent = 0;
    bool ok = true;
    // sendfile copies raw file bytes to the socket, so it suits only an unencrypted connection;
    // TLS data has to pass through the process.
    if (!data->tlsactive()) {
        // Plain: the kernel moves the file, in pieces.
        int sock = data->handle;
        ::fcntl(sock, F_SETFL, ::fcntl(sock, F_GETFL) | O_NONBLOCK);
        // The end is the size taken at the start, so bytes appended to the file meanwhile are not
        // sent on this path.
        while (ok && offset < sb.st_size) {
            // A file of 2,500,000 bytes goes out in pieces of 1,048,576, 1,048,576 and 402,848.
            size_t want = static_cast<size_t>(std::min<off_t>(sb.st_size - offset, static_cast<off_t>(sendpiece)));
            size_t done = 0;
            while (done < want) {
                // sendfile advances the offset itself and may send less than asked, so adding the
                // count to the offset here would skip data.
                ssize_t n = ::sendfile(sock, file.fd, &offset, want - done);
                if (n > 0) {
                    done += static_cast<size_t>(n);
                    continue;
                }
                if (n < 0 && errno == EINTR)
                    continue;
                // A full socket buffer is normal with a slow client: wait for room and try again,
                // unless the wait runs out or the server is stopping.
                if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) &&
                    waitsocket(sock, netsocket::waitwrite, datatimeout, 0) > 0 && isrunning())
                    continue;
                ok = false; // error, stall, end of file shorter than its size
                break;
            }
            // Bytes of an unfinished piece are counted too, so the traffic total covers failed
            // downloads.
            sent += done;
            if (ok && controlinterrupt())
                ok = false;
        }
    } else {
        std::vector<char> buf(blocksize);
        while (ok) {
            // pread takes its position from the offset, which is how a restart works here without
            // a seek.
            ssize_t n = ::pread(file.fd, buf.data(), buf.size(), offset);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                // Zero is the end of the file and means success; a negative count is a read error.
                ok = n == 0;
                break;
            }
            if (data->write(buf.data(), static_cast<int>(n)) != n) {
                ok = false;
                break;
            }
            offset += n;
            sent += static_cast<uint64_t>(n);
            if (controlinterrupt())
                ok = false;
        }
    }
    if (owner)
        owner->countbytes(0, sent);
    closedata();
    if (!ok) {
        reply("550 Transfer error\r\n");
        return true;
    }
    // Only complete downloads reach the session totals and the transfer log; the owner's byte
    // count above includes partial ones.
    filesdown++;
    bytesdown += sent;
    reply("226 Closing connection\r\n");
    logaccess(commandline, sent);
    return true;
}

bool ftpsession::cmdstor()
{
    // STOR and STOU share this handler and are told apart by the command word.
    bool unique = startsnocase(linebuffer, "STOU");
    // STOU makes its name in the current directory.
    ftptarget t = unique ? resolvepath(currentdir.c_str()) : target();
    // An earlier APPE without a name has set appendflag, which turns this STOR into an append. It
    // has no effect on STOU, which writes a new file in any case.
    upload(t, unique ? 1 : 0, appendflag);
    return true;
}

bool ftpsession::cmdappe()
{
    appendflag = 1;
    std::string arg = argumentof(linebuffer);
    // Without a name nothing is transferred: the flag stays set for the STOR that follows.
    if (arg.empty()) {
        reply("200 Ok\r\n");
        return true;
    }
    // With a name it is the append transfer of RFC 959.
    upload(target(), 0, 1);
    return true;
}

// Stores a file in one of three ways: a new or replacing file through a temporary name, an append
// at the end of the existing file, or a restart that overwrites from an offset. The file is opened
// before the data connection, so a bad name is refused without a 150 reply.
void ftpsession::upload(const ftptarget& t, int unique, int append)
{
    // Only the right to write counts: a folder that is denied for reading but writable accepts
    // uploads.
    if (t.readonly) {
        closepassive();
        reply("532 Unauthorised\r\n");
        return;
    }
    // The restart offset applies to a binary STOR alone. It is cleared whether used or not, so it
    // cannot carry over to a later transfer.
    uint64_t offset = binary && !unique && !append ? restartoffset : 0;
    restartoffset = 0;
    fdholder root(openroot(t));
    fdholder dir;
    fdholder file;
    std::string leaf, tempname;
    off_t originalsize = 0;
    bool intemp = false;
    if (root.fd >= 0) {
        // For STOU the target is the directory itself and the name is made up later; otherwise the
        // parent is opened and the last segment lands in the leaf.
        if (unique) {
            dir.reset(openbeneath(root.fd, t.relative, O_RDONLY | O_DIRECTORY));
        } else {
            dir.reset(openparentbeneath(root.fd, t.relative, leaf));
            struct stat sb;
            // Only a file is replaced or written to, never a directory or device.
            if (dir.fd >= 0 && ::fstatat(dir.fd, leaf.c_str(), &sb, 0) == 0 && !S_ISREG(sb.st_mode))
                dir.reset(-1);
        }
    }
    if (dir.fd >= 0) {
        if (unique || (!append && offset == 0)) {
            // A new file is written under a temporary name and renamed over
            // the target only whole, so a failed upload leaves the old one.
            std::string pattern = "/proc/self/fd/" + std::to_string(dir.fd) + (unique ? "/FTPXXXXXX" : "/.FTPXXXXXX");
            // mkostemp writes the chosen name into its argument, so it needs a writable,
            // zero-terminated buffer. The /proc/self/fd path leads to the directory already opened
            // beneath the root, without a second lookup of its name.
            std::vector<char> p(pattern.begin(), pattern.end());
            p.push_back(0);
            file.reset(::mkostemp(p.data(), O_CLOEXEC));
            if (file.fd >= 0) {
                // Keeps just the last segment, for calls relative to the directory:
                // "/proc/self/fd/7/.FTPaB3xYz" gives ".FTPaB3xYz".
                tempname = std::string(p.data()).substr(pattern.rfind('/') + 1);
                // A STOU file keeps its generated name, so it is not renamed; tempname is still
                // set, so a failure removes it.
                intemp = !unique;
                struct stat old;
                // mkostemp creates the file with mode 0600. A replacement takes over the
                // permissions of the old file, and a new one gets 0644 regardless of the umask.
                mode_t mode = 0644;
                if (!unique && ::fstatat(dir.fd, leaf.c_str(), &old, 0) == 0)
                    mode = old.st_mode & 07777;
                ::fchmod(file.fd, mode);
            }
        } else {
            // An append creates a missing file, but a restart does not: there is nothing to
            // continue, and the ENOENT case below answers 554.
            file.reset(openbeneath(dir.fd, leaf, O_WRONLY | (append ? O_CREAT | O_APPEND : 0), 0644));
            struct stat sb;
            if (file.fd >= 0 && ::fstat(file.fd, &sb) == 0) {
                // An append that fails is cut back to this size.
                originalsize = sb.st_size;
                if (offset > static_cast<uint64_t>(sb.st_size)) {
                    closepassive();
                    reply("554 Restart offset beyond end of file\r\n");
                    return;
                }
            } else if (offset > 0 && file.fd < 0 && errno == ENOENT) {
                closepassive();
                reply("554 Restart offset beyond end of file\r\n");
                return;
            }
        }
    }
    // Undoes a failed upload: a temporary file is removed and an append is cut back to its old
    // length. A failed restart is left as written, so the client can resume it. The lambda uses
    // the descriptors of the holders, so it has to run while they are open.
    auto discard = [&] {
        if (!tempname.empty())
            ::unlinkat(dir.fd, tempname.c_str(), 0);
        else if (append && file.fd >= 0)
            (void)::ftruncate(file.fd, originalsize);
    };
    if (file.fd < 0) {
        closepassive();
        reply("550 File could not be opened\r\n");
        return;
    }
    if (!opendata()) {
        discard();
        reply("425 Can't open data connection\r\n");
        return;
    }
    reply("150 Storing file\r\n");
    if (!securedata()) {
        discard();
        reply("425 Data connection TLS negotiation failed\r\n");
        return;
    }
    // A restart writes over the old contents from the offset. With offset 600 and 300 bytes
    // received, the file is afterwards cut to 900, so a former length of 1000 leaves no old tail.
    if (offset > 0 && ::lseek(file.fd, static_cast<off_t>(offset), SEEK_SET) < 0) {
        closedata();
        reply("550 Transfer error\r\n");
        return;
    }
    std::vector<char> buf(blocksize);
    uint64_t received = 0;
    bool ok = true;
    // The data connection broke (reset, stall, TLS error, no close_notify).
    bool aborted = false;
    for (;;) {
        // Wait first, so that a stall is never taken for the end.
        if (data->waitinput(datatimeout, 0) <= 0 || !isrunning()) {
            ok = false;
            aborted = true;
            break;
        }
        int n;
        if (data->tlsactive()) {
            n = data->read(buf.data(), static_cast<int>(buf.size()));
        } else {
            // With a non-empty buffer, recv returns 0 only for the peer's FIN and a negative value
            // for errors such as a reset, so the two ends can be told apart.
            ssize_t r;
            do {
                r = ::recv(data->handle, buf.data(), buf.size(), 0);
            } while (r < 0 && errno == EINTR);
            n = static_cast<int>(r);
        }
        // The upload is whole only at a clean end: over TLS the client's
        // close_notify, in the clear its FIN.
        if (n == 0 && (!data->tlsactive() || data->closenotified()))
            break;
        // A TLS stream that ends without close_notify lands here with a count of 0 and is treated
        // as cut off, not complete.
        if (n <= 0) {
            ok = false;
            aborted = true;
            break;
        }
        // A local write failure such as a full disk leaves aborted unset, so the client gets 550
        // and not 426.
        if (!writeall(file.fd, buf.data(), static_cast<size_t>(n))) {
            ok = false;
            break;
        }
        received += static_cast<uint64_t>(n);
        // Counts bytes as they arrive, including those of uploads that later fail; filesup counts
        // only complete ones.
        bytesup += static_cast<uint64_t>(n);
        if (controlinterrupt()) {
            ok = false;
            break;
        }
    }
    if (owner)
        owner->countbytes(received, 0);
    closedata();
    // The file is on disk before the client is told so.
    if (ok && offset > 0 && ::ftruncate(file.fd, static_cast<off_t>(offset + received)) != 0)
        ok = false;
    // The contents are flushed before the rename. In the other order, a crash could leave the
    // final name on a file whose data never reached the disk.
    if (ok && ::fsync(file.fd) != 0)
        ok = false;
    // The rename stays within one directory and replaces the old file in a single step, so readers
    // see either the old file or the whole new one.
    if (ok && intemp && ::renameat(dir.fd, tempname.c_str(), dir.fd, leaf.c_str()) != 0)
        ok = false;
    // Flushing the directory makes the new name itself survive a crash.
    if (ok && ::fsync(dir.fd) != 0)
        ok = false;
    if (!ok) {
        discard();
        if (aborted)
            debuglog(refstring(("FTP upload of '" + t.virtualpath + "' aborted after " + std::to_string(received) +
                                " bytes").c_str()));
        // 426 tells the client that the data connection broke; local failures and a command sent
        // during the transfer give 550.
        reply(aborted ? "426 Connection closed; transfer aborted\r\n" : "550 Transfer error\r\n");
        return;
    }
    filesup++;
    reply("226 Closing connection\r\n");
    logaccess(commandline, received);
}

// Opens the parent and hands it to the operation with the last name alone, so the operation does
// no path lookup of its own. If the parent cannot be opened, the operation is not run and the
// failure text is sent.
bool ftpsession::changeentry(bool (*op)(int dir, const char* leaf), const char* done, const char* failed)
{
    ftptarget t = target();
    if (t.readonly || t.denied) {
        reply("532 Unauthorised\r\n");
        return true;
    }
    std::string leaf;
    fdholder dir(openparent(t, leaf));
    reply(dir.fd >= 0 && op(dir.fd, leaf.c_str()) ? done : failed);
    return true;
}

bool ftpsession::cmddele()
{
    // Flags of 0 make unlinkat refuse directories, and a symbolic link is removed itself, not its
    // target. The directory is flushed before success is reported, so a failed flush also gives
    // the 500 reply.
    return changeentry([](int dir, const char* leaf) { return ::unlinkat(dir, leaf, 0) == 0 && ::fsync(dir) == 0; },
                       "250 Deleted file\r\n", "500 Can't delete file\r\n");
}

bool ftpsession::cmdrmd()
{
    // AT_REMOVEDIR removes only an empty directory. The failure text is the same for other causes,
    // such as a missing name.
    return changeentry([](int dir, const char* leaf) { return ::unlinkat(dir, leaf, AT_REMOVEDIR) == 0; },
                       "250 Removed directory\r\n", "500 Directory not empty\r\n");
}

bool ftpsession::cmdmkd()
{
    // mkdirat fails when the name already exists, whatever it is, and the umask may take bits from
    // 0755.
    return changeentry([](int dir, const char* leaf) { return ::mkdirat(dir, leaf, 0755) == 0; },
                       "257 Made directory\r\n", "500 Can't make directory\r\n");
}

bool ftpsession::cmdrnfr()
{
    ftptarget t = target();
    if (t.readonly || t.denied) {
        reply("532 Unauthorised\r\n");
        return true;
    }
    std::string leaf;
    fdholder dir(openparent(t, leaf));
    struct stat sb;
    // The link itself is examined, because a rename moves the link and not its target; a link
    // whose target is gone can therefore still be renamed.
    if (dir.fd < 0 || ::fstatat(dir.fd, leaf.c_str(), &sb, AT_SYMLINK_NOFOLLOW) != 0) {
        // Forgets an earlier source, so a following RNTO cannot rename a file the client no longer
        // means.
        renamefrom = "";
        reply("550 File does not exist\r\n");
        return true;
    }
    // Only the virtual path is remembered, with no descriptor held between the two commands; RNTO
    // looks it up again.
    renamefrom = t.virtualpath;
    reply("350 Enter to name\r\n");
    return true;
}

bool ftpsession::cmdrnto()
{
    ftptarget to = target();
    // This refusal keeps renamefrom, so the client can send RNTO again with another name.
    if (to.readonly || to.denied) {
        reply("532 Unauthorised\r\n");
        return true;
    }
    bool ok = false;
    if (!renamefrom.empty()) {
        // The source is resolved again: the rights may have changed meanwhile.
        ftptarget from = resolvepath(renamefrom);
        std::string fromleaf, toleaf;
        // If the source has lost its rights since RNFR, its parent is not opened and the rename
        // ends in the 500 reply.
        fdholder fromdir(!from.readonly && !from.denied ? openparent(from, fromleaf) : -1);
        fdholder todir(openparent(to, toleaf));
        // An existing target is not replaced.
        ok = fromdir.fd >= 0 && todir.fd >= 0 &&
             ::renameat2(fromdir.fd, fromleaf.c_str(), todir.fd, toleaf.c_str(), RENAME_NOREPLACE) == 0 &&
             ::fsync(todir.fd) == 0;
        // The rename has already succeeded and the target's directory is flushed, so the result of
        // flushing the source's directory does not change the reply.
        if (ok)
            ::fsync(fromdir.fd);
    }
    // One RNFR serves one attempted rename, successful or not.
    renamefrom = "";
    reply(ok ? "250 Renamed file\r\n" : "500 Can't rename file\r\n");
    return true;
}
