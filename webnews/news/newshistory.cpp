#include "webnews/news/newshistory.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_set>

#include "store/mailstore.h"
#include "webnews/news/newsoverview.h"

namespace {

const char dataname[] = "/history.dat";
const char indexname[] = "/history.idx";
const char magic[8] = {'W', 'D', 'H', 'I', 'S', 'T', '1', '\n'};
constexpr uint64_t headerbytes = 32; // magic, slots, used, covered length
constexpr uint64_t slotbytes = 16;   // hash (0: empty), offset + 1
constexpr uint64_t firstslots = 1u << 16;
constexpr size_t recordmax = 1u << 20;
constexpr size_t blockbytes = 1u << 20;

using location = std::pair<std::string, uint32_t>;

std::string str(const refstring& s)
{
    return std::string(s.c_str(), s.length());
}

// FNV-1a, 64 bits; 0 is kept for empty slots.
uint64_t hashof(const std::string& id)
{
    uint64_t h = 1469598103934665603ull;
    for (unsigned char c : id) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return h ? h : 1;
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

// One line: id, then folder and number of each copy.
std::string formatrecord(const std::string& id, const std::vector<location>& copies)
{
    std::string out = id;
    for (const auto& c : copies)
        out += '\t' + c.first + '\t' + std::to_string(c.second);
    return out + '\n';
}

void parserecord(const std::string& line, std::string& id, std::vector<location>& copies)
{
    copies.clear();
    size_t tab = line.find('\t');
    id = line.substr(0, tab);
    while (tab != std::string::npos) {
        size_t f = tab + 1;
        size_t t = line.find('\t', f);
        if (t == std::string::npos)
            break;
        size_t e = line.find('\t', t + 1);
        std::string folder = line.substr(f, t - f);
        uint32_t n = static_cast<uint32_t>(std::strtoul(line.c_str() + t + 1, nullptr, 10));
        if (!folder.empty() && n != 0)
            copies.emplace_back(folder, n);
        tab = e;
    }
}

// Set while a thread rebuilds the history from the groups: the groups it
// loads on the way are recorded by the rebuild itself.
thread_local bool rebuilding = false;

class historyfile {
public:
    explicit historyfile(std::string d) : dir(std::move(d)) {}
    ~historyfile() { closefiles(); }

    std::mutex lock;
    std::unordered_set<std::string> pending;

    // Under lock. Opens the files, repairing or rebuilding what a crash or
    // a removal left.
    bool open(mailstorebase* store, const refstring& root, bool mayrebuild = true)
    {
        if (data >= 0 && index >= 0)
            return true;
        closefiles();
        std::string datapath = dir + dataname;
        data = ::open(datapath.c_str(), O_RDWR | O_CLOEXEC);
        if (data < 0)
            return mayrebuild && rebuildfromgroups(store, root);
        struct stat st;
        if (fstat(data, &st) != 0) {
            closefiles();
            return false;
        }
        length = static_cast<uint64_t>(st.st_size);
        dropcutline();
        index = ::open((dir + indexname).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (index < 0) {
            closefiles();
            return false;
        }
        if (!readheader() && !rebuildindex(firstslots)) {
            closefiles();
            return false;
        }
        return true;
    }

    // Under lock, files open. The copies of id and where its latest line is.
    bool lookup(const std::string& id, std::vector<location>& copies, uint64_t& slot, bool& found)
    {
        copies.clear();
        found = false;
        uint64_t h = hashof(id);
        uint64_t mask = slots - 1;
        for (uint64_t i = h & mask, probes = 0; probes < slots; i = (i + 1) & mask, ++probes) {
            uint64_t s[2];
            if (!preadall(index, s, sizeof s, headerbytes + i * slotbytes))
                return false;
            if (s[0] == 0) {
                slot = i;
                return true;
            }
            if (s[0] != h)
                continue;
            std::string line, other;
            if (!readrecord(s[1] - 1, line))
                return false;
            parserecord(line, other, copies);
            if (other == id) {
                slot = i;
                found = true;
                return true;
            }
            copies.clear();
        }
        return false;
    }

    // Under lock, files open. Appends the id's new line and points its slot at it.
    bool put(const std::string& id, const std::vector<location>& copies, uint64_t slot, bool found)
    {
        if (!found && (used + 1) * 2 > slots) {
            if (!rebuildindex(slots * 2))
                return false;
            std::vector<location> ignored;
            if (!lookup(id, ignored, slot, found))
                return false;
        }
        std::string line = formatrecord(id, copies);
        uint64_t at = length;
        if (!pwriteall(data, line.data(), line.size(), at))
            return false;
        length += line.size();
        uint64_t s[2] = {hashof(id), at + 1};
        if (!pwriteall(index, s, sizeof s, headerbytes + slot * slotbytes))
            return false;
        if (!found)
            ++used;
        return writeheader();
    }

    void closefiles()
    {
        if (data >= 0)
            ::close(data);
        if (index >= 0)
            ::close(index);
        data = index = -1;
    }

private:
    bool readrecord(uint64_t offset, std::string& line)
    {
        line.clear();
        char buffer[1024];
        while (line.size() < recordmax && offset < length) {
            size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof buffer, length - offset));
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

    bool readheader()
    {
        char h[headerbytes];
        struct stat st;
        if (!preadall(index, h, sizeof h, 0) || std::memcmp(h, magic, sizeof magic) != 0 || fstat(index, &st) != 0)
            return false;
        uint64_t s, u, covered;
        std::memcpy(&s, h + 8, 8);
        std::memcpy(&u, h + 16, 8);
        std::memcpy(&covered, h + 24, 8);
        if (s < firstslots || (s & (s - 1)) != 0 || u > s || covered != length ||
            static_cast<uint64_t>(st.st_size) != headerbytes + s * slotbytes)
            return false;
        slots = s;
        used = u;
        return true;
    }

    bool writeheader()
    {
        char h[headerbytes];
        std::memcpy(h, magic, sizeof magic);
        std::memcpy(h + 8, &slots, 8);
        std::memcpy(h + 16, &used, 8);
        std::memcpy(h + 24, &length, 8);
        return pwriteall(index, h, sizeof h, 0);
    }

    // A crash in the middle of an append leaves part of a line: cut back to
    // the last whole one.
    void dropcutline()
    {
        uint64_t end = length;
        char buffer[4096];
        while (end > 0) {
            size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof buffer, end));
            if (!preadall(data, buffer, want, end - want))
                break;
            size_t i = want;
            while (i > 0 && buffer[i - 1] != '\n')
                --i;
            if (i > 0) {
                end = end - want + i;
                break;
            }
            end -= want;
        }
        if (end != length && ftruncate(data, static_cast<off_t>(end)) == 0)
            length = end;
    }

    // A new table of n slots from history.dat: the latest line of an id wins.
    bool rebuildindex(uint64_t n)
    {
        while (n < firstslots)
            n *= 2;
        if (ftruncate(index, 0) != 0 || ftruncate(index, static_cast<off_t>(headerbytes + n * slotbytes)) != 0)
            return false;
        slots = n;
        used = 0;
        uint64_t covered = length;
        length = 0; // lookups while rebuilding see only what is indexed so far
        std::string block, carry;
        uint64_t pos = 0;
        while (pos < covered) {
            block.resize(static_cast<size_t>(std::min<uint64_t>(blockbytes, covered - pos)));
            if (!preadall(data, block.data(), block.size(), pos))
                return false;
            size_t start = 0;
            uint64_t lineat = pos - carry.size();
            for (;;) {
                size_t nl = block.find('\n', start);
                if (nl == std::string::npos)
                    break;
                std::string line = carry + block.substr(start, nl - start);
                carry.clear();
                uint64_t next = pos + nl + 1;
                length = next;
                std::string id;
                std::vector<location> copies, old;
                parserecord(line, id, copies);
                uint64_t slot = 0;
                bool found = false;
                if (!id.empty() && lookup(id, old, slot, found)) {
                    uint64_t s[2] = {hashof(id), lineat + 1};
                    if (!pwriteall(index, s, sizeof s, headerbytes + slot * slotbytes))
                        return false;
                    if (!found)
                        ++used;
                }
                lineat = next;
                start = nl + 1;
            }
            carry += block.substr(start);
            pos += block.size();
        }
        length = covered;
        return writeheader();
    }

    // No history yet: every group's articles are recorded, into a new file
    // that takes the name only when whole.
    bool rebuildfromgroups(mailstorebase* store, const refstring& root)
    {
        std::string temp = dir + dataname + ".tmp";
        unlink(temp.c_str());
        data = ::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        index = ::open((dir + indexname).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        length = 0;
        if (data < 0 || index < 0 || !rebuildindex(firstslots)) {
            closefiles();
            unlink(temp.c_str());
            return false;
        }
        namespace fs = std::filesystem;
        std::error_code ec;
        fs::path top = fs::path(dir) / "#news";
        rebuilding = true;
        bool ok = true;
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
                std::vector<location> copies;
                uint64_t slot = 0;
                bool found = false;
                ok = lookup(id, copies, slot, found);
                if (!ok)
                    return;
                copies.emplace_back(folder, n);
                ok = put(id, copies, slot, found);
            });
        }
        rebuilding = false;
        if (!ok || std::rename(temp.c_str(), (dir + dataname).c_str()) != 0) {
            closefiles();
            unlink(temp.c_str());
            unlink((dir + indexname).c_str());
            return false;
        }
        return true;
    }

    std::string dir;
    int data = -1, index = -1;
    uint64_t slots = 0, used = 0, length = 0;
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

