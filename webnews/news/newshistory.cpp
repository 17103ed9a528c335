#include "webnews/news/newshistory.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_set>

#include "core/memorytrim.h"
#include "platform/durablefile.h"
#include "store/crashpoint.h"
#include "store/mailstore.h"
#include "webnews/news/newsoverview.h"

namespace {

const char dataname[] = "/history.dat";
const char indexname[] = "/history.idx";
const char lockname[] = "/history.lck";
const char runname[] = "/history.run";
const char magic[8] = {'W', 'D', 'H', 'I', 'S', 'T', '2', '\n'};
constexpr uint64_t headerbytes = 64;
constexpr uint64_t slotbytes = 16; // keyed hash (0: empty), offset + 1
constexpr uint64_t firstslots = 1u << 14;
constexpr size_t recordmax = 1u << 20;
constexpr size_t blockbytes = 1u << 20;
constexpr int runslots = 256;             // bytes of history.run: one a process using the history
constexpr uint32_t compactpause = 60;     // seconds between compactions on the ticker
constexpr uint64_t growthslack = 1u << 20; // bytes appended before growth alone calls for one

using location = std::pair<std::string, uint32_t>;

struct record {
    std::string id;
    uint32_t time = 0;
    std::vector<location> copies;
};

std::string str(const refstring& s)
{
    return std::string(s.c_str(), s.length());
}

uint32_t clocknow()
{
    return static_cast<uint32_t>(std::time(nullptr));
}

uint64_t rotl(uint64_t x, int b)
{
    return (x << b) | (x >> (64 - b));
}

// SipHash-2-4: with a secret key, chosen Message-IDs cannot pile into one
// probe chain.
uint64_t siphash(uint64_t k0, uint64_t k1, const void* data, size_t n)
{
    const unsigned char* p = static_cast<const unsigned char*>(data);
    uint64_t v0 = 0x736f6d6570736575ull ^ k0, v1 = 0x646f72616e646f6dull ^ k1;
    uint64_t v2 = 0x6c7967656e657261ull ^ k0, v3 = 0x7465646279746573ull ^ k1;
    auto round = [&] {
        v0 += v1;
        v1 = rotl(v1, 13);
        v1 ^= v0;
        v0 = rotl(v0, 32);
        v2 += v3;
        v3 = rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = rotl(v1, 17);
        v1 ^= v2;
        v2 = rotl(v2, 32);
    };
    size_t whole = n - n % 8;
    for (size_t i = 0; i < whole; i += 8) {
        uint64_t m = 0;
        for (int b = 0; b < 8; ++b)
            m |= static_cast<uint64_t>(p[i + b]) << (8 * b);
        v3 ^= m;
        round();
        round();
        v0 ^= m;
    }
    uint64_t last = static_cast<uint64_t>(n) << 56;
    for (size_t i = 0; i < n % 8; ++i)
        last |= static_cast<uint64_t>(p[whole + i]) << (8 * i);
    v3 ^= last;
    round();
    round();
    v0 ^= last;
    v2 ^= 0xff;
    for (int i = 0; i < 4; ++i)
        round();
    return v0 ^ v1 ^ v2 ^ v3;
}

// What a line adds to the file's sum: its text at its place, so a garbled,
// moved or lost line changes the sum.
uint64_t linesum(uint64_t offset, const char* p, size_t n)
{
    return siphash(0x5744686973746f72ull, offset, p, n);
}

uint64_t randomword()
{
    static std::mutex m;
    static std::random_device device;
    std::lock_guard<std::mutex> hold(m);
    return (static_cast<uint64_t>(device()) << 32) ^ device();
}

bool recordable(const std::string& id)
{
    if (id.empty() || id.size() > 510)
        return false;
    for (unsigned char c : id)
        if (c <= 32 || c == 127)
            return false;
    return true;
}

// All of length at offset, read or written; false on an error or an end.
bool positioned(int fd, char* p, size_t length, uint64_t offset, bool writing)
{
    while (length > 0) {
        ssize_t r = writing ? pwrite(fd, p, length, static_cast<off_t>(offset))
                            : pread(fd, p, length, static_cast<off_t>(offset));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        p += r;
        length -= static_cast<size_t>(r);
        offset += static_cast<uint64_t>(r);
    }
    return true;
}

bool preadall(int fd, void* buffer, size_t length, uint64_t offset)
{
    return positioned(fd, static_cast<char*>(buffer), length, offset, false);
}

bool pwriteall(int fd, const void* buffer, size_t length, uint64_t offset)
{
    return positioned(fd, static_cast<char*>(const_cast<void*>(buffer)), length, offset, true);
}

std::string formatrecord(const record& r)
{
    std::string out = r.id + '\t' + std::to_string(r.time);
    for (const auto& c : r.copies)
        out += '\t' + c.first + '\t' + std::to_string(c.second);
    return out + '\n';
}

bool parsenumber(const char* p, size_t n, uint64_t limit, uint64_t& out)
{
    if (n == 0 || n > 10)
        return false;
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) {
        if (p[i] < '0' || p[i] > '9')
            return false;
        v = v * 10 + static_cast<uint64_t>(p[i] - '0');
    }
    if (v > limit)
        return false;
    out = v;
    return true;
}

