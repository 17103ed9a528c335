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
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>

#include "store/mailstore.h"
#include "store/statusheader.h"
#include "store/storeinternal.h"

using namespace storeinternal;

namespace {

// Bounds of the cache: folders kept and messages indexed over all of them.
constexpr size_t maxfolders = 256;
constexpr size_t maxmessages = 600000;
// A directory changed this recently may change again within the same tick
// of the file system's clock without its times moving: its names are
// listed again on the next use.
constexpr int64_t racynanos = 2000000000;
// Longest status file read (header and per-user lines).
constexpr size_t statusmax = 1 << 16;
// Threads that read a large folder's status files.
constexpr size_t readers = 4;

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

bool racy(const stamp& s)
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return nanos(now) - std::max(nanos(s.mtime), nanos(s.ctime)) < racynanos;
}

struct cachedfolder {
    std::mutex lock;
    bool built = false;
    bool stale = false;     // a change count this process could not account for
    bool racy = false;
    stamp recorded;
    folderstate state;
    // Guarded by the registry's lock.
    uint64_t lastuse = 0;
    size_t indexed = 0;
};

struct registry {
    std::mutex lock;
    std::unordered_map<std::string, std::shared_ptr<cachedfolder>> folders;
    uint64_t clock = 0;
    std::atomic<uint64_t> whole{0}, names{0};
};

registry& folders()
{
    static registry* r = new registry;
    return *r;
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
    }
    it->second->lastuse = ++r.clock;
    return it->second;
}

// Records a folder's size after a use and drops the least recently used
// folders beyond the bounds (a session still using one keeps its copy).
void account(const std::string& dir, size_t indexed)
{
    registry& r = folders();
    std::lock_guard<std::mutex> hold(r.lock);
    auto self = r.folders.find(dir);
    if (self != r.folders.end())
        self->second->indexed = indexed;
    for (;;) {
        size_t total = 0;
        auto oldest = r.folders.end();
        for (auto it = r.folders.begin(); it != r.folders.end(); ++it) {
            total += it->second->indexed;
            if (it->first != dir && (oldest == r.folders.end() || it->second->lastuse < oldest->second->lastuse))
                oldest = it;
        }
        if ((r.folders.size() <= maxfolders && total <= maxmessages) || oldest == r.folders.end())
            return;
        r.folders.erase(oldest);
    }
}

bool alldigits(const char* s, size_t n)
{
    for (size_t i = 0; i < n; i++)
        if (s[i] < '0' || s[i] > '9')
            return false;
    return n > 0;
}

// The names of the folder: UIDs with a status file and UIDs with a message
// file, each ascending. false when the directory cannot be read; legacy
// when an eight-digit name of an older store was met.
bool listnames(const std::string& dir, std::vector<uint32_t>& statuses, std::vector<uint32_t>& files, bool& legacy)
{
    DIR* d = opendir(dir.c_str());
    if (!d)
        return false;
    legacy = false;
    while (dirent* e = readdir(d)) {
        const char* name = e->d_name;
        size_t n = strlen(name);
        if (n == 10 && alldigits(name, 10)) {
            files.push_back(static_cast<uint32_t>(strtoul(name, nullptr, 10)));
        } else if (n == 14 && alldigits(name, 10) && strcmp(name + 10, ".ctl") == 0) {
            statuses.push_back(static_cast<uint32_t>(strtoul(name, nullptr, 10)));
        } else if (n == 12 && alldigits(name, 8) && strcmp(name + 8, ".ctl") == 0) {
            legacy = true;
        }
    }
    closedir(d);
    std::sort(statuses.begin(), statuses.end());
    std::sort(files.begin(), files.end());
    return true;
}

// Reads one message's entry from its status file. The message file's size
// is the one its status header gives (stored messages never change).
void readentry(int dirfd, uint32_t uid, bool present, indexedmessage& m)
{
    m = indexedmessage{};
    m.uid = uid;
    m.present = present;
    char name[16];
    std::snprintf(name, sizeof name, "%010u.ctl", uid);
    // No access-time write for each of a folder's status files (refused
    // for files of another owner: then opened as usual).
    int fd = openat(dirfd, name, O_RDONLY | O_CLOEXEC | O_NOATIME);
    if (fd < 0 && errno == EPERM)
        fd = openat(dirfd, name, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        // Kept from one file to the next: a folder's worth of reads allocates once.
        thread_local std::string content;
        content.clear();
        char buffer[4096];
        ssize_t n;
        while (content.size() < statusmax && (n = read(fd, buffer, sizeof buffer)) > 0) {
            content.append(buffer, static_cast<size_t>(n));
            if (static_cast<size_t>(n) < sizeof buffer)
                break;
        }
        ::close(fd);
        folderindex::parsestatus(content, m);
    }
    m.filesize = present ? m.size : 0;
}

// Reads the entries of the UIDs marked to read, on a few threads for a
// large folder (a first use after a start reads every status file).
void readentries(int dirfd, const std::vector<uint32_t>& uids, const std::vector<uint32_t>& files,
                 std::vector<indexedmessage>& out, const std::vector<size_t>& toread)
{
    auto work = [&](size_t from, size_t to) {
        for (size_t i = from; i < to; i++) {
            size_t at = toread[i];
            uint32_t uid = uids[at];
            readentry(dirfd, uid, std::binary_search(files.begin(), files.end(), uid), out[at]);
        }
    };
    size_t threads = toread.size() < 4096 ? 1 : std::min<size_t>(readers, toread.size() / 2048);
    std::vector<std::thread> helpers;
    size_t step = (toread.size() + threads - 1) / threads;
    for (size_t t = 1; t < threads; t++)
        helpers.emplace_back(work, std::min(toread.size(), t * step), std::min(toread.size(), (t + 1) * step));
    work(0, std::min(toread.size(), step));
    for (std::thread& h : helpers)
        h.join();
}

