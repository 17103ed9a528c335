#include "webnews/news/newsoverview.h"

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>

#include "core/lists.h"
#include "core/textcase.h"
#include "store/mailstore.h"

namespace {

constexpr size_t fieldmax = 510;
constexpr size_t headerlinemax = 2048;
const char overviewname[] = "/overview.dat";

struct groupdata {
    std::map<uint32_t, std::string> lines;          // number -> OVER line
    std::unordered_map<std::string, uint32_t> ids;  // id -> number
};

// One lock for the whole index: its work is in memory but for a group's
// first load and the append of one line.
std::mutex guard;
std::unordered_map<std::string, std::unique_ptr<groupdata>> groups; // by folder directory
std::unordered_map<std::string, uint32_t> idgroups;                 // id -> groups holding it
std::unordered_set<std::string> pending;                            // ids being stored
std::unordered_set<std::string> everyloaded;                        // roots whose groups all are loaded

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

void index(groupdata& g, uint32_t number, std::string line)
{
    std::string id = idofline(line);
    auto old = g.lines.find(number);
    if (old != g.lines.end()) {
        std::string oldid = idofline(old->second);
        auto i = g.ids.find(oldid);
        if (i != g.ids.end() && i->second == number) {
            g.ids.erase(i);
            if (--idgroups[oldid] == 0)
                idgroups.erase(oldid);
        }
    }
    g.lines[number] = std::move(line);
    if (!id.empty() && g.ids.emplace(id, number).second)
        ++idgroups[id];
}

void unindex(groupdata& g, uint32_t number)
{
    auto it = g.lines.find(number);
    if (it == g.lines.end())
        return;
    std::string id = idofline(it->second);
    auto i = g.ids.find(id);
    if (i != g.ids.end() && i->second == number) {
        g.ids.erase(i);
        auto c = idgroups.find(id);
        if (c != idgroups.end() && --c->second == 0)
            idgroups.erase(c);
    }
    g.lines.erase(it);
}

bool appendfile(const std::string& path, const std::string& text)
{
    int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return ok;
}

// Whole, or not at all: a crash leaves the old file or the new one.
void rewritefile(const std::string& path, const groupdata& g)
{
    std::string text;
    for (const auto& [number, line] : g.lines)
        text += line + "\r\n";
    std::string tmp = path + ".tmp";
    unlink(tmp.c_str());
    if (appendfile(tmp, text))
        std::rename(tmp.c_str(), path.c_str());
    else
        unlink(tmp.c_str());
}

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

// The group of a folder directory, loaded and checked against its articles
// on first use; null when the folder does not exist. Under guard.
groupdata* load(mailstorebase* store, const refstring& root, const refstring& folder, std::string* dirout = nullptr)
{
    refstring dir;
    if (!store->folderpath(dir, root, "#news", folder, 0))
        return nullptr;
    std::string key = str(dir);
    if (dirout)
        *dirout = key;
    auto found = groups.find(key);
    if (found != groups.end())
        return found->second.get();
    pairlist listing;
    if (!store->listexistingmessages(listing, root, "#news", folder, 0, 0))
        return nullptr;
    auto g = std::make_unique<groupdata>();
    std::string path = key + overviewname;
    bool rewrite = false;
    std::map<uint32_t, std::string> onfile;
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
        std::string line;
        int c;
        while ((c = std::getc(f)) != EOF) {
            if (c != '\n') {
                line += static_cast<char>(c);
                continue;
            }
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            uint32_t n = static_cast<uint32_t>(std::strtoul(line.c_str(), nullptr, 10));
            if (n == 0 || !onfile.emplace(n, line).second)
                rewrite = true; // a line a crash left twice or cut
            line.clear();
        }
        if (!line.empty())
            rewrite = true;
        std::fclose(f);
    }
    std::string added;
    refstring base;
    uint32_t t;
    while (listing.popfront(base, t)) {
        uint32_t n = store->uidofpath(base);
        if (n == 0)
            continue;
        auto it = onfile.find(n);
        if (it != onfile.end()) {
            index(*g, n, std::move(it->second));
            onfile.erase(it);
            continue;
        }
        std::string line = readarticle(store, base, n);
        added += line + "\r\n";
        index(*g, n, std::move(line));
    }
    if (!onfile.empty())
        rewrite = true; // lines of articles that are gone
    if (rewrite)
        rewritefile(path, *g);
    else if (!added.empty())
        appendfile(path, added);
    groupdata* out = g.get();
    groups.emplace(key, std::move(g));
    return out;
}

