// Queue entries: control files with one queue line per recipient, their
// claim by renaming ".ctl" to ".tmp", the listing with its recovery of
// interrupted entries, and the remote-run requests of ETRN.
//
// Whoever holds a ".tmp" (the writer filling it, the runner that claimed it)
// holds flock(2) on it until close, so a listing can tell a live claim from
// one left by a crash.
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <strings.h>
#include <sys/file.h>
#include <unistd.h>

#include "core/dirscanner.h"
#include "core/locks.h"
#include "store/mailstore.h"
#include "store/queueline.h"
#include "store/retryschedule.h"
#include "store/storedebug.h"
#include "store/storeinternal.h"
#include "platform/durablefile.h"
#include "platform/nativepath.h"

using namespace storeinternal;

namespace {

constexpr int locknames = 11;

std::atomic<bool> firstlisting{true};

bool extensionis(const std::string& name, const char* extension)
{
    size_t dot = name.rfind('.');
    return dot != std::string::npos && strcasecmp(name.c_str() + dot, extension) == 0;
}

} // namespace

void rearmqueuerecovery()
{
    firstlisting = true;
}

storefile* mailstore::createqueuecontrol(const refstring& base)
{
    std::string path = nativepath(str(base)) + ".tmp";
    int fd;
    {
        // Under lock 11 so that a recovering listing in this process never
        // sees the new file before it is held.
        lockguard names(locknames);
        fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) != 0) {
            ::close(fd); // someone else holds it: writing into it would mix two entries
            fd = -1;
        }
    }
    storefile* f = wrap(fd, "r+b", base);
    f->temporary = 1;
    if (f->stream) {
        f->written = 1;
        f->created = 1;
    }
    return f;
}

