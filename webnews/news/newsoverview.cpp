#include "webnews/news/newsoverview.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <random>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>

#include "core/lists.h"
#include "core/memorytrim.h"
#include "core/textcase.h"
#include "platform/durablefile.h"
#include "store/mailstore.h"
#include "webnews/news/newshistory.h"

namespace {

constexpr size_t fieldmax = 510;
constexpr size_t headerlinemax = 2048;
constexpr size_t blockbytes = 65536;
const char overviewname[] = "/overview.dat";
constexpr size_t trimafter = 1000;      // articles read by a load that make a memory trim worth it
constexpr size_t listtrimafter = 10000; // lines listed at once that do

// Where an article's OVER line (without CR LF) lies in overview.dat.
struct overentry {
    uint32_t number;
    uint32_t length;
    uint64_t offset;
};

// One group. Its lock guards only the members: a load runs without it
// (phase loading) and publishes its result when done, so readers of other
// groups never wait for this one's disk work.
struct groupstate {
    enum { unloaded, loading, ready };
    std::mutex lock;
    std::condition_variable published;
    int phase = unloaded;
    std::vector<overentry> entries; // by number
};

std::mutex registry; // guards the map only
std::unordered_map<std::string, std::shared_ptr<groupstate>> groups; // by folder directory

std::string str(const refstring& s)
{
    return std::string(s.c_str(), s.length());
}

// The id of an OVER line's fifth field, without angle brackets.
std::string idofline(const std::string& line)
{
    size_t p = 0;
    for (int i = 0; i < 4 && p != std::string::npos; ++i) {
        p = line.find('\t', p);
        if (p != std::string::npos)
            ++p;
    }
    if (p == std::string::npos)
        return std::string();
    size_t e = line.find('\t', p);
    std::string f = line.substr(p, e == std::string::npos ? std::string::npos : e - p);
    if (f.size() >= 2 && f.front() == '<' && f.back() == '>')
        return f.substr(1, f.size() - 2);
    return f;
}

// Reads lines by offset through a block buffer: lines that lie in file
// order cost one read a block.
class blockreader {
public:
    // Reads go no further than `end` (one line costs its own bytes only).
    explicit blockreader(int descriptor, uint64_t end = UINT64_MAX) : fd(descriptor), limit(end) {}
    bool get(uint64_t offset, uint32_t length, std::string& out)
    {
        if (offset < at || offset + length > at + buffer.size()) {
            uint64_t room = limit > offset ? limit - offset : 0;
            buffer.resize(static_cast<size_t>(std::max<uint64_t>(std::min<uint64_t>(blockbytes, room), length)));
            ssize_t r = pread(fd, buffer.data(), buffer.size(), static_cast<off_t>(offset));
            buffer.resize(r > 0 ? static_cast<size_t>(r) : 0);
            at = offset;
            if (buffer.size() < length)
                return false;
        }
        out.assign(buffer.data() + (offset - at), length);
        return true;
    }

private:
    int fd;
    uint64_t limit;
    uint64_t at = 0;
    std::string buffer;
};

// The OVER line of a stored article, read from its file and status file.
std::string readarticle(mailstorebase* store, const refstring& base, uint32_t number)
{
    std::string id;
    storefile* status = store->openstatus(base, 1);
    if (status) {
        uint32_t flags = 0, arrival = 0, size = 0, uid = 0;
        refstring statusid;
        store->readstatusheader(status, flags, arrival, size, uid, statusid);
        id = str(statusid);
        store->close(status);
    }
    overviewfields fields;
    uint64_t bytes = 0;
    storefile* f = store->openfile(base, 1);
    if (f) {
        char buffer[16384];
        int r;
        while ((r = store->read(f, buffer, sizeof buffer)) > 0)
            fields.feed(buffer, static_cast<size_t>(r));
        bytes = store->filesize(f);
        store->close(f);
    }
    return fields.line(number, bytes, id);
}

// The numbers of the group's articles: those with a status file, which
// is named only after its article is in place. Read from the directory
// alone, without the store's listing, which takes the process-wide folder
// lock and looks at every file's times: a big group would hold up every
// other. Names of an older store (eight digits) go through the store's
// listing, which renames them. False when the folder does not exist.
bool listarticles(mailstorebase* store, const refstring& root, const refstring& folder, const std::string& dir,
                  std::vector<uint32_t>& out)
{
    out.clear();
    DIR* d = opendir(dir.c_str());
    if (!d)
        return false;
    bool older = false;
    while (struct dirent* e = readdir(d)) {
        const char* name = e->d_name;
        size_t length = std::strlen(name);
        if (length < 5 || std::strcmp(name + length - 4, ".ctl") != 0 || name[0] < '0' || name[0] > '9')
            continue;
        size_t digits = std::strspn(name, "0123456789");
        if (digits == 8 && length == 12)
            older = true;
        if (digits != 10 || length != 14)
            continue;
        unsigned long n = std::strtoul(name, nullptr, 10);
        if (n != 0 && n <= UINT32_MAX)
            out.push_back(static_cast<uint32_t>(n));
    }
    closedir(d);
    if (older) {
        pairlist listing;
        out.clear();
        if (!store->listexistingmessages(listing, root, "#news", folder, 0, 0))
            return false;
        refstring base;
        uint32_t t;
        while (listing.popfront(base, t))
            if (uint32_t n = store->uidofpath(base))
                out.push_back(n);
    }
    return true;
}

bool bynumber(const overentry& a, const overentry& b)
{
    return a.number < b.number;
}

// Reads a group from disk and checks overview.dat against its articles: an
// article without a line is read and gets one, a line twice, cut or of an
// article that is gone makes the file rewritten. Runs under no lock; the
// ids of articles read are given back for the history. False when the
// folder does not exist.
bool loadgroup(mailstorebase* store, const refstring& root, const refstring& folder, const std::string& dir,
               std::vector<overentry>& entries, std::vector<std::pair<std::string, uint32_t>>& read)
{
    std::vector<uint32_t> listed;
    if (!listarticles(store, root, folder, dir, listed))
        return false;

    std::string path = dir + overviewname;
    std::vector<overentry> onfile;
    bool rewrite = false;
    uint64_t filesize = 0;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        std::string block(blockbytes, '\0');
        std::string carry;
        uint64_t pos = 0;
        for (;;) {
            ssize_t r = pread(fd, block.data(), block.size(), static_cast<off_t>(pos));
            if (r <= 0)
                break;
            size_t start = 0;
            uint64_t lineat = pos - carry.size();
            for (;;) {
                const char* nl = static_cast<const char*>(std::memchr(block.data() + start, '\n', static_cast<size_t>(r) - start));
                if (!nl)
                    break;
                size_t end = static_cast<size_t>(nl - block.data());
                if (!carry.empty())
                    carry.append(block.data() + start, end - start);
                const char* first = carry.empty() ? block.data() + start : carry.data();
                size_t length = carry.empty() ? end - start : carry.size();
                if (length > 0 && first[length - 1] == '\r')
                    --length;
                uint32_t n = static_cast<uint32_t>(std::strtoul(first, nullptr, 10));
                if (n == 0 || length > UINT32_MAX)
                    rewrite = true;
                else
                    onfile.push_back({n, static_cast<uint32_t>(length), lineat});
                carry.clear();
                start = end + 1;
                lineat = pos + start;
            }
            carry.append(block.data() + start, static_cast<size_t>(r) - start);
            pos += static_cast<uint64_t>(r);
        }
        if (!carry.empty())
            rewrite = true; // a line a crash cut
        filesize = pos;
        std::stable_sort(onfile.begin(), onfile.end(), bynumber);
    }