// One line without its newline; false when it is not one the history wrote.
bool parserecord(const char* p, size_t n, record& r)
{
    r.copies.clear();
    std::vector<std::pair<const char*, size_t>> fields;
    size_t start = 0;
    for (size_t i = 0; i <= n; ++i)
        if (i == n || p[i] == '\t') {
            fields.emplace_back(p + start, i - start);
            start = i + 1;
        }
    if (fields.size() < 2 || fields.size() % 2 != 0)
        return false;
    r.id.assign(fields[0].first, fields[0].second);
    uint64_t v = 0;
    if (!recordable(r.id) || !parsenumber(fields[1].first, fields[1].second, UINT32_MAX, v))
        return false;
    r.time = static_cast<uint32_t>(v);
    for (size_t f = 2; f < fields.size(); f += 2) {
        if (fields[f].second == 0 || !parsenumber(fields[f + 1].first, fields[f + 1].second, UINT32_MAX, v) || v == 0)
            return false;
        r.copies.emplace_back(std::string(fields[f].first, fields[f].second), static_cast<uint32_t>(v));
    }
    return true;
}

// Every whole line of [from, to) with its offset, without its newline;
// false on a read error or a line cut at `to`.
template <class each>
bool scanlines(int fd, uint64_t from, uint64_t to, each&& line)
{
    std::string block, carry;
    uint64_t pos = from;
    while (pos < to) {
        block.resize(static_cast<size_t>(std::min<uint64_t>(blockbytes, to - pos)));
        if (!preadall(fd, block.data(), block.size(), pos))
            return false;
        size_t start = 0;
        for (;;) {
            const char* nl = static_cast<const char*>(std::memchr(block.data() + start, '\n', block.size() - start));
            if (!nl)
                break;
            size_t end = static_cast<size_t>(nl - block.data());
            if (carry.empty()) {
                line(pos + start, block.data() + start, end - start);
            } else {
                carry.append(block.data() + start, end - start);
                line(pos + start - (carry.size() - (end - start)), carry.data(), carry.size());
                carry.clear();
            }
            start = end + 1;
        }
        carry.append(block.data() + start, block.size() - start);
        if (carry.size() > recordmax)
            return false;
        pos += block.size();
    }
    return carry.empty();
}

// What history.idx's header states about history.dat.
struct header {
    uint64_t slots = 0, used = 0, length = 0, sum = 0, k0 = 0, k1 = 0;
    uint32_t opened = 0; // processes that opened the history and did not close it
};

// One history: history.dat and its index, live or being built aside.
class table {
public:
    int data = -1, index = -1;
    header h;
    bool aside = false; // built privately: grows early, under no lock
    std::string datapath, indexpath; // of an aside table
    std::string unwritten;           // its last lines, not yet written

    table() = default;
    ~table() { close(); }
    table(const table&) = delete;
    table& operator=(const table&) = delete;

    void close()
    {
        if (data >= 0)
            ::close(data);
        if (index >= 0)
            ::close(index);
        data = index = -1;
    }

    // Another table's files, flushed, become this one's.
    void take(table& other)
    {
        close();
        std::swap(data, other.data);
        std::swap(index, other.index);
        h = other.h;
        aside = false;
        std::vector<uint64_t>().swap(other.memslots);
    }