// Under h.lock: the id's copies whose articles exist, the history mended
// when it named others.
bool heldcopies(historyfile& h, mailstorebase* store, const refstring& root, const std::string& id,
                std::vector<location>& copies)
{
    uint64_t slot = 0;
    bool found = false;
    if (!recordable(id) || !h.open(store, root) || !h.lookup(id, copies, slot, found) || copies.empty())
        return false;
    if (anystored(store, root, copies))
        return true;
    h.put(id, {}, slot, found);
    copies.clear();
    return false;
}

} // namespace

int newshistory::claim(mailstorebase* store, const refstring& root, const std::string& id)
{
    historyfile& h = historyof(root);
    std::lock_guard<std::mutex> hold(h.lock);
    std::vector<location> copies;
    if (h.pending.count(id) || heldcopies(h, store, root, id, copies))
        return 0;
    h.pending.insert(id);
    return 1;
}

void newshistory::release(const refstring& root, const std::string& id)
{
    historyfile& h = historyof(root);
    std::lock_guard<std::mutex> hold(h.lock);
    h.pending.erase(id);
}

int newshistory::known(mailstorebase* store, const refstring& root, const std::string& id)
{
    historyfile& h = historyof(root);
    std::lock_guard<std::mutex> hold(h.lock);
    std::vector<location> copies;
    return h.pending.count(id) || heldcopies(h, store, root, id, copies) ? 1 : 0;
}