    // Walk both in number order.
    std::vector<size_t> order(listed.size());
    for (size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return listed[a] < listed[b]; });
    entries.clear();
    entries.reserve(listed.size());
    std::vector<std::pair<uint32_t, std::string>> fresh;
    // No file yet: the lines are written as the articles are read, not all
    // held at once; a piece that could not be written is read again next time.
    int stream = fd < 0 ? ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600) : -1;
    std::string piece;
    std::vector<overentry> pieceentries;
    uint64_t streamed = 0;
    auto writepiece = [&] {
        if (stream >= 0 && !piece.empty() && writeall(stream, piece.data(), piece.size())) {
            entries.insert(entries.end(), pieceentries.begin(), pieceentries.end());
            streamed += piece.size();
        } else if (!piece.empty() && stream >= 0) {
            ::close(stream);
            stream = -1;
        }
        piece.clear();
        pieceentries.clear();
    };
    bool streaming = stream >= 0;
    size_t j = 0;
    for (size_t k = 0; k < order.size(); ++k) {
        uint32_t n = listed[order[k]];
        while (j < onfile.size() && onfile[j].number < n) {
            rewrite = true; // an article that is gone
            ++j;
        }
        if (j < onfile.size() && onfile[j].number == n) {
            entries.push_back(onfile[j]);
            ++j;
            while (j < onfile.size() && onfile[j].number == n) {
                rewrite = true; // a line a crash left twice
                ++j;
            }
            continue;
        }
        char digits[16];
        std::snprintf(digits, sizeof digits, "/%010u", n);
        std::string line = readarticle(store, refstring((dir + digits).c_str()), n);
        read.emplace_back(idofline(line), n);
        if (!streaming) {
            fresh.emplace_back(n, std::move(line));
            continue;
        }
        if (stream < 0)
            continue;
        pieceentries.push_back({n, static_cast<uint32_t>(line.size()), streamed + piece.size()});
        piece += line;
        piece += "\r\n";
        if (piece.size() >= blockbytes)
            writepiece();
    }
    if (streaming) {
        writepiece();
        if (stream >= 0)
            ::close(stream);
    }
    if (j < onfile.size())
        rewrite = true;

    if (rewrite) {
        // Whole, or not at all: a crash leaves the old file or the new one.
        std::string tmp = path + ".tmp";
        unlink(tmp.c_str());
        int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        bool ok = out >= 0;
        std::vector<overentry> merged;
        merged.reserve(entries.size() + fresh.size());
        std::string text, line;
        uint64_t written = 0;
        blockreader reader(fd);
        size_t a = 0, b = 0;
        while (ok && (a < entries.size() || b < fresh.size())) {
            uint32_t n;
            if (b >= fresh.size() || (a < entries.size() && entries[a].number < fresh[b].first)) {
                ok = reader.get(entries[a].offset, entries[a].length, line);
                n = entries[a++].number;
            } else {
                line = fresh[b].second;
                n = fresh[b++].first;
            }
            merged.push_back({n, static_cast<uint32_t>(line.size()), written + text.size()});
            text += line;
            text += "\r\n";
            if (text.size() >= blockbytes) {
                ok = writeall(out, text.data(), text.size());
                written += text.size();
                text.clear();
            }
        }
        ok = ok && writeall(out, text.data(), text.size());
        if (out >= 0 && ::close(out) != 0)
            ok = false;
        if (ok && std::rename(tmp.c_str(), path.c_str()) == 0)
            entries.swap(merged);
        else
            unlink(tmp.c_str()); // the old file still holds what matched; the rest is read again next time
    } else if (!fresh.empty()) {
        std::string text;
        std::vector<overentry> added;
        for (auto& f : fresh) {
            added.push_back({f.first, static_cast<uint32_t>(f.second.size()), filesize + text.size()});
            text += f.second + "\r\n";
        }
        int out = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        // Lines that could not be written are read again next time.
        if (out >= 0 && writeall(out, text.data(), text.size())) {
            entries.insert(entries.end(), added.begin(), added.end());
            std::sort(entries.begin(), entries.end(), bynumber);
        }
        if (out >= 0)
            ::close(out);
    }
    if (fd >= 0)
        ::close(fd);
    return true;
}