    // Empty files under these names, a new key.
    bool create(const std::string& datafile, const std::string& indexfile, uint64_t slots)
    {
        close();
        datapath = datafile;
        indexpath = indexfile;
        data = ::open(datapath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        index = ::open(indexpath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        h = header();
        h.k0 = randomword();
        h.k1 = randomword();
        return data >= 0 && index >= 0 && sizeindex(slots) && writeheader();
    }

    bool open(const std::string& datafile, const std::string& indexfile)
    {
        close();
        data = ::open(datafile.c_str(), O_RDWR | O_CLOEXEC);
        index = ::open(indexfile.c_str(), O_RDWR | O_CLOEXEC);
        return data >= 0 && index >= 0;
    }

    // A header that checks and fits the index file.
    bool readheader()
    {
        unsigned char b[headerbytes];
        struct stat st;
        if (index < 0 || !preadall(index, b, sizeof b, 0) || fstat(index, &st) != 0 ||
            std::memcmp(b, magic, sizeof magic) != 0)
            return false;
        uint32_t check = 0;
        std::memcpy(&check, b + 60, 4);
        if (check != static_cast<uint32_t>(siphash(0, 0, b, 60)))
            return false;
        header n;
        std::memcpy(&n.slots, b + 8, 8);
        std::memcpy(&n.used, b + 16, 8);
        std::memcpy(&n.length, b + 24, 8);
        std::memcpy(&n.sum, b + 32, 8);
        std::memcpy(&n.k0, b + 40, 8);
        std::memcpy(&n.k1, b + 48, 8);
        std::memcpy(&n.opened, b + 56, 4);
        if (n.slots < firstslots || (n.slots & (n.slots - 1)) != 0 || n.used > n.slots ||
            static_cast<uint64_t>(st.st_size) != headerbytes + n.slots * slotbytes)
            return false;
        h = n;
        return true;
    }

    bool writeheader()
    {
        unsigned char b[headerbytes];
        std::memcpy(b, magic, sizeof magic);
        std::memcpy(b + 8, &h.slots, 8);
        std::memcpy(b + 16, &h.used, 8);
        std::memcpy(b + 24, &h.length, 8);
        std::memcpy(b + 32, &h.sum, 8);
        std::memcpy(b + 40, &h.k0, 8);
        std::memcpy(b + 48, &h.k1, 8);
        std::memcpy(b + 56, &h.opened, 4);
        uint32_t check = static_cast<uint32_t>(siphash(0, 0, b, 60));
        std::memcpy(b + 60, &check, 4);
        return pwriteall(index, b, sizeof b, 0);
    }

    uint64_t hashof(const std::string& id) const
    {
        uint64_t v = siphash(h.k0, h.k1, id.data(), id.size());
        return v ? v : 1;
    }

    // The id's latest record and its slot (else the empty slot it would
    // take); false when the files do not hold together.
    bool lookup(const std::string& id, record& r, uint64_t& slot, bool& found)
    {
        r.copies.clear();
        found = false;
        uint64_t v = hashof(id);
        uint64_t mask = h.slots - 1;
        std::string line;
        for (uint64_t i = v & mask, probes = 0; probes < h.slots; i = (i + 1) & mask, ++probes) {
            uint64_t s[2];
            if (!readslot(i, s))
                return false;
            if (s[0] == 0) {
                slot = i;
                return true;
            }
            if (s[0] != v)
                continue;
            if (s[1] == 0 || s[1] - 1 >= h.length || !readline(s[1] - 1, line) ||
                !parserecord(line.data(), line.size(), r))
                return false;
            if (r.id == id) {
                slot = i;
                found = true;
                return true;
            }
        }
        return false;
    }

    // Appends the record's line and points its slot at it.
    bool put(const record& r, uint64_t slot, bool found)
    {
        // A live index grows here only when compaction fell far behind.
        if (!found && (aside ? (h.used + 1) * 2 > h.slots : (h.used + 1) * 10 > h.slots * 9)) {
            if (!grow(h.slots * 2))
                return false;
            record ignored;
            if (!lookup(r.id, ignored, slot, found))
                return false;
        }
        std::string line = formatrecord(r);
        uint64_t at = h.length;
        // Built aside, the lines are written in blocks and the header once
        // at the end (flush).
        if (aside)
            unwritten += line;
        else if (!pwriteall(data, line.data(), line.size(), at))
            return false;
        uint64_t s[2] = {hashof(r.id), at + 1};
        if (!writeslot(slot, s))
            return false;
        h.length += line.size();
        h.sum += linesum(at, line.data(), line.size() - 1);
        if (!found)
            ++h.used;
        if (aside)
            return unwritten.size() < blockbytes || flush();
        return writeheader();
    }

    // The lines kept back written, the slots held in memory, and the header.
    bool flush()
    {
        uint64_t at = h.length - unwritten.size();
        if (!unwritten.empty() && !pwriteall(data, unwritten.data(), unwritten.size(), at))
            return false;
        unwritten.clear();
        if (!memslots.empty() && !pwriteall(index, memslots.data(), memslots.size() * 8, headerbytes))
            return false;
        return writeheader();
    }

    bool readline(uint64_t offset, std::string& line)
    {
        if (!unwritten.empty() && !flush())
            return false;
        line.clear();
        char buffer[1024];
        while (line.size() < recordmax && offset < h.length) {
            size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof buffer, h.length - offset));
            if (!preadall(data, buffer, want, offset))
                return false;
            const char* nl = static_cast<const char*>(std::memchr(buffer, '\n', want));
            if (nl) {
                line.append(buffer, static_cast<size_t>(nl - buffer));
                return true;
            }
            line.append(buffer, want);
            offset += want;
        }
        return false;
    }

private:
    // Built aside, the slots are kept in memory until flush: no call a line.
    std::vector<uint64_t> memslots;