storefile* mailstore::openqueuecontrol(const refstring& base, int readonly)
{
    std::string b = nativepath(str(base));
    std::string ctl = b + ".ctl";
    std::string tmp = b + ".tmp";
    if (readonly) {
        // Reads the claimed copy when there is one; never renames it back,
        // which would release a runner's live claim.
        int fd = open(tmp.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            fd = open(ctl.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            fd = open(tmp.c_str(), O_RDONLY | O_CLOEXEC); // claimed between the two tries
        if (fd < 0)
            return nullptr;
        return wrap(fd, "rb", base);
    }
    // The claim: held first, then renamed, so the ".tmp" is never seen unheld.
    int fd = open(ctl.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return nullptr;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0 || !rename_noreplace(ctl, tmp)) {
        ::close(fd);
        return nullptr;
    }
    storefile* f = wrap(fd, "r+b", base);
    f->temporary = 1;
    f->claim = 1;
    return f;
}

int mailstore::writequeueline(storefile* f, uint32_t holdtime, uint32_t flags, uint32_t size,
                              const refstring& sender, const refstring& recipient, const refstring& messageid,
                              const refstring& envelopeid, const refstring& origrecipient)
{
    if (!f || !f->stream)
        return 0;
    queueline q;
    q.holdtime = holdtime;
    q.firstattempt = holdtime != 0 ? queueclock(static_cast<time_t>(holdtime)) : queueclocknow();
    q.nextattempt = q.firstattempt + retryrowof(0).seconds;
    q.flags = flags;
    q.size = size;
    q.sender = sender;
    q.recipient = recipient;
    q.messageid = messageid;
    q.envelopeid = envelopeid;
    q.origrecipient = origrecipient;
    std::string line = formatqueueline(q);
    if (line.empty() || recipient.isempty()) {
        storedebug("Could not queue: '%s' for '%s': line too long or no recipient", f->name.c_str(),
                   recipient.c_str());
        f->failed = 1; // an entry missing a recipient must not be committed
        return 0;
    }
    f->towrite();
    f->written = 1;
    if (fwrite(line.data(), 1, line.size(), f->stream) != line.size()) {
        f->failed = 1;
        return 0;
    }
    f->size += line.size();
    return 1;
}

int mailstore::readqueueline(storefile* f, uint32_t& holdtime, uint32_t& flags, uint32_t& size, refstring& sender,
                             refstring& recipient, refstring& messageid, refstring& envelopeid,
                             refstring& origrecipient, int& notdue, int& warn, int& final, uint32_t& elapsed)
{
    if (!f || !f->stream)
        return 0;
    f->toread();
    off_t start = ftello(f->stream);
    if (start < 0)
        return 0;
    std::string line;
    int c;
    bool ended = false;
    while ((c = getc_unlocked(f->stream)) != EOF) {
        if (c == '\n') {
            ended = true;
            break;
        }
        if (line.size() >= queuelinemax)
            return 0;
        line += static_cast<char>(c);
    }
    // An unfinished last line was cut off while being written: never read a
    // shortened address as a recipient.
    if (!ended)
        return 0;
    queueline q;
    if (!parsequeueline(line.data(), line.size(), q))
        return 0;
    f->size = static_cast<uint64_t>(start);
    f->attempts = q.attempts;
    f->firstattempt = q.firstattempt;
    holdtime = q.holdtime;
    flags = q.flags;
    size = q.size;
    sender = q.sender;
    recipient = q.recipient;
    messageid = q.messageid;
    envelopeid = q.envelopeid;
    origrecipient = q.origrecipient;

    uint32_t now = queueclocknow();
    // Out of attempts (final) or still held: nothing to do now.
    bool exhausted = q.attempts >= retryrows;
    if (exhausted || static_cast<int32_t>(now) < static_cast<int32_t>(q.holdtime)) {
        final = exhausted ? 1 : 0;
        notdue = 1;
        warn = 0;
        elapsed = 0;
        f->linedone = 1;
        return 1;
    }
    f->linedone = 0;
    uint32_t first = q.firstattempt;
    uint32_t next = q.nextattempt;
    if (q.holdtime != 0 && q.attempts == 0) {
        // Held until now: the schedule starts at this moment.
        first = now;
        next = now;
        f->firstattempt = now;
    }
    const retryrow& row = retryrowof(q.attempts);
    warn = row.warn;
    final = row.final;
    elapsed = next - first;
    notdue = now < next ? 1 : 0;
    return 1;
}

int mailstore::updateretry(storefile* f, uint32_t holdtime, int final)
{
    if (!f || !f->stream)
        return 0;
    if (!f->linedone)
        f->attempts++;
    uint32_t count = final ? queuefinished : f->attempts;
    // A finished line past the table gets the last row's time; it is never read.
    char fields[64];
    snprintf(fields, sizeof fields, "%010u:%010u:%010u:%010u", count, holdtime, f->firstattempt,
             f->firstattempt + retryrowof(f->attempts).seconds);
    if (final)
        f->attempts = queuefinished;
    f->towrite();
    f->written = 1;
    off_t start = static_cast<off_t>(f->size);
    if (fseeko(f->stream, start, SEEK_SET) != 0 || fwrite(fields, 1, 43, f->stream) != 43 ||
        fflush(f->stream) != 0) {
        f->failed = 1;
        return 0;
    }
    fseeko(f->stream, start, SEEK_SET);
    f->lastop = 0;
    return 1;
}

int mailstore::listqueue(stringlist& out, const refstring& directory, int skiprecovery, int withtemporary)
{
    out.clear();
    bool recovering = firstlisting.exchange(false) && !skiprecovery;
    std::string dir = nativepath(str(directory));
    dirscan scanner(1, 0);
    scanner.scan(rs(dir + (recovering || withtemporary ? "/*" : "/*.ctl")), dirscan::files, 0);
    dirscanresult r;
    while (scanner.next(r)) {
        std::string path = str(r.path);
        std::string name = str(dirscan::basename(r.path));
        size_t dot = name.rfind('.');
        if (dot == std::string::npos)
            continue;
        std::string base = path.substr(0, path.size() - (name.size() - dot));
        bool istmp = extensionis(name, ".tmp");
        if (istmp && recovering) {
            // A ".tmp" nobody holds was left by a writer or runner that
            // stopped: it becomes a waiting entry again. A held one is live.
            lockguard names(locknames);
            int fd = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
            if (fd < 0)
                continue;
            if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
                if (rename_noreplace(path, base + ".ctl"))
                    out.pushback(rs(base));
                else
                    storedebug("Could not recover: '%s', errno = %d", path.c_str(), errno);
            } else if (withtemporary) {
                out.pushback(rs(base));
            }
            ::close(fd);
        } else if (extensionis(name, ".ctl") || (istmp && withtemporary)) {
            out.pushback(rs(base));
        }
    }
    return 1;
}

int mailstore::listremotequeue(stringlist& out, const refstring& directory)
{
    out.clear();
    dirscan scanner(1, 0);
    scanner.scan(rs(nativepath(str(directory)) + "/*"), dirscan::files, 0);
    dirscanresult r;
    while (scanner.next(r)) {
        std::string path = str(r.path);
        std::string name = str(dirscan::basename(r.path));
        if (extensionis(name, ".rmq"))
            out.pushback(rs(path.substr(0, path.size() - 4)));
    }
    return 1;
}

storefile* mailstore::queueremoterun(const refstring& directory, const refstring& domain)
{
    std::string path;
    int fd = createunique(nativepath(str(directory)), "RQ", ".rmq", path);
    if (fd < 0)
        return nullptr;
    storefile* f = wrap(fd, "r+b", rs(path.substr(0, path.size() - 4)));
    if (f->stream) {
        std::string line = str(domain);
        line = line.substr(0, line.find_first_of("\r\n"));
        line += "\r\n";
        f->written = 1;
        f->created = 1;
        f->towrite();
        if (fwrite(line.data(), 1, line.size(), f->stream) != line.size())
            f->failed = 1;
    }
    return f;
}

storefile* mailstore::openremoterequest(const refstring& base, refstring& domain)
{
    domain = "";
    std::string path = nativepath(str(base)) + ".rmq";
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    storefile* f = wrap(fd, "rb", base);
    if (f->stream) {
        char buffer[512];
        f->toread();
        size_t n = fread(buffer, 1, sizeof buffer - 1, f->stream);
        buffer[n] = 0;
        const char* p = buffer;
        while (*p && isspace(static_cast<unsigned char>(*p)))
            p++;
        const char* e = p;
        while (*e && !isspace(static_cast<unsigned char>(*e)))
            e++;
        domain = refstring(p, static_cast<unsigned>(e - p));
    }
    return f;
}