std::vector<location> newshistory::where(mailstorebase* store, const refstring& root, const std::string& id)
{
    historyfile& h = historyof(root);
    std::lock_guard<std::mutex> hold(h.lock);
    std::vector<location> copies;
    uint64_t slot = 0;
    bool found = false;
    if (!recordable(id) || !h.open(store, root) || !h.lookup(id, copies, slot, found))
        copies.clear();
    return copies;
}

namespace {

// A copy added to or taken from the id's line.
void change(mailstorebase* store, const refstring& root, const std::string& id, const location& here, bool adding,
            bool mayrebuild)
{
    if (rebuilding || !recordable(id) || here.second == 0)
        return;
    historyfile& h = historyof(root);
    std::lock_guard<std::mutex> hold(h.lock);
    std::vector<location> copies;
    uint64_t slot = 0;
    bool found = false;
    if (!h.open(store, root, mayrebuild) || !h.lookup(id, copies, slot, found) || (!adding && !found))
        return;
    size_t before = copies.size();
    std::erase(copies, here);
    if (adding)
        copies.push_back(here);
    if (copies.size() != before)
        h.put(id, copies, slot, found);
}

} // namespace

void newshistory::add(mailstorebase* store, const refstring& root, const std::string& id, const std::string& folder,
                      uint32_t number, bool ifmade)
{
    change(store, root, id, location(folder, number), true, !ifmade);
}

void newshistory::remove(mailstorebase* store, const refstring& root, const std::string& id,
                         const std::string& folder, uint32_t number)
{
    change(store, root, id, location(folder, number), false, true);
}

void newshistory::reset()
{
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