    bool readslot(uint64_t i, uint64_t s[2])
    {
        if (aside) {
            s[0] = memslots[2 * i];
            s[1] = memslots[2 * i + 1];
            return true;
        }
        return preadall(index, s, 2 * sizeof(uint64_t), headerbytes + i * slotbytes);
    }

    bool writeslot(uint64_t i, const uint64_t s[2])
    {
        if (aside) {
            memslots[2 * i] = s[0];
            memslots[2 * i + 1] = s[1];
            return true;
        }
        return pwriteall(index, s, 2 * sizeof(uint64_t), headerbytes + i * slotbytes);
    }

    bool sizeindex(uint64_t n)
    {
        while (n < firstslots)
            n *= 2;
        if (ftruncate(index, 0) != 0 || ftruncate(index, static_cast<off_t>(headerbytes + n * slotbytes)) != 0)
            return false;
        if (aside)
            memslots.assign(2 * n, 0);
        h.slots = n;
        h.used = 0;
        return true;
    }

    // A table of n slots from the lines: the latest line of an id wins.
    bool grow(uint64_t n)
    {
        if (!flush() || !sizeindex(n))
            return false;
        bool ok = true;
        record r, old;
        bool scanned = scanlines(data, 0, h.length, [&](uint64_t at, const char* p, size_t length) {
            uint64_t slot = 0;
            bool found = false;
            if (!ok || !parserecord(p, length, r))
                return;
            if (!lookup(r.id, old, slot, found)) {
                ok = false;
                return;
            }
            uint64_t s[2] = {hashof(r.id), at + 1};
            ok = writeslot(slot, s);
            if (!found)
                ++h.used;
        });
        return ok && scanned && writeheader();
    }
};

bool sameinode(int fd, const std::string& path)
{
    struct stat a, b;
    return fd >= 0 && fstat(fd, &a) == 0 && stat(path.c_str(), &b) == 0 && a.st_ino == b.st_ino &&
           a.st_dev == b.st_dev;
}

// Set while a thread rebuilds the history from the groups: the groups it
// loads on the way are recorded by the rebuild itself.
thread_local bool rebuilding = false;

// What a pass over history.dat found: the lines worth keeping.
struct survey {
    std::vector<uint64_t> keep; // offsets, ascending
    uint64_t sum = 0;
    uint32_t nextdue = UINT32_MAX; // when a remembered id's period ends
    bool whole = true;
};

// Reads [0, end) of fd: each id's latest line is kept when it names a
// copy, or names none since less than the remember period.
survey surveylines(int fd, uint64_t end, uint32_t now)
{
    survey s;
    std::vector<std::pair<uint64_t, uint64_t>> seen; // (hash of id, offset << 1 | worth keeping)
    uint64_t k0 = randomword(), k1 = randomword();
    record r;
    s.whole = scanlines(fd, 0, end, [&](uint64_t at, const char* p, size_t n) {
        s.sum += linesum(at, p, n);
        if (!parserecord(p, n, r)) {
            s.whole = false;
            return;
        }
        bool worth = !r.copies.empty() || static_cast<uint64_t>(r.time) + newshistory::rememberseconds > now;
        if (r.copies.empty() && worth)
            s.nextdue = std::min<uint64_t>(s.nextdue, static_cast<uint64_t>(r.time) + newshistory::rememberseconds);
        seen.emplace_back(siphash(k0, k1, r.id.data(), r.id.size()), at << 1 | (worth ? 1 : 0));
    }) && s.whole;
    std::sort(seen.begin(), seen.end());
    for (size_t i = 0; i < seen.size(); ++i)
        if ((i + 1 == seen.size() || seen[i + 1].first != seen[i].first) && (seen[i].second & 1))
            s.keep.push_back(seen[i].second >> 1);
    std::sort(s.keep.begin(), s.keep.end());
    return s;
}

uint64_t slotsfor(uint64_t ids)
{
    uint64_t n = firstslots;
    while (n < ids * 3)
        n *= 2;
    return n;
}

class historyfile {
public:
    explicit historyfile(std::string d) : dir(std::move(d)) {}
    ~historyfile() { stop(false); }