std::shared_ptr<groupstate> stateof(const std::string& dir)
{
    std::lock_guard<std::mutex> hold(registry);
    auto& g = groups[dir];
    if (!g)
        g = std::make_shared<groupstate>();
    return g;
}

// The group of a folder, loaded on first use; null when the folder does
// not exist. Threads wanting the same group wait for its one load.
std::shared_ptr<groupstate> readygroup(mailstorebase* store, const refstring& root, const refstring& folder,
                                       std::string& dir)
{
    refstring d;
    if (!store->folderpath(d, root, "#news", folder, 0))
        return nullptr;
    dir = str(d);
    std::shared_ptr<groupstate> g = stateof(dir);
    std::unique_lock<std::mutex> hold(g->lock);
    while (g->phase != groupstate::ready) {
        if (g->phase == groupstate::loading) {
            g->published.wait(hold);
            continue;
        }
        g->phase = groupstate::loading;
        hold.unlock();
        std::vector<overentry> entries;
        std::vector<std::pair<std::string, uint32_t>> read;
        bool ok;
        try {
            ok = loadgroup(store, root, folder, dir, entries, read);
        } catch (...) {
            // Not left loading: the next use reads the group again.
            hold.lock();
            g->phase = groupstate::unloaded;
            g->published.notify_all();
            throw;
        }
        hold.lock();
        g->phase = ok ? groupstate::ready : groupstate::unloaded;
        if (ok)
            g->entries.swap(entries);
        g->published.notify_all();
        if (!ok)
            return nullptr;
        hold.unlock();
        // Articles that had no line may be missing from the history too.
        newshistory::addmany(store, root, str(folder), read);
        // The articles' lines were all in memory at once: given back now,
        // not left in this thread's malloc arena.
        if (read.size() >= trimafter)
            memorytrimsoon();
        return g;
    }
    return g;
}