// Every group folder under root/#news, loaded. Under guard.
void loadall(mailstorebase* store, const refstring& root)
{
    std::string r = str(root);
    if (everyloaded.count(r))
        return;
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::path top = fs::path(r) / "#news";
    for (fs::recursive_directory_iterator it(top, ec), end; !ec && it != end; it.increment(ec)) {
        if (!it->is_directory(ec))
            continue;
        std::string rel = fs::relative(it->path(), top, ec).generic_string();
        if (!ec && !rel.empty())
            load(store, root, refstring(("#news/" + rel).c_str()));
    }
    everyloaded.insert(r);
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
    std::lock_guard<std::mutex> hold(guard);
    groupdata* g = load(store, root, folder);
    if (!g)
        return 0;
    count = static_cast<uint32_t>(g->lines.size());
    low = g->lines.empty() ? 0 : g->lines.begin()->first;
    high = g->lines.empty() ? 0 : g->lines.rbegin()->first;
    return 1;
}

int newsoverview::numbers(mailstorebase* store, const refstring& root, const refstring& folder,
                          std::vector<uint32_t>& out)
{
    out.clear();
    std::lock_guard<std::mutex> hold(guard);
    groupdata* g = load(store, root, folder);
    if (!g)
        return 0;
    out.reserve(g->lines.size());
    for (const auto& entry : g->lines)
        out.push_back(entry.first);
    return 1;
}

void newsoverview::lines(mailstorebase* store, const refstring& root, const refstring& folder, uint32_t low,
                         uint32_t high, std::vector<std::string>& out)
{
    out.clear();
    std::lock_guard<std::mutex> hold(guard);
    groupdata* g = load(store, root, folder);
    if (!g || low > high)
        return;
    for (auto it = g->lines.lower_bound(low); it != g->lines.end() && it->first <= high; ++it)
        out.push_back(it->second + "\r\n");
}

std::string newsoverview::idof(mailstorebase* store, const refstring& root, const refstring& folder, uint32_t number)
{
    std::lock_guard<std::mutex> hold(guard);
    groupdata* g = load(store, root, folder);
    if (!g)
        return std::string();
    auto it = g->lines.find(number);
    return it == g->lines.end() ? std::string() : idofline(it->second);
}

uint32_t newsoverview::numberof(mailstorebase* store, const refstring& root, const refstring& folder,
                                const std::string& id)
{
    std::lock_guard<std::mutex> hold(guard);
    groupdata* g = load(store, root, folder);
    if (!g)
        return 0;
    auto it = g->ids.find(id);
    return it == g->ids.end() ? 0 : it->second;
}

int newsoverview::claim(mailstorebase* store, const refstring& root, const std::string& id)
{
    std::lock_guard<std::mutex> hold(guard);
    loadall(store, root);
    if (idgroups.count(id) || pending.count(id))
        return 0;
    pending.insert(id);
    return 1;
}

void newsoverview::release(const std::string& id)
{
    std::lock_guard<std::mutex> hold(guard);
    pending.erase(id);
}

int newsoverview::known(mailstorebase* store, const refstring& root, const std::string& id)
{
    std::lock_guard<std::mutex> hold(guard);
    loadall(store, root);
    return idgroups.count(id) || pending.count(id) ? 1 : 0;
}

void newsoverview::added(mailstorebase* store, const refstring& root, const refstring& folder, const refstring& path,
                         const std::string& line)
{
    uint32_t number = store->uidofpath(path);
    std::lock_guard<std::mutex> hold(guard);
    std::string dir;
    bool fresh = false;
    {
        refstring d;
        if (store->folderpath(d, root, "#news", folder, 0))
            fresh = groups.find(str(d)) == groups.end();
    }
    groupdata* g = load(store, root, folder, &dir);
    // A group loaded just now read the new article from its file already.
    if (!g || fresh || number == 0)
        return;
    size_t tab = line.find('\t');
    std::string text = std::to_string(number) + (tab == std::string::npos ? std::string() : line.substr(tab)) + "\r\n";
    index(*g, number, text.substr(0, text.size() - 2));
    appendfile(dir + overviewname, text);
}

void newsoverview::removed(mailstorebase* store, const refstring& root, const refstring& folder,
                           const std::vector<uint32_t>& numbers)
{
    std::lock_guard<std::mutex> hold(guard);
    std::string dir;
    groupdata* g = load(store, root, folder, &dir);
    if (!g)
        return;
    size_t before = g->lines.size();
    for (uint32_t n : numbers)
        unindex(*g, n);
    if (g->lines.size() != before)
        rewritefile(dir + overviewname, *g);
}

void newsoverview::reset()
{
    std::lock_guard<std::mutex> hold(guard);
    groups.clear();
    idgroups.clear();
    pending.clear();
    everyloaded.clear();
}