    std::mutex lock; // this process's threads; the file lock is taken under it
    std::mutex compacting;
    std::unordered_set<std::string> pending;
    table live;

    // Under lock: the file lock taken, the history opened (checked,
    // compacted or rebuilt) and what another process changed read. False
    // (no file lock held) when no history can be had.
    bool enter(mailstorebase* store, const refstring& root)
    {
        if (lockfd < 0)
            lockfd = ::open((dir + lockname).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (lockfd < 0)
            return false;
        while (flock(lockfd, LOCK_EX) != 0)
            if (errno != EINTR)
                return false;
        bool ok;
        if (!started) {
            ok = start(store, root);
            started = ok;
        } else {
            ok = !damaged && current();
            if (!ok)
                ok = rebuild(store, root);
        }
        if (!ok)
            leave();
        return ok;
    }

    void leave() { flock(lockfd, LOCK_UN); }

    // Under lock and the file lock: a look-up found the files not holding together.
    bool mend(mailstorebase* store, const refstring& root) { return rebuild(store, root); }

    // Under lock: one byte of the lock file a claimed id, so that another
    // process storing the same id is refused while this one stores it.
    bool lockclaim(const std::string& id, bool taking)
    {
        if (lockfd < 0)
            return !taking;
        struct flock l = {};
        l.l_type = static_cast<short>(taking ? F_WRLCK : F_UNLCK);
        l.l_whence = SEEK_SET;
        // Unkeyed, so that every process picks the same byte; a collision
        // only holds back the other id while this one is stored.
        uint64_t v = 1469598103934665603ull;
        for (unsigned char c : id)
            v = (v ^ c) * 1099511628211ull;
        l.l_start = static_cast<off_t>((v >> 2) + 1);
        l.l_len = 1;
        while (fcntl(lockfd, F_SETLK, &l) != 0) {
            if (errno != EINTR)
                return false;
        }
        return true;
    }

    // Compacts when due (force: now), reading the file under no lock.
    bool compact(mailstorebase* store, const refstring& root, uint32_t now, bool force)
    {
        std::unique_lock<std::mutex> once(compacting, std::try_to_lock);
        if (!once.owns_lock())
            return true;
        uint64_t end = 0, expected = 0;
        int fd = -1;
        {
            std::lock_guard<std::mutex> hold(lock);
            if (!enter(store, root))
                return false;
            bool due = force || live.h.used * 2 > live.h.slots || now >= nextdue ||
                       (now - lastcompact >= compactpause && live.h.length > 2 * compactedlength + growthslack);
            if (due) {
                end = live.h.length;
                expected = live.h.sum;
                fd = dup(live.data);
            }
            leave();
            if (!due)
                return true;
            if (fd < 0)
                return false;
        }
        survey s = surveylines(fd, end, now);
        crashpoint("history-compact-read");
        table aside;
        aside.aside = true;
        bool ok = s.whole && s.sum == expected;
        if (!ok) {
            ::close(fd);
            std::lock_guard<std::mutex> hold(lock);
            damaged = true; // rebuilt from the groups at the next use
            return false;
        }
        ok = createaside(aside, slotsfor(s.keep.size())) && copykept(fd, end, s.keep, aside);
        std::vector<uint64_t>().swap(s.keep);
        std::lock_guard<std::mutex> hold(lock);
        if (ok && enter(store, root)) {
            // Another process compacted meanwhile: its files stand.
            if (sameinode(fd, dir + dataname) && live.h.length >= end)
                ok = copytail(end, aside) && swapin(aside, now, s.nextdue);
            leave();
        }
        ::close(fd);
        dropaside(aside);
        return ok;
    }

    // Syncs and closes; with clean, the process's stop is noted.
    void stop(bool clean)
    {
        if (clean && started && lockfd >= 0 && flock(lockfd, LOCK_EX) == 0) {
            if (current() && fdatasync(live.data) == 0) {
                if (live.h.opened > 0)
                    --live.h.opened;
                if (live.writeheader())
                    fdatasync(live.index);
            }
            flock(lockfd, LOCK_UN);
        }
        live.close();
        // Closing the lock file drops this process's claims and its run byte.
        if (lockfd >= 0)
            ::close(lockfd);
        if (runfd >= 0)
            ::close(runfd);
        lockfd = runfd = -1;
        started = false;
    }

private:
    // Files built aside get names of their own: a compaction reading under
    // no lock and a rebuild may both be building.
    bool createaside(table& aside, uint64_t slots)
    {
        std::string tag = "." + std::to_string(getpid()) + "." + std::to_string(++serial) + ".new";
        return aside.create(dir + dataname + tag, dir + indexname + tag, slots);
    }

    // Files a killed compaction or rebuild left built aside; only called
    // when no other process uses the history, so none is still building.
    void dropstaleaside()
    {
        std::error_code ec;
        for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
            std::string name = it->path().filename().string();
            bool ours = name.rfind(dataname + 1, 0) == 0 || name.rfind(indexname + 1, 0) == 0;
            if (ours && name.size() > 4 && name.compare(name.size() - 4, 4, ".new") == 0)
                unlink(it->path().c_str());
        }
    }

