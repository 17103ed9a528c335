// The in-memory index of folders: a registry of cached folders, each with
// its own lock, checked against the folder's files on every use.
#include "store/folderindex.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>

#include "store/mailstore.h"
#include "store/statusheader.h"
#include "store/storeinternal.h"

using namespace storeinternal;

namespace {

// Bounds of the cache: folders kept and the bytes of their entries.
constexpr size_t maxfolders = 256;
constexpr size_t maxbytes = 128u << 20;
// A directory or file changed this recently may change again within the
// same tick of the file system's clock without its times moving: its names
// are listed (its file read) again at the next use (check).
constexpr int64_t racynanos = 2000000000;
constexpr int64_t racyfilenanos = 1000000000;
// A check of every file's stamp runs when this many times its own cost
// passed since the last one, and at least once a second.
constexpr int64_t checkshare = 20;
constexpr int64_t checkevery = 1000000000;
// While a checker thread runs (store/folderchecker.h) it checks the folders
// used this recently, each at most once a second; a use checks for itself
// only once a check is overdue by checkevery (the checker fell behind, or
// the folder was not in use).
constexpr int64_t recentuse = 10 * checkevery;
std::atomic<bool> checkeron{false};
// Longest status file read (header and per-user lines).
constexpr size_t statusmax = 1 << 16;

// What a use compares with the files.
struct stamp {
    bool directory = false;
    dev_t dev = 0;
    ino_t ino = 0;
    timespec mtime{}, ctime{};
    bool control = false;
    uint64_t validity = 0, nextuid = 0, changes = 0;
};

bool sametimes(const timespec& a, const timespec& b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool samestamp(const stamp& a, const stamp& b)
{
    return a.directory == b.directory && a.dev == b.dev && a.ino == b.ino && sametimes(a.mtime, b.mtime) &&
           sametimes(a.ctime, b.ctime) && a.control == b.control && a.validity == b.validity &&
           a.nextuid == b.nextuid && a.changes == b.changes;
}

void takestamp(const std::string& dir, stamp& s)
{
    s = stamp{};
    struct stat st;
    if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return;
    s.directory = true;
    s.dev = st.st_dev;
    s.ino = st.st_ino;
    s.mtime = st.st_mtim;
    s.ctime = st.st_ctim;
    s.control = readcontrol(dir, s.validity, s.nextuid, s.changes);
}

int64_t nanos(const timespec& t)
{
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

int64_t realnow()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return nanos(now);
}

int64_t monotonicnow()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return nanos(now);
}

bool racy(const stamp& s)
{
    return realnow() - std::max(nanos(s.mtime), nanos(s.ctime)) < racynanos;
}

void fromstat(const struct stat& st, filemark& out)
{
    out.ino = static_cast<uint64_t>(st.st_ino);
    out.size = static_cast<uint64_t>(st.st_size);
    out.mtime = nanos(st.st_mtim);
    out.ctime = nanos(st.st_ctim);
}

struct cachedfolder {
    std::mutex lock;
    bool built = false;
    bool stale = false;     // a change count this process could not account for
    bool racy = false;
    stamp recorded;
    folderstate state;
    int64_t lastcheck = 0;      // monotonic, of the last check of every stamp
    int64_t checkinterval = 0;  // until the next one is due
    std::atomic<int64_t> usedat{0}; // monotonic, of the last use
    // STATUS's counts as of a generation (and, in a '#' folder, for a user).
    bool countsknown = false;
    uint64_t countedgeneration = 0;
    std::string counteduser;
    folderindex::counts counted;
    size_t bytes = 0;           // what the entries take, roughly
    // Guarded by the registry's lock.
    uint64_t lastuse = 0;
    size_t indexed = 0;
    size_t accounted = 0;       // bytes
};

struct registry {
    std::mutex lock;
    std::unordered_map<std::string, std::shared_ptr<cachedfolder>> folders;
    uint64_t clock = 0;
    std::atomic<uint64_t> whole{0}, names{0}, checks{0};
    // Generations are drawn from one counter: a folder dropped and built
    // again never shows a generation it showed before.
    std::atomic<uint64_t> generations{0};
};

registry& folders()
{
    static registry* r = new registry;
    return *r;
}

void moved(folderstate& s)
{
    s.generation = ++folders().generations;
}

std::shared_ptr<cachedfolder> lookup(const std::string& dir, bool make)
{
    registry& r = folders();
    std::lock_guard<std::mutex> hold(r.lock);
    auto it = r.folders.find(dir);
    if (it == r.folders.end()) {
        if (!make)
            return nullptr;
        it = r.folders.emplace(dir, std::make_shared<cachedfolder>()).first;
        moved(it->second->state);
    }
    it->second->lastuse = ++r.clock;
    return it->second;
}

// Records a folder's size after a use and drops the least recently used
// folders beyond the bounds (a session still using one keeps its copy).
void account(const std::string& dir, size_t indexed, size_t bytes)
{
    registry& r = folders();
    std::lock_guard<std::mutex> hold(r.lock);
    auto self = r.folders.find(dir);
    if (self != r.folders.end()) {
        self->second->indexed = indexed;
        self->second->accounted = bytes;
    }
    for (;;) {
        size_t total = 0;
        auto oldest = r.folders.end();
        for (auto it = r.folders.begin(); it != r.folders.end(); ++it) {
            total += it->second->accounted;
            if (it->first != dir && (oldest == r.folders.end() || it->second->lastuse < oldest->second->lastuse))
                oldest = it;
        }
        if ((r.folders.size() <= maxfolders && total <= maxbytes) || oldest == r.folders.end())
            return;
        r.folders.erase(oldest);
    }
}

// Heap bytes of one entry: itself and its texts (with their blocks).
size_t entrybytes(const indexedmessage& m)
{
    size_t n = sizeof(indexedmessage);
    if (!m.messageid.isempty())
        n += m.messageid.length() + 32;
    if (!m.seenby.isempty())
        n += m.seenby.length() + 32;
    return n;
}

size_t folderbytes(const folderstate& s)
{
    size_t n = s.directory.size();
    for (const indexedmessage& m : s.messages)
        n += entrybytes(m);
    return n;
}

bool alldigits(const char* s, size_t n)
{
    for (size_t i = 0; i < n; i++)
        if (s[i] < '0' || s[i] > '9')
            return false;
    return n > 0;
}

// A name of the folder as listed: its UID and the inode the listing gave.
struct listedname {
    uint32_t uid = 0;
    uint64_t ino = 0;
    bool operator<(const listedname& o) const { return uid < o.uid; }
};

// The names of the folder: UIDs with a status file and UIDs with a message
// file, each ascending. false when the directory cannot be read; legacy
// when an eight-digit name of an older store was met.
bool listnames(const std::string& dir, std::vector<listedname>& statuses, std::vector<listedname>& files,
               bool& legacy)
{
    DIR* d = opendir(dir.c_str());
    if (!d)
        return false;
    legacy = false;
    while (dirent* e = readdir(d)) {
        const char* name = e->d_name;
        size_t n = strlen(name);
        if (n == 10 && alldigits(name, 10)) {
            files.push_back({static_cast<uint32_t>(strtoul(name, nullptr, 10)), static_cast<uint64_t>(e->d_ino)});
        } else if (n == 14 && alldigits(name, 10) && strcmp(name + 10, ".ctl") == 0) {
            statuses.push_back({static_cast<uint32_t>(strtoul(name, nullptr, 10)), static_cast<uint64_t>(e->d_ino)});
        } else if (n == 12 && alldigits(name, 8) && strcmp(name + 8, ".ctl") == 0) {
            legacy = true;
        }
    }
    closedir(d);
    std::sort(statuses.begin(), statuses.end());
    std::sort(files.begin(), files.end());
    return true;
}

const listedname* findname(const std::vector<listedname>& names, uint32_t uid)
{
    auto it = std::lower_bound(names.begin(), names.end(), listedname{uid, 0});
    return it != names.end() && it->uid == uid ? &*it : nullptr;
}

void statusname(char (&name)[16], uint32_t uid)
{
    std::snprintf(name, sizeof name, "%010u.ctl", uid);
}

// (Re)reads the entry's status file: flags, header and its stamp. The
// message file's fields stay.
void readstatus(int dirfd, indexedmessage& m)
{
    char name[16];
    statusname(name, m.uid);
    // No access-time write for each of a folder's status files (refused
    // for files of another owner: then opened as usual).
    int fd = openat(dirfd, name, O_RDONLY | O_CLOEXEC | O_NOATIME);
    if (fd < 0 && errno == EPERM)
        fd = openat(dirfd, name, O_RDONLY | O_CLOEXEC);
    // Kept from one file to the next: a folder's worth of reads allocates once.
    thread_local std::string content;
    content.clear();
    m.status = filemark{};
    if (fd >= 0) {
        folderindex::stampof(fd, m.status);
        char buffer[4096];
        ssize_t n;
        while (content.size() < statusmax && (n = read(fd, buffer, sizeof buffer)) > 0) {
            content.append(buffer, static_cast<size_t>(n));
            if (static_cast<size_t>(n) < sizeof buffer)
                break;
        }
        ::close(fd);
    }
    folderindex::parsestatus(content, m);
    m.recheck = fd < 0 || realnow() - std::max(m.status.mtime, m.status.ctime) < racyfilenanos;
}

// Looks at the message file again: a file of another inode or size is new
// content, whose sizes are worked out anew. true when it changed.
bool statmessage(int dirfd, indexedmessage& m)
{
    char name[16];
    std::snprintf(name, sizeof name, "%010u", m.uid);
    filemark now;
    bool there = folderindex::stampat(dirfd, name, now);
    if (!there)
        now = filemark{};
    if (there == m.present && now.ino == m.fileino && now.size == m.filesize)
        return false;
    m.present = there;
    m.fileino = now.ino;
    m.filesize = now.size;
    m.clientsize = indexedmessage::unknownsize;
    return true;
}

// What one entry needs.
enum job : uint8_t {
    readnew,        // a new name: everything read
    relisted,       // a known name seen in a listing: its inodes compared
    checkstamps,    // every stamp compared with the files
};

// One entry brought up to date; listed inodes are 0 when the listing did
// not give them (a check without a listing). true when anything changed.
bool freshen(int dirfd, indexedmessage& m, job what, const listedname* status, const listedname* file)
{
    if (what == readnew) {
        uint32_t uid = m.uid;
        m = indexedmessage{};
        m.uid = uid;
        readstatus(dirfd, m);
        if (file)
            statmessage(dirfd, m);
        return true;
    }
    bool changed = false;
    if (what == relisted) {
        if (status && status->ino != m.status.ino) {
            readstatus(dirfd, m);
            changed = true;
        }
        if (!file) {
            changed = changed || m.present;
            m.present = false;
            m.fileino = m.filesize = 0;
            m.clientsize = indexedmessage::unknownsize;
        } else if (file->ino != m.fileino || !m.present) {
            changed = statmessage(dirfd, m) || changed;
        }
        return changed;
    }
    char name[16];
    statusname(name, m.uid);
    filemark now;
    if (m.recheck || !folderindex::stampat(dirfd, name, now) || !(now == m.status)) {
        indexedmessage was = m;
        readstatus(dirfd, m);
        changed = !(m.status == was.status) || m.flags != was.flags || m.good != was.good ||
                  m.arrival != was.arrival || m.size != was.size || !(m.messageid == was.messageid) ||
                  !(m.seenby == was.seenby);
    }
    // A message file is replaced by rename (a listing sees its new inode)
    // and never rewritten in place by the store: with a listing its inode
    // is compared, without one it is left to the next listing.
    if (file && (file->ino != m.fileino || !m.present))
        changed = statmessage(dirfd, m) || changed;
    else if (status && !file && m.present)
        changed = statmessage(dirfd, m) || changed;
    return changed;
}

// highest: the largest UID a listing met (message or status file), 0 when
// the names were not listed.
void rebuild(cachedfolder& f, mailstorebase* store, const refstring& root, const refstring& user,
             const refstring& folder, const std::string& dir, bool whole, bool names, bool check, uint32_t& highest)
{
    highest = 0;
    int dirfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirfd < 0) {
        f.state.messages.clear();
        moved(f.state);
        return;
    }
    std::vector<indexedmessage>& old = f.state.messages;
    std::vector<indexedmessage> fresh;
    std::vector<job> jobs;
    std::vector<listedname> statuses, files;
    bool changed = whole;
    if (names || whole) {
        bool legacy = false;
        if (!listnames(dir, statuses, files, legacy)) {
            ::close(dirfd);
            f.state.messages.clear();
            moved(f.state);
            return;
        }
        if (legacy && store) {
            // The store's listing renames them to ten digits.
            pairlist renamed;
            store->listexistingmessages(renamed, root, user, folder, 0, 0);
            statuses.clear();
            files.clear();
            listnames(dir, statuses, files, legacy);
        }
        if (!statuses.empty())
            highest = statuses.back().uid;
        if (!files.empty())
            highest = std::max(highest, files.back().uid);
        fresh.resize(statuses.size());
        jobs.resize(statuses.size());
        size_t o = 0;
        for (size_t i = 0; i < statuses.size(); i++) {
            uint32_t uid = statuses[i].uid;
            while (!whole && o < old.size() && old[o].uid < uid)
                ++o;
            if (!whole && o < old.size() && old[o].uid == uid) {
                fresh[i] = std::move(old[o]);
                jobs[i] = check ? checkstamps : relisted;
                continue;
            }
            fresh[i].uid = uid;
            jobs[i] = readnew;
            changed = true;
        }
        changed = changed || fresh.size() != old.size();
    } else {
        fresh.swap(old);
        jobs.assign(fresh.size(), checkstamps);
    }
    std::atomic<size_t> changes{0};
    inparallel(fresh.size(), [&](size_t from, size_t to) {
        size_t mine = 0;
        for (size_t i = from; i < to; i++) {
            // A check without a listing stats the files by name.
            const listedname* status = names || whole ? &statuses[i] : nullptr;
            const listedname* file = names || whole ? findname(files, fresh[i].uid) : nullptr;
            if (freshen(dirfd, fresh[i], jobs[i], status, file))
                mine++;
        }
        changes += mine;
    });
    ::close(dirfd);
    f.state.messages.swap(fresh);
    if (changed || changes.load() > 0)
        moved(f.state);
    f.bytes = folderbytes(f.state);
    (whole ? folders().whole : names ? folders().names : folders().checks)++;
}