void rebuild(cachedfolder& f, mailstorebase& store, const refstring& root, const refstring& user,
             const refstring& folder, const std::string& dir, bool whole)
{
    std::vector<uint32_t> statuses, files;
    bool legacy = false;
    if (!listnames(dir, statuses, files, legacy)) {
        f.state.messages.clear();
        return;
    }
    if (legacy) {
        // The store's listing renames them to ten digits.
        pairlist renamed;
        store.listexistingmessages(renamed, root, user, folder, 0, 0);
        statuses.clear();
        files.clear();
        listnames(dir, statuses, files, legacy);
    }
    int dirfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirfd < 0) {
        f.state.messages.clear();
        return;
    }
    std::vector<indexedmessage> fresh(statuses.size());
    std::vector<size_t> toread;
    const std::vector<indexedmessage>& old = f.state.messages;
    size_t o = 0;
    for (size_t i = 0; i < statuses.size(); i++) {
        uint32_t uid = statuses[i];
        while (!whole && o < old.size() && old[o].uid < uid)
            ++o;
        if (!whole && o < old.size() && old[o].uid == uid) {
            // Known already: its status file changed only with a change
            // count, which did not move.
            fresh[i] = old[o];
            fresh[i].present = std::binary_search(files.begin(), files.end(), uid);
            fresh[i].filesize = fresh[i].present ? fresh[i].size : 0;
            continue;
        }
        toread.push_back(i);
    }
    readentries(dirfd, statuses, files, fresh, toread);
    ::close(dirfd);
    f.state.messages.swap(fresh);
    (whole ? folders().whole : folders().names)++;
}

// Brings the cached folder up to date with its files.
void refresh(cachedfolder& f, mailstorebase& store, const refstring& root, const refstring& user,
             const refstring& folder, const std::string& dir)
{
    stamp now;
    takestamp(dir, now);
    f.state.directory = dir;
    if (!now.directory) {
        f.state.exists = false;
        f.state.messages.clear();
        f.state.validity = 0;
        f.state.nextuid = 1;
        f.built = true;
        f.stale = false;
        f.racy = false;
        f.recorded = now;
        return;
    }
    const stamp& was = f.recorded;
    bool bothcontrol = now.control && was.control;
    bool whole = !f.built || f.stale || !f.state.exists || !was.directory || now.ino != was.ino ||
                 now.dev != was.dev || (bothcontrol && (now.changes != was.changes || now.validity != was.validity));
    bool names = whole || f.racy || now.control != was.control || now.nextuid != was.nextuid ||
                 !sametimes(now.mtime, was.mtime) || !sametimes(now.ctime, was.ctime);
    if (!names)
        return;
    // The stamp is taken before the files are read: whatever changes
    // meanwhile shows at the next use.
    rebuild(f, store, root, user, folder, dir, whole);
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

bool withstate(mailstorebase& store, const refstring& root, const refstring& user, const refstring& folder,
               const std::function<void(const folderstate&)>& use)
{
    refstring dir;
    if (!store.folderpath(dir, root, user, folder, 0))
        return false;
    std::string directory = str(dir);
    std::shared_ptr<cachedfolder> f = lookup(directory, true);
    size_t indexed;
    {
        std::lock_guard<std::mutex> hold(f->lock);
        refresh(*f, store, root, user, folder, directory);
        use(f->state);
        indexed = f->state.messages.size();
    }
    account(directory, indexed);
    return true;
}

bool count(mailstorebase& store, const refstring& root, const refstring& user, const refstring& folder,
           counts& out)
{
    out = counts{};
    bool shared = folder.c_str()[0] == '#';
    return withstate(store, root, user, folder, [&](const folderstate& s) {
        out.exists = s.exists;
        out.validity = s.validity;
        out.nextuid = s.nextuid;
        out.messages = static_cast<uint32_t>(s.messages.size());
        for (const indexedmessage& m : s.messages) {
            if (!m.good)
                continue;
            if (m.flags & msgrecent)
                ++out.recent;
            if (!m.seenfor(user, shared))
                ++out.unseen;
        }
    });
}

void setclientsize(const std::string& directory, uint32_t uid, uint64_t size)
{
    std::shared_ptr<cachedfolder> f = lookup(directory, false);
    if (!f)
        return;
    std::lock_guard<std::mutex> hold(f->lock);
    if (indexedmessage* m = find(f->state, uid))
        m->clientsize = size;
}

void statuschanged(const std::string& base, const std::string& content)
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
    uint64_t changes = bumpchanges(dir);
    if (changes != 0) {
        // Ours only when no other change came between: else a whole rebuild.
        if (f->built && f->recorded.control && changes == f->recorded.changes + 1)
            f->recorded.changes = changes;
        else
            f->stale = true;
    }
    if (indexedmessage* m = find(f->state, uid)) {
        indexedmessage updated = *m;
        parsestatus(content, updated);
        *m = updated;
    }
}

void clear()
{
    registry& r = folders();
    std::lock_guard<std::mutex> hold(r.lock);
    r.folders.clear();
}

void usage(size_t& cached, size_t& messages)
{
    registry& r = folders();
    std::lock_guard<std::mutex> hold(r.lock);
    cached = r.folders.size();
    messages = 0;
    for (auto& it : r.folders)
        messages += it.second->indexed;
}

void rebuilds(uint64_t& whole, uint64_t& names)
{
    whole = folders().whole.load();
    names = folders().names.load();
}

} // namespace folderindex