    static void dropaside(const table& aside)
    {
        if (!aside.datapath.empty())
            unlink(aside.datapath.c_str());
        if (!aside.indexpath.empty())
            unlink(aside.indexpath.c_str());
    }

    // The live files are the ones named, with their header read.
    bool current()
    {
        if (!sameinode(live.data, dir + dataname) || !sameinode(live.index, dir + indexname)) {
            if (!live.open(dir + dataname, dir + indexname))
                return false;
        }
        struct stat st;
        if (!live.readheader() || fstat(live.data, &st) != 0)
            return false;
        uint64_t size = static_cast<uint64_t>(st.st_size);
        // Beyond the header's length: an append a crash of another process
        // cut before its header was written, no article acknowledged by it.
        if (size > live.h.length && ftruncate(live.data, static_cast<off_t>(live.h.length)) != 0)
            return false;
        return size >= live.h.length;
    }

    // The processes using the history besides this one (one byte of
    // history.run each); this one takes a byte.
    uint32_t takerunbyte()
    {
        if (runfd < 0)
            runfd = ::open((dir + runname).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (runfd < 0)
            return 0;
        uint32_t others = 0;
        bool taken = false;
        for (int b = 0; b < runslots; ++b) {
            struct flock l = {};
            l.l_type = F_WRLCK;
            l.l_whence = SEEK_SET;
            l.l_start = b;
            l.l_len = 1;
            if (!taken && fcntl(runfd, F_SETLK, &l) == 0) {
                taken = true;
                continue;
            }
            l.l_type = F_WRLCK;
            if (fcntl(runfd, F_GETLK, &l) == 0 && l.l_type != F_UNLCK)
                ++others;
        }
        return others;
    }

    // The first use in this process, under the file lock.
    bool start(mailstorebase* store, const refstring& root)
    {
        uint32_t others = takerunbyte();
        if (others == 0)
            dropstaleaside();
        // More opened than running: one stopped without closing, and what
        // it wrote last may not be on disk.
        bool ok = current() && live.h.opened <= others;
        if (ok) {
            uint32_t now = clocknow();
            survey s = surveylines(live.data, live.h.length, now);
            table aside;
            aside.aside = true;
            ok = s.whole && s.sum == live.h.sum &&
                 createaside(aside, slotsfor(s.keep.size())) && copykept(live.data, live.h.length, s.keep, aside) &&
                 swapin(aside, now, s.nextdue);
            dropaside(aside);
        }
        if (!ok && !rebuild(store, root))
            return false;
        // Noted on disk before this process writes a line, with the names
        // of the files a compaction or a rebuild just made.
        live.h.opened = others + 1;
        return live.writeheader() && fdatasync(live.index) == 0 && syncparentdir(dir + indexname);
    }

    // The kept lines of fd's [0, end), in order, into aside.
    bool copykept(int fd, uint64_t end, const std::vector<uint64_t>& keep, table& aside)
    {
        size_t k = 0;
        bool ok = true;
        record r, old;
        bool scanned = scanlines(fd, 0, end, [&](uint64_t at, const char* p, size_t n) {
            if (!ok || k >= keep.size() || keep[k] != at)
                return;
            ++k;
            uint64_t slot = 0;
            bool found = false;
            ok = parserecord(p, n, r) && aside.lookup(r.id, old, slot, found) && aside.put(r, slot, found);
        });
        return ok && scanned && k == keep.size();
    }

    // Under the file lock: lines appended since `from` follow into aside.
    bool copytail(uint64_t from, table& aside)
    {
        bool ok = true;
        record r, old;
        bool scanned = scanlines(live.data, from, live.h.length, [&](uint64_t, const char* p, size_t n) {
            uint64_t slot = 0;
            bool found = false;
            if (ok && parserecord(p, n, r))
                ok = aside.lookup(r.id, old, slot, found) && aside.put(r, slot, found);
        });
        return ok && scanned;
    }

    // Under the file lock: aside takes the live names. A crash between the
    // two renames leaves a header that does not match: rebuilt.
    bool swapin(table& aside, uint32_t now, uint32_t due)
    {
        aside.h.opened = live.h.opened;
        if (!aside.flush())
            return false;
        if (std::rename(aside.datapath.c_str(), (dir + dataname).c_str()) != 0)
            return false;
        crashpoint("history-compact-swap");
        if (std::rename(aside.indexpath.c_str(), (dir + indexname).c_str()) != 0) {
            damaged = true;
            return false;
        }
        live.take(aside);
        // The pass's tables were freed in whichever thread ran it.
        memorytrimsoon();
        damaged = false;
        lastcompact = now;
        compactedlength = live.h.length;
        nextdue = due;
        return true;
    }

    // Under the file lock: every group's articles recorded into new files
    // that take the names only when whole.
    bool rebuild(mailstorebase* store, const refstring& root)
    {
        table aside;
        aside.aside = true;
        bool ok = createaside(aside, firstslots);
        namespace fs = std::filesystem;
        std::error_code ec;
        fs::path top = fs::path(dir) / "#news";
        uint32_t now = clocknow();
        rebuilding = true;
        for (fs::recursive_directory_iterator it(top, ec), end; ok && !ec && it != end; it.increment(ec)) {
            if (!it->is_directory(ec))
                continue;
            std::string rel = fs::relative(it->path(), top, ec).generic_string();
            if (ec || rel.empty())
                continue;
            std::string folder = "#news/" + rel;
            newsoverview::eachid(store, root, refstring(folder.c_str()), [&](const std::string& id, uint32_t n) {
                if (!ok || !recordable(id))
                    return;
                record r;
                uint64_t slot = 0;
                bool found = false;
                ok = aside.lookup(id, r, slot, found);
                if (!ok)
                    return;
                r.id = id;
                r.time = now;
                if (std::find(r.copies.begin(), r.copies.end(), location(folder, n)) == r.copies.end()) {
                    r.copies.emplace_back(folder, n);
                    ok = aside.put(r, slot, found);
                }
            });
            crashpoint("history-rebuild");
        }
        rebuilding = false;
        // The live header, when it can be read, still counts the processes.
        header old = live.h;
        if (ok && !current())
            live.h = old;
        ok = ok && swapin(aside, now, UINT32_MAX);
        dropaside(aside);
        return ok;
    }

    std::string dir;
    std::atomic<unsigned> serial{0};
    int lockfd = -1, runfd = -1;
    bool started = false, damaged = false;
    uint32_t lastcompact = 0, nextdue = UINT32_MAX;
    uint64_t compactedlength = 0;
};

std::mutex registry;
std::map<std::string, std::unique_ptr<historyfile>> histories; // by root

historyfile& historyof(const refstring& root)
{
    std::lock_guard<std::mutex> hold(registry);
    auto& h = histories[str(root)];
    if (!h)
        h = std::make_unique<historyfile>(str(root));
    return *h;
}

// True when the article file of some copy exists: an entry whose article
// went without being told is not believed over the store.
bool anystored(mailstorebase* store, const refstring& root, const std::vector<location>& copies)
{
    for (const auto& c : copies) {
        refstring dir;
        if (!store->folderpath(dir, root, "#news", refstring(c.first.c_str()), 0))
            continue;
        char digits[16];
        std::snprintf(digits, sizeof digits, "/%010u", c.second);
        struct stat st;
        if (stat((str(dir) + digits).c_str(), &st) == 0)
            return true;
    }
    return false;
}

// Under h.lock and its file lock: the id's record, the history rebuilt
// once when a look-up finds it not holding together.
bool find(historyfile& h, mailstorebase* store, const refstring& root, const std::string& id, record& r,
          uint64_t& slot, bool& found)
{
    return h.live.lookup(id, r, slot, found) ||
           (h.mend(store, root) && h.live.lookup(id, r, slot, found));
}

// Under h.lock and its file lock: 1 when the id is held (a copy whose
// article exists), the history mended when it named copies that are gone.
bool refused(historyfile& h, mailstorebase* store, const refstring& root, const std::string& id)
{
    record r;
    uint64_t slot = 0;
    bool found = false;
    if (!recordable(id) || !find(h, store, root, id, r, slot, found) || r.copies.empty())
        return false;
    if (anystored(store, root, r.copies))
        return true;
    r.id = id;
    r.copies.clear();
    r.time = clocknow();
    h.live.put(r, slot, found);
    return false;
}

} // namespace