// Under g.lock.
const overentry* findentry(const groupstate& g, uint32_t number)
{
    auto it = std::lower_bound(g.entries.begin(), g.entries.end(), overentry{number, 0, 0}, bynumber);
    return it != g.entries.end() && it->number == number ? &*it : nullptr;
}

} // namespace

void overviewfields::feed(const char* data, size_t length)
{
    for (size_t i = 0; i < length; ++i) {
        char c = data[i];
        if (!inheader) {
            if (c == '\n')
                ++lines;
        } else if (c == '\n') {
            endheaderline();
        } else if (current.size() < headerlinemax) {
            current += c;
        }
    }
}

void overviewfields::endheaderline()
{
    if (!current.empty() && current.back() == '\r')
        current.pop_back();
    if (current.empty()) {
        inheader = false;
        return;
    }
    auto value = [](const std::string& text, size_t from, std::string& field) {
        size_t p = text.find_first_not_of(" \t", from);
        for (; p != std::string::npos && p < text.size() && field.size() < fieldmax; ++p)
            field += text[p] == '\t' || text[p] == '\r' ? ' ' : text[p];
    };
    if (current[0] == ' ' || current[0] == '\t') {
        if (last && !last->empty() && last->size() < fieldmax) {
            *last += ' ';
            value(current, 0, *last);
        }
    } else {
        static const struct {
            const char* name;
            std::string overviewfields::*field;
        } known[] = {
            {"Subject:", &overviewfields::subject},       {"From:", &overviewfields::author},
            {"Author:", &overviewfields::author},         {"Date:", &overviewfields::date},
            {"Message-ID:", &overviewfields::messageid}, {"References:", &overviewfields::references},
        };
        last = nullptr;
        for (const auto& k : known)
            if (startsnocase(current.c_str(), k.name)) {
                std::string& field = this->*k.field;
                field.clear();
                value(current, std::strlen(k.name), field);
                last = &field;
                break;
            }
    }
    current.clear();
}

std::string overviewfields::headerid() const
{
    std::string v = messageid;
    while (!v.empty() && v.back() == ' ')
        v.pop_back();
    if (v.size() >= 2 && v.front() == '<' && v.back() == '>')
        return v.substr(1, v.size() - 2);
    return std::string();
}