// A rebuild that threw left the entries half moved: built again from the
// files at the next use.
void dropentries(cachedfolder& f)
{
    f.built = false;
    f.state.messages.clear();
    moved(f.state);
}

// A check of every stamp, begun at `started`, is done: the next is due
// when a share of its cost has passed, and at least once a second.
void notecheck(cachedfolder& f, int64_t started)
{
    int64_t done = monotonicnow();
    f.lastcheck = done;
    f.checkinterval = std::min(checkevery, (done - started) * checkshare);
}

// Brings the cached folder up to date with its files.
void refresh(cachedfolder& f, mailstorebase& store, const refstring& root, const refstring& user,
             const refstring& folder, const std::string& dir)
{
    stamp now;
    takestamp(dir, now);
    f.state.directory = dir;
    if (!now.directory) {
        if (f.state.exists || !f.state.messages.empty())
            moved(f.state);
        f.state.exists = false;
        f.state.messages.clear();
        f.state.validity = 0;
        f.state.nextuid = 1;
        f.built = true;
        f.stale = false;
        f.racy = false;
        f.recorded = now;
        f.bytes = 0;
        return;
    }
    const stamp& was = f.recorded;
    bool bothcontrol = now.control && was.control;
    bool whole = !f.built || !f.state.exists || !was.directory || now.ino != was.ino || now.dev != was.dev ||
                 (bothcontrol && now.validity != was.validity);
    bool names = whole || f.racy || now.control != was.control || now.nextuid != was.nextuid ||
                 !sametimes(now.mtime, was.mtime) || !sametimes(now.ctime, was.ctime);
    // A status file changed by someone else (the count moved) or in place
    // by hand (nothing moved): every stamp compared.
    int64_t started = monotonicnow();
    int64_t due = f.checkinterval + (checkeron.load() ? checkevery : 0);
    bool check = !whole && (f.stale || (bothcontrol && now.changes != was.changes) || started - f.lastcheck >= due);
    if (!names && !check)
        return;
    // The stamp is taken before the files are read: whatever changes
    // meanwhile shows at the next use.
    uint32_t highest = 0;
    try {
        rebuild(f, &store, root, user, folder, dir, whole, names, check, highest);
    } catch (...) {
        dropentries(f);
        throw;
    }
    if (whole || check)
        notecheck(f, started);
    if (f.state.validity != static_cast<uint32_t>(now.validity) ||
        f.state.nextuid != (now.control ? static_cast<uint32_t>(now.nextuid) : 1))
        moved(f.state);
    // The folder's next UID stays above every UID its files name, whatever
    // control.ctl says (the store raises it from this at its next read).
    if (now.control && highest > 0)
        noteuids(dir + "/control.ctl", now.validity, static_cast<uint64_t>(highest) + 1);
    f.state.exists = true;
    f.state.validity = static_cast<uint32_t>(now.validity);
    f.state.nextuid = now.control ? static_cast<uint32_t>(now.nextuid) : 1;
    f.recorded = now;
    f.built = true;
    f.stale = false;
    f.racy = racy(now);
}