int newshistory::claim(mailstorebase* store, const refstring& root, const std::string& id)
{
    historyfile& h = historyof(root);
    std::lock_guard<std::mutex> hold(h.lock);
    if (h.pending.count(id))
        return 0;
    // Without a history, only this process's own claims keep ids apart.
    if (h.enter(store, root)) {
        bool taken = refused(h, store, root, id) || !h.lockclaim(id, true);
        h.leave();
        if (taken)
            return 0;
    }
    h.pending.insert(id);
    return 1;
}

void newshistory::release(const refstring& root, const std::string& id)
{
    historyfile& h = historyof(root);
    std::lock_guard<std::mutex> hold(h.lock);
    if (h.pending.erase(id))
        h.lockclaim(id, false);
}

int newshistory::known(mailstorebase* store, const refstring& root, const std::string& id)
{
    historyfile& h = historyof(root);
    std::lock_guard<std::mutex> hold(h.lock);
    if (h.pending.count(id))
        return 1;
    if (!h.enter(store, root))
        return 0;
    bool held = refused(h, store, root, id);
    h.leave();
    return held ? 1 : 0;
}

std::vector<location> newshistory::where(mailstorebase* store, const refstring& root, const std::string& id)
{
    historyfile& h = historyof(root);
    std::lock_guard<std::mutex> hold(h.lock);
    record r;
    if (!recordable(id) || !h.enter(store, root))
        return {};
    uint64_t slot = 0;
    bool found = false;
    if (!find(h, store, root, id, r, slot, found))
        r.copies.clear();
    h.leave();
    return r.copies;
}