std::string overviewfields::line(uint32_t number, uint64_t bytes, const std::string& id) const
{
    std::string out = std::to_string(number);
    out += '\t' + subject + '\t' + author + '\t' + date + '\t';
    out += id.empty() ? messageid : "<" + id + ">";
    out += '\t' + references + '\t' + std::to_string(bytes) + '\t' + std::to_string(lines);
    return out;
}

bool validmessageid(const std::string& id)
{
    if (id.empty() || id.size() > 248)
        return false;
    for (char ch : id) {
        unsigned char c = static_cast<unsigned char>(ch);
        if (c <= 32 || c >= 127 || c == '<' || c == '>')
            return false;
    }
    size_t at = id.rfind('@');
    return at != std::string::npos && at > 0 && at + 1 < id.size();
}

std::string newmessageid(const std::string& hostname)
{
    static std::atomic<uint64_t> counter{0};
    // A process id comes back (a container's first process restarted
    // within the second): a random word per process tells them apart.
    static const uint32_t start = std::random_device{}();
    char text[128];
    std::snprintf(text, sizeof text, "%llx.%lx.%x.%llx@", static_cast<unsigned long long>(time(nullptr)),
                  static_cast<unsigned long>(getpid()), static_cast<unsigned>(start),
                  static_cast<unsigned long long>(++counter));
    std::string host;
    for (char c : hostname)
        if (static_cast<unsigned char>(c) > 32 && static_cast<unsigned char>(c) < 127 && c != '<' && c != '>' &&
            c != '@')
            host += c;
    return text + (host.empty() ? std::string("localhost") : host);
}

int newsoverview::summary(mailstorebase* store, const refstring& root, const refstring& folder, uint32_t& count,
                          uint32_t& low, uint32_t& high)
{
    std::string dir;
    auto g = readygroup(store, root, folder, dir);
    if (!g)
        return 0;
    std::lock_guard<std::mutex> hold(g->lock);
    count = static_cast<uint32_t>(g->entries.size());
    low = g->entries.empty() ? 0 : g->entries.front().number;
    high = g->entries.empty() ? 0 : g->entries.back().number;
    return 1;
}

int newsoverview::numbers(mailstorebase* store, const refstring& root, const refstring& folder,
                          std::vector<uint32_t>& out)
{
    out.clear();
    std::string dir;
    auto g = readygroup(store, root, folder, dir);
    if (!g)
        return 0;
    std::lock_guard<std::mutex> hold(g->lock);
    out.reserve(g->entries.size());
    for (const auto& e : g->entries)
        out.push_back(e.number);
    return 1;
}

void newsoverview::lines(mailstorebase* store, const refstring& root, const refstring& folder, uint32_t low,
                         uint32_t high, const std::function<bool(const std::string&)>& each)
{
    std::string dir;
    auto g = readygroup(store, root, folder, dir);
    if (!g || low > high)
        return;
    std::vector<overentry> range;
    int fd;
    {
        // The file is opened while the entries are taken: their offsets are its.
        std::lock_guard<std::mutex> hold(g->lock);
        auto from = std::lower_bound(g->entries.begin(), g->entries.end(), overentry{low, 0, 0}, bynumber);
        auto to = std::upper_bound(g->entries.begin(), g->entries.end(), overentry{high, 0, 0}, bynumber);
        if (from >= to)
            return;
        range.assign(from, to);
        fd = ::open((dir + overviewname).c_str(), O_RDONLY | O_CLOEXEC);
    }
    if (fd < 0)
        return;
    uint64_t end = 0;
    for (const auto& e : range)
        end = std::max(end, e.offset + e.length);
    blockreader reader(fd, end);
    std::string line;
    for (const auto& e : range) {
        if (!reader.get(e.offset, e.length, line))
            break;
        line += "\r\n";
        if (!each(line))
            break;
    }
    ::close(fd);
    // A whole big group listed: what it took is given back.
    if (range.size() >= listtrimafter)
        memorytrimsoon();
}

std::string newsoverview::idof(mailstorebase* store, const refstring& root, const refstring& folder, uint32_t number)
{
    std::string line;
    lines(store, root, folder, number, number, [&](const std::string& l) {
        line = l.substr(0, l.size() - 2);
        return false;
    });
    return idofline(line);
}

