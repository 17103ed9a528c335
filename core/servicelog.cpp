#include "core/servicelog.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <ostream>
#include <shared_mutex>
#include <streambuf>
#include <unistd.h>

#include "core/monotonic.h"
#include "platform/durablefile.h"
#include "platform/nativepath.h"

namespace {

std::atomic<time_t (*)()> clockfn{nullptr};

// One open log file; closed when the last writer lets go of it.
struct logfile {
    int fd = -1;
    std::string path;
    ~logfile()
    {
        if (fd >= 0)
            close(fd);
    }
};

// The debug log that opened last takes the error stream's lines.
std::mutex errmutex;
std::shared_ptr<logfile> errtarget;

std::shared_ptr<logfile> currenterrtarget()
{
    std::lock_guard<std::mutex> g(errmutex);
    return errtarget;
}

void append(const logfile& f, const char* data, size_t left)
{
    // Log files are opened with O_APPEND, where Linux's pwrite appends as
    // write does but skips the file-position lock that every thread's line
    // would otherwise queue on.
    while (left > 0) {
        ssize_t n = ::pwrite(f.fd, data, left, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        data += n;
        left -= static_cast<size_t>(n);
    }
}

} // namespace

// The lines a thread holds back (see heldlogs), all for one file. Its
// guard is the owner's but for a flush from another thread.
struct heldlogs::lines {
    std::mutex guard;
    int depth = 0;
    std::shared_ptr<logfile> file;
    std::string text;
    int64_t since = 0; // when the first waiting line came

    // Under the guard.
    void flush()
    {
        if (file && !text.empty())
            append(*file, text.data(), text.size());
        text.clear();
        file.reset();
    }
};

namespace {

thread_local heldlogs::lines held;
constexpr size_t heldmax = 16384;
constexpr int64_t heldms = 200;

void writeline(const std::shared_ptr<logfile>& f, const std::string& line)
{
    if (!f || f->fd < 0) {
        writeall(2, line.data(), line.size());
        return;
    }
    if (held.depth == 0) {
        append(*f, line.data(), line.size());
        return;
    }
    std::lock_guard<std::mutex> g(held.guard);
    if (held.file != f) {
        held.flush();
        held.file = f;
    }
    int64_t now = monotonicms();
    if (held.text.empty())
        held.since = now;
    held.text += line;
    if (held.text.size() >= heldmax || now - held.since >= heldms)
        held.flush();
}

std::shared_ptr<logfile> openlog(const std::string& path)
{
    auto f = std::make_shared<logfile>();
    f->path = path;
    f->fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
    if (f->fd < 0) {
        std::string msg = "Could not open log file " + path + ": " + strerror(errno) + "\n";
        writeall(2, msg.data(), msg.size());
    }
    return f;
}

} // namespace

struct servicelog::state {
    // Every line reads the files under it; only a swap writes. Shared, the
    // loops that each log a line per request never queue on one another.
    mutable std::shared_mutex lock;
    std::shared_ptr<logfile> main, debug;
    time_t lastrotation = 0;
    // The last second and period found not due (second * 64 + period): the
    // lines of a busy second skip the lock and the calendar (localtime_r
    // takes the C library's time-zone lock). Set under the shared lock, so a
    // swap's reset is never overwritten by a check made before it.
    std::atomic<int64_t> notdue{-1};
    bool opened = false;
};

namespace {

int64_t notduekey(time_t now, int period) { return static_cast<int64_t>(now) * 64 + period; }

} // namespace

namespace {

// Collects one line and sends it with a single write once it is complete.
class linebuf : public std::streambuf {
public:
    linebuf(servicelog::state* s, bool d) : target(s), debug(d) {}
    ~linebuf() override { finish(); }

    // Sends a line the caller left unfinished.
    void finish()
    {
        if (pendingcr) {
            pendingcr = false;
            line += "\\r";
        }
        if (!line.empty())
            emit();
    }

protected:
    int overflow(int c) override
    {
        if (c != traits_type::eof())
            put(static_cast<char>(c));
        return traits_type::not_eof(c);
    }