std::string lowered(const char* s)
{
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

indexedmessage* find(folderstate& state, uint32_t uid)
{
    auto it = std::lower_bound(state.messages.begin(), state.messages.end(), uid,
                               [](const indexedmessage& m, uint32_t u) { return m.uid < u; });
    return it != state.messages.end() && it->uid == uid ? &*it : nullptr;
}

} // namespace

bool indexedmessage::seenfor(const refstring& user, bool shared) const
{
    if (!shared)
        return (flags & msgseen) != 0;
    if (seenby.isempty())
        return false;
    std::string needle = "\n" + lowered(user.c_str()) + "\n";
    return strstr(seenby.c_str(), needle.c_str()) != nullptr;
}

namespace folderindex {

bool parsestatus(const std::string& content, indexedmessage& m)
{
    size_t end = content.find('\n');
    std::string first = content.substr(0, end == std::string::npos ? content.size() : end);
    if (first.size() > statuslinemax)
        first.resize(statuslinemax);
    while (!first.empty() && first.back() == '\r')
        first.pop_back();
    m.good = !content.empty();
    m.flags = m.arrival = m.size = 0;
    m.messageid = "";
    m.seenby = "";
    if (!m.good)
        return false;
    statusheader h;
    parsestatusheader(first.c_str(), h);
    m.flags = h.flags;
    m.arrival = h.arrival;
    m.size = h.size;
    m.messageid = h.messageid;
    // Per-user lines: the first line of each user decides, as userseen reads them.
    std::unordered_set<std::string> met;
    std::string seen;
    size_t pos = end == std::string::npos ? content.size() : end + 1;
    while (pos < content.size()) {
        size_t nl = content.find('\n', pos);
        std::string line = content.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        pos = nl == std::string::npos ? content.size() : nl + 1;
        while (!line.empty() && line.back() == '\r')
            line.pop_back();
        size_t colon = line.find(':');
        if (colon == std::string::npos || line[0] < '0' || line[0] > '9')
            continue;
        std::string name = lowered(line.c_str() + colon + 1);
        if (name.size() > 255)
            name.resize(255);
        if (!met.insert(name).second)
            continue;
        if (strtoul(line.c_str(), nullptr, 10) & msgseen)
            seen += name + "\n";
    }
    if (!seen.empty())
        m.seenby = rs("\n" + seen);
    return true;
}

namespace {

// withstate's work, handing `use` the cached folder itself.
bool withfolder(mailstorebase& store, const refstring& root, const refstring& user, const refstring& folder,
                const std::function<void(cachedfolder&)>& use)
{
    refstring dir;
    if (!store.folderpath(dir, root, user, folder, 0))
        return false;
    std::string directory = str(dir);
    std::shared_ptr<cachedfolder> f = lookup(directory, true);
    f->usedat = monotonicnow();
    size_t indexed, bytes;
    {
        std::lock_guard<std::mutex> hold(f->lock);
        refresh(*f, store, root, user, folder, directory);
        use(*f);
        indexed = f->state.messages.size();
        bytes = f->bytes;
    }
    account(directory, indexed, bytes);
    return true;
}

} // namespace

bool withstate(mailstorebase& store, const refstring& root, const refstring& user, const refstring& folder,
               const std::function<void(const folderstate&)>& use)
{
    return withfolder(store, root, user, folder, [&](cachedfolder& f) { use(f.state); });
}

bool count(mailstorebase& store, const refstring& root, const refstring& user, const refstring& folder,
           counts& out)
{
    out = counts{};
    bool shared = folder.c_str()[0] == '#';
    // Counted once per state of the folder: a large folder's STATUS, asked
    // again and again by a client, walks its entries only after a change.
    std::string who = shared ? lowered(user.c_str()) : std::string();
    return withfolder(store, root, user, folder, [&](cachedfolder& f) {
        const folderstate& s = f.state;
        if (!f.countsknown || f.countedgeneration != s.generation || f.counteduser != who) {
            counts c;
            c.exists = s.exists;
            c.validity = s.validity;
            c.nextuid = s.nextuid;
            for (const indexedmessage& m : s.messages) {
                // A status file without its message is no message.
                if (!m.present)
                    continue;
                ++c.messages;
                if (!m.good)
                    continue;
                if (m.flags & msgrecent)
                    ++c.recent;
                if (!m.seenfor(user, shared))
                    ++c.unseen;
            }
            f.counted = c;
            f.countedgeneration = s.generation;
            f.counteduser = who;
            f.countsknown = true;
        }
        out = f.counted;
    });
}

void checkerrunning(bool running)
{
    checkeron = running;
}

size_t checkdue()
{
    int64_t now = monotonicnow();
    std::vector<std::pair<std::string, std::shared_ptr<cachedfolder>>> inuse;
    {
        registry& r = folders();
        std::lock_guard<std::mutex> hold(r.lock);
        for (const auto& [dir, f] : r.folders)
            if (now - f->usedat.load() < recentuse)
                inuse.emplace_back(dir, f);
    }
    size_t checked = 0;
    for (const auto& [dir, f] : inuse) {
        size_t indexed, bytes;
        {
            // A folder a session holds is brought up to date by that session.
            std::unique_lock<std::mutex> hold(f->lock, std::try_to_lock);
            if (!hold.owns_lock() || !f->built || f->stale || f->racy || !f->state.exists)
                continue;
            int64_t started = monotonicnow();
            if (started - f->lastcheck < std::max(f->checkinterval, checkevery))
                continue;
            // Names added, removed or replaced are for the next use to list.
            stamp s;
            takestamp(dir, s);
            if (!samestamp(s, f->recorded))
                continue;
            uint32_t highest = 0;
            try {
                rebuild(*f, nullptr, refstring(), refstring(), refstring(), dir, false, false, true, highest);
            } catch (...) {
                dropentries(*f);
                continue;
            }
            notecheck(*f, started);
            indexed = f->state.messages.size();
            bytes = f->bytes;
        }
        account(dir, indexed, bytes);
        checked++;
    }
    return checked;
}

void setclientsize(const std::string& directory, uint32_t uid, uint64_t size, uint64_t fileino, uint64_t filebytes)
{
    std::shared_ptr<cachedfolder> f = lookup(directory, false);
    if (!f)
        return;
    std::lock_guard<std::mutex> hold(f->lock);
    indexedmessage* m = find(f->state, uid);
    if (!m || !m->present || m->fileino != fileino)
        return;
    // The same file grown or cut in place since it was listed: what the
    // reader found is the truth now.
    m->filesize = filebytes;
    m->clientsize = size;
}

namespace {

// Takes one bump of the change count made by this process: ours only when
// no other change came between, else every stamp is checked at the next use.
void ownbump(cachedfolder& f, uint64_t changes)
{
    if (changes == 0)
        return;
    if (f.built && f.recorded.control && changes == f.recorded.changes + 1)
        f.recorded.changes = changes;
    else
        f.stale = true;
}

} // namespace

void statuschanged(const std::string& base, const std::string& content, const filemark& stamp)
{
    size_t slash = base.rfind('/');
    if (slash == std::string::npos || base.size() - slash - 1 != 10 || !alldigits(base.c_str() + slash + 1, 10))
        return;
    std::string dir = base.substr(0, slash);
    uint32_t uid = static_cast<uint32_t>(strtoul(base.c_str() + slash + 1, nullptr, 10));
    std::shared_ptr<cachedfolder> f = lookup(dir, false);
    if (!f) {
        bumpchanges(dir);
        return;
    }
    std::lock_guard<std::mutex> hold(f->lock);
    ownbump(*f, bumpchanges(dir));
    if (indexedmessage* m = find(f->state, uid)) {
        indexedmessage updated = *m;
        parsestatus(content, updated);
        updated.status = stamp;
        *m = updated;
        moved(f->state);
    }
}

void flagswritten(const std::string& directory, const std::vector<flagwrite>& writes)
{
    if (writes.empty())
        return;
    std::shared_ptr<cachedfolder> f = lookup(directory, false);
    if (!f) {
        bumpchanges(directory);
        return;
    }
    std::lock_guard<std::mutex> hold(f->lock);
    ownbump(*f, bumpchanges(directory));
    for (const flagwrite& w : writes) {
        indexedmessage* m = find(f->state, w.uid);
        // Only the word moved; a file the entry does not stand for any
        // more is read again at the next check.
        if (!m || m->status.ino != w.stamp.ino) {
            f->stale = true;
            continue;
        }
        m->flags = w.flags;
        m->status = w.stamp;
    }
    moved(f->state);
}

bool stampof(int fd, filemark& out)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return false;
    fromstat(st, out);
    return true;
}

bool stampat(int dirfd, const char* name, filemark& out)
{
    struct stat st;
    if (fstatat(dirfd, name, &st, 0) != 0 || !S_ISREG(st.st_mode))
        return false;
    fromstat(st, out);
    return true;
}

void clear()
{
    registry& r = folders();
    std::lock_guard<std::mutex> hold(r.lock);
    r.folders.clear();
}

void usage(size_t& cached, size_t& messages)
{
    size_t bytes = 0;
    usage(cached, messages, bytes);
}

void usage(size_t& cached, size_t& messages, size_t& bytes)
{
    registry& r = folders();
    std::lock_guard<std::mutex> hold(r.lock);
    cached = r.folders.size();
    messages = bytes = 0;
    for (auto& it : r.folders) {
        messages += it.second->indexed;
        bytes += it.second->accounted;
    }
}

void rebuilds(uint64_t& whole, uint64_t& names)
{
    uint64_t checks = 0;
    rebuilds(whole, names, checks);
}

void rebuilds(uint64_t& whole, uint64_t& names, uint64_t& checks)
{
    whole = folders().whole.load();
    names = folders().names.load();
    checks = folders().checks.load();
}

} // namespace folderindex