uint32_t newsoverview::numberof(mailstorebase* store, const refstring& root, const refstring& folder,
                                const std::string& id)
{
    std::string dir;
    auto g = readygroup(store, root, folder, dir);
    if (!g)
        return 0;
    std::string name = str(folder);
    for (const auto& copy : newshistory::where(store, root, id)) {
        if (copy.first != name)
            continue;
        std::lock_guard<std::mutex> hold(g->lock);
        if (findentry(*g, copy.second))
            return copy.second;
    }
    return 0;
}

void newsoverview::eachid(mailstorebase* store, const refstring& root, const refstring& folder,
                          const std::function<void(const std::string&, uint32_t)>& each)
{
    lines(store, root, folder, 0, UINT32_MAX, [&](const std::string& line) {
        each(idofline(line.substr(0, line.size() - 2)), static_cast<uint32_t>(std::strtoul(line.c_str(), nullptr, 10)));
        return true;
    });
}

void newsoverview::added(mailstorebase* store, const refstring& root, const refstring& folder, const refstring& path,
                         const std::string& line)
{
    uint32_t number = store->uidofpath(path);
    refstring d;
    if (number == 0 || !store->folderpath(d, root, "#news", folder, 0))
        return;
    std::string dir = str(d);
    size_t tab = line.find('\t');
    std::string text = std::to_string(number) + (tab == std::string::npos ? std::string() : line.substr(tab));
    std::shared_ptr<groupstate> g = stateof(dir);
    {
        std::unique_lock<std::mutex> hold(g->lock);
        // A load in progress may or may not see the new article: wait for it.
        g->published.wait(hold, [&] { return g->phase != groupstate::loading; });
        if (g->phase == groupstate::ready && findentry(*g, number)) {
            // read from its file by the load
        } else {
            // Not loaded: the line waits in the file for the group's first use.
            int fd = ::open((dir + overviewname).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
            off_t at = fd >= 0 ? lseek(fd, 0, SEEK_END) : -1;
            std::string out = text + "\r\n";
            bool ok = at >= 0 && writeall(fd, out.data(), out.size());
            if (fd >= 0)
                ::close(fd);
            if (ok && g->phase == groupstate::ready) {
                overentry e{number, static_cast<uint32_t>(text.size()), static_cast<uint64_t>(at)};
                auto it = std::upper_bound(g->entries.begin(), g->entries.end(), e, bynumber);
                g->entries.insert(it, e);
            } else if (!ok && g->phase == groupstate::ready) {
                g->phase = groupstate::unloaded; // the next use reads the group again
            }
        }
    }
    newshistory::add(store, root, idofline(text), str(folder), number);
}

void newsoverview::removed(mailstorebase* store, const refstring& root, const refstring& folder,
                           const std::vector<uint32_t>& numbers)
{
    if (numbers.empty())
        return;
    std::string dir;
    auto g = readygroup(store, root, folder, dir);
    if (!g)
        return;
    std::vector<overentry> gone;
    int fd;
    {
        // Lines stay in the file until the group is next loaded, which drops them.
        std::lock_guard<std::mutex> hold(g->lock);
        std::vector<uint32_t> sorted(numbers);
        std::sort(sorted.begin(), sorted.end());
        std::erase_if(g->entries, [&](const overentry& e) {
            if (!std::binary_search(sorted.begin(), sorted.end(), e.number))
                return false;
            gone.push_back(e);
            return true;
        });
        fd = gone.empty() ? -1 : ::open((dir + overviewname).c_str(), O_RDONLY | O_CLOEXEC);
    }
    if (fd < 0)
        return;
    blockreader reader(fd);
    std::string line, name = str(folder);
    for (const auto& e : gone)
        if (reader.get(e.offset, e.length, line))
            newshistory::remove(store, root, idofline(line), name, e.number);
    ::close(fd);
}

void newsoverview::reset()
{
    {
        std::lock_guard<std::mutex> hold(registry);
        groups.clear();
    }
    newshistory::reset();
}