    std::streamsize xsputn(const char* s, std::streamsize n) override
    {
        std::streamsize i = 0;
        while (i < n) {
            // Plain text goes in whole runs; CR and LF one by one.
            if (!pendingcr) {
                std::streamsize run = i;
                while (run < n && s[run] != '\r' && s[run] != '\n')
                    run++;
                line.append(s + i, static_cast<size_t>(run - i));
                i = run;
                if (i == n)
                    break;
            }
            put(s[i++]);
        }
        return n;
    }

private:
    void put(char c)
    {
        if (pendingcr) {
            pendingcr = false;
            if (c == '\n') {
                emit();
                return;
            }
            line += "\\r";
        }
        if (c == '\r')
            pendingcr = true;
        else if (c == '\n')
            emit();
        else
            line += c;
    }

    void emit()
    {
        line += '\n';
        std::shared_ptr<logfile> f;
        bool nofiles = false;
        if (target) {
            std::shared_lock<std::shared_mutex> g(target->lock);
            f = debug ? target->debug : target->main;
            nofiles = !target->opened;
        }
        // A service without log files writes to standard error; a file that
        // could not be opened hands its lines to the error stream.
        if (nofiles)
            f.reset();
        else if (!f || f->fd < 0)
            f = currenterrtarget();
        writeline(f, line);
        line.clear();
    }

    servicelog::state* target; // null: the error stream
    bool debug;
    std::string line;
    bool pendingcr = false;
};

struct linestream {
    linebuf buf;
    std::ostream os;
    linestream(servicelog::state* s, bool d) : buf(s, d), os(&buf) {}
};

// Per thread: the main and debug stream of each service (and of the
// never-opening index), then the error stream.
struct threadstreams {
    std::unique_ptr<linestream> streams[2 * (servicelog::services + 1) + 1];
};
thread_local threadstreams mine;

} // namespace

heldlogs::heldlogs() : mine(&held) { held.depth++; }

heldlogs::~heldlogs()
{
    std::lock_guard<std::mutex> g(held.guard);
    if (--held.depth == 0)
        held.flush();
}

void heldlogs::flush()
{
    std::lock_guard<std::mutex> g(held.guard);
    held.flush();
}

bool heldlogs::pending()
{
    std::lock_guard<std::mutex> g(held.guard);
    return !held.text.empty();
}

void heldlogs::flushnow()
{
    std::lock_guard<std::mutex> g(mine->guard);
    mine->flush();
}

void setlogclock(time_t (*clock)()) { clockfn.store(clock); }

time_t logclock()
{
    time_t (*fn)() = clockfn.load();
    return fn ? fn() : time(nullptr);
}

refstring logescape(const refstring& text)
{
    std::string out;
    const char* s = text.c_str();
    for (unsigned i = 0; i < text.length(); i++) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == '\r')
            out += "\\r";
        else if (c == '\n')
            out += "\\n";
        else if (c < 0x20 || c == 0x7f) {
            char hex[8];
            snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        } else
            out += static_cast<char>(c);
    }
    return refstring(out.data(), static_cast<unsigned>(out.size()));
}

std::ostream& errlog()
{
    auto& slot = mine.streams[2 * (servicelog::services + 1)];
    if (!slot)
        slot = std::make_unique<linestream>(nullptr, true);
    return slot->os;
}

servicelog& servicelog::of(int service)
{
    // Never destroyed: threads may still log while the process exits.
    static servicelog* logs[services + 1] = {};
    static std::once_flag made;
    std::call_once(made, [] {
        for (int i = 0; i <= services; i++)
            logs[i] = new servicelog(i);
    });
    if (service < 0 || service >= services)
        return *logs[services];
    return *logs[service];
}

servicelog::servicelog(int i) : index(i), shared(new state) {}

std::string servicelog::suffix(int period, const struct tm& t)
{
    char buf[48];
    switch (period) {
    case 1:
        snprintf(buf, sizeof buf, "%02d%02d%02d", t.tm_year % 100, t.tm_mon + 1, t.tm_mday);
        return buf;
    case 7:
        // Weeks counted from the first of January: days 1-7 are week 1.
        snprintf(buf, sizeof buf, "%02d%02d", t.tm_year % 100, t.tm_yday / 7 + 1);
        return buf;
    case 31:
        snprintf(buf, sizeof buf, "%02d%02d", t.tm_year % 100, t.tm_mon + 1);
        return buf;
    default:
        return "";
    }
}