namespace {

// Copies of ids added to or taken from their lines, a batch under one
// taking of the locks.
void change(mailstorebase* store, const refstring& root, const std::vector<std::pair<std::string, location>>& batch,
            bool adding)
{
    if (rebuilding)
        return;
    historyfile& h = historyof(root);
    bool crowded = false;
    {
        std::lock_guard<std::mutex> hold(h.lock);
        if (!h.enter(store, root))
            return;
        for (const auto& [id, here] : batch) {
            if (!recordable(id) || here.second == 0)
                continue;
            record r;
            uint64_t slot = 0;
            bool found = false;
            if (!find(h, store, root, id, r, slot, found) || !(adding || found))
                continue;
            size_t before = r.copies.size();
            std::erase(r.copies, here);
            if (adding)
                r.copies.push_back(here);
            if (r.copies.size() != before) {
                r.id = id;
                r.time = clocknow();
                h.live.put(r, slot, found);
            }
        }
        crowded = h.live.h.used * 2 > h.live.h.slots;
        h.leave();
    }
    // Compacted into a bigger index here, with no lock held while it reads.
    if (crowded)
        h.compact(store, root, clocknow(), true);
}

void change(mailstorebase* store, const refstring& root, const std::string& id, const location& here, bool adding)
{
    change(store, root, {{id, here}}, adding);
}

} // namespace

void newshistory::addmany(mailstorebase* store, const refstring& root, const std::string& folder,
                          const std::vector<std::pair<std::string, uint32_t>>& copies)
{
    // Posts wait for a slice at most, not for a whole group.
    constexpr size_t slice = 1024;
    std::vector<std::pair<std::string, location>> batch;
    for (size_t i = 0; i < copies.size(); i += slice) {
        batch.clear();
        for (size_t j = i; j < std::min(copies.size(), i + slice); ++j)
            batch.emplace_back(copies[j].first, location(folder, copies[j].second));
        change(store, root, batch, true);
    }
}

void newshistory::add(mailstorebase* store, const refstring& root, const std::string& id, const std::string& folder,
                      uint32_t number)
{
    change(store, root, id, location(folder, number), true);
}

void newshistory::remove(mailstorebase* store, const refstring& root, const std::string& id,
                         const std::string& folder, uint32_t number)
{
    change(store, root, id, location(folder, number), false);
}

int newshistory::maintain(mailstorebase* store, const refstring& root, uint32_t now, bool force)
{
    return historyof(root).compact(store, root, now ? now : clocknow(), force) ? 1 : 0;
}

void newshistory::closeall()
{
    std::lock_guard<std::mutex> hold(registry);
    for (auto& h : histories) {
        std::lock_guard<std::mutex> inner(h.second->lock);
        h.second->stop(true);
    }
}

void newshistory::reset()
{
    closeall();
    std::lock_guard<std::mutex> hold(registry);
    histories.clear();
}

messageidclaim::messageidclaim(mailstorebase* store, const refstring& r, const std::string& i)
    : root(r), id(i), taken(newshistory::claim(store, r, i) == 1)
{
}

messageidclaim::~messageidclaim()
{
    if (taken)
        newshistory::release(root, id);
}