std::string servicelog::filename(const refstring& logpath, const std::string& sfx, bool debug)
{
    std::string path = nativepath(logpath.c_str());
    // The extension starts at the last '.' of the file name itself, so a
    // directory such as "../logs" is never taken for one.
    size_t slash = path.rfind('/');
    size_t dot = path.rfind('.');
    std::string stem = path, ext;
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
        stem = path.substr(0, dot);
        ext = path.substr(dot);
    }
    return stem + sfx + (debug ? "-debug" : "") + ext;
}

static bool sameperiod(int period, const struct tm& a, const struct tm& b)
{
    if (a.tm_year != b.tm_year)
        return false;
    switch (period) {
    case 1:
        return a.tm_yday == b.tm_yday;
    case 7:
        return a.tm_yday / 7 == b.tm_yday / 7;
    default:
        return a.tm_mon == b.tm_mon;
    }
}

bool servicelog::due(int period, time_t now) const
{
    if (index >= services || (period != 1 && period != 7 && period != 31))
        return false;
    int64_t key = notduekey(now, period);
    if (shared->notdue.load(std::memory_order_acquire) == key)
        return false;
    std::shared_lock<std::shared_mutex> g(shared->lock);
    if (!shared->opened)
        return true;
    struct tm cur, last;
    localtime_r(&now, &cur);
    localtime_r(&shared->lastrotation, &last);
    if (!sameperiod(period, cur, last))
        return true;
    shared->notdue.store(key, std::memory_order_release);
    return false;
}

void servicelog::rotate(const refstring& logpath, int period, time_t now)
{
    // An empty log path is the state without log files, not files named by
    // the suffix alone in the working directory.
    if (logpath.isempty() || !due(period, now))
        return;
    struct tm cur;
    localtime_r(&now, &cur);
    std::string sfx = suffix(period, cur);
    // Opened outside the lock; two threads that both rotate simply open the
    // same files twice, and the first pair is closed by its last writer.
    auto mainfile = openlog(filename(logpath, sfx, false));
    auto debugfile = openlog(filename(logpath, sfx, true));
    std::shared_ptr<logfile> oldmain, olddebug;
    {
        std::unique_lock<std::shared_mutex> g(shared->lock);
        oldmain = std::move(shared->main);
        olddebug = std::move(shared->debug);
        shared->main = mainfile;
        shared->debug = debugfile;
        shared->lastrotation = now;
        shared->notdue.store(-1, std::memory_order_release);
        shared->opened = true;
    }
    {
        std::lock_guard<std::mutex> g(errmutex);
        errtarget = debugfile;
    }
}

bool servicelog::isopen() const
{
    std::shared_lock<std::shared_mutex> g(shared->lock);
    return shared->opened;
}

std::ostream& servicelog::stream(bool debug, bool timestamp, time_t now)
{
    auto& slot = mine.streams[2 * index + (debug ? 1 : 0)];
    if (!slot)
        slot = std::make_unique<linestream>(shared, debug);
    slot->buf.finish();
    if (timestamp) {
        char buf[32];
        if (!ctime_r(&now, buf))
            strcpy(buf, "??? ??? ?? ??:??:?? ????");
        buf[24] = 0;
        slot->os << buf << ' ';
    }
    return slot->os;
}

void servicelog::reset()
{
    std::shared_ptr<logfile> oldmain, olddebug;
    {
        std::unique_lock<std::shared_mutex> g(shared->lock);
        oldmain = std::move(shared->main);
        olddebug = std::move(shared->debug);
        shared->lastrotation = 0;
        shared->notdue.store(-1, std::memory_order_release);
        shared->opened = false;
    }
    std::lock_guard<std::mutex> g(errmutex);
    if (errtarget && olddebug && errtarget == olddebug)
        errtarget.reset();
}

std::string servicelog::mainpath() const
{
    std::shared_lock<std::shared_mutex> g(shared->lock);
    return shared->main ? shared->main->path : "";
}

std::string servicelog::debugpath() const
{
    std::shared_lock<std::shared_mutex> g(shared->lock);
    return shared->debug ? shared->debug->path : "";
}
