/*
 * Keeps the cache as plain files whose state is read from the file system, with no index in
 * memory. A new copy is opened under "incoming", filled by the caller and then renamed into the
 * cache directory, so its modification time tells roughly when it was stored. Judging and pruning
 * both measure age from that time. Judging reads just the stored head, and removes a copy it finds
 * stale.
 */
#include "webnews/proxy/proxycache.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "core/configfile.h"
#include "platform/nativepath.h"
#include "webnews/http/parsehttpdate.h"

namespace {

// Together with the process id this keeps apart the names of writers that store the same URL at
// once.
std::atomic<uint32_t> incomingcounter{0};

std::string trimmedvalue(const std::string& line)
{
    size_t colon = line.find(':');
    if (colon == std::string::npos)
        return "";
    size_t b = line.find_first_not_of(" \t", colon + 1);
    if (b == std::string::npos)
        return "";
    size_t e = line.find_last_not_of(" \t\r\n");
    std::string v = line.substr(b, e + 1 - b);
    return v.size() > 255 ? v.substr(0, 255) : v;
}

bool startsnocase(const std::string& line, const char* name)
{
    return strncasecmp(line.c_str(), name, std::strlen(name)) == 0;
}

// Reads the date as UTC whatever the local zone is; t stays untouched when the text is no date.
bool httptime(const std::string& text, time_t& t)
{
    struct tm parts;
    if (!parsehttpdate(text, parts))
        return false;
    t = timegm(&parts);
    return true;
}

struct entry {
    std::string path;
    time_t mtime;
    uint64_t size;
};

// Regular files of a directory (not descending).
std::vector<entry> filesof(const std::string& dir)
{
    // Stays empty when the directory cannot be opened, so pruning a missing cache does nothing.
    std::vector<entry> out;
    DIR* d = ::opendir(dir.c_str());
    if (!d)
        return out;
    while (struct dirent* e = ::readdir(d)) {
        std::string p = dir + "/" + e->d_name;
        struct stat st;
        // lstat does not follow symbolic links, so a link is skipped and its target is neither
        // counted nor aged.
        if (e->d_name[0] == '.' || ::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            continue;
        out.push_back({p, st.st_mtime, static_cast<uint64_t>(st.st_size)});
    }
    ::closedir(d);
    return out;
}

} // namespace

std::string cachedirectory(configfile* config)
{
    std::string dir = nativepath(config->setting(&configsettings::CACHE).c_str());
    // A lone "/" is kept; other trailing slashes go, as callers add their own.
    while (dir.size() > 1 && dir.back() == '/')
        dir.pop_back();
    return dir.empty() ? "cache" : dir;
}

uint64_t cachemaxbytes(configfile* config)
{
    refstring key("/=CACHEMAX");
    uint64_t megabytes = 1024;
    // key goes in as the symbol's name and is read back as its value.
    if (config && config->getsymbol(key)) {
        char* end = nullptr;
        unsigned long long v = std::strtoull(key.c_str(), &end, 10);
        // Text without a leading number keeps the default; "512" gives 536870912 bytes.
        if (end != key.c_str())
            megabytes = v;
    }
    return megabytes * 1024 * 1024;
}

int judgecachecopy(const std::string& path, time_t now, time_t& datetime, std::string& datetext)
{
    datetext.clear();
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return 0;
    datetime = st.st_mtime;
    if (st.st_size == 0) {
        ::unlink(path.c_str());
        return 0;
    }
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) {
        ::unlink(path.c_str());
        return 0;
    }
    time_t stored = st.st_mtime;
    int fresh = -1; // unknown
    bool lastmodified = false;
    char buffer[8192];
    // The blank line that ends the head is two characters, CR LF, so the loop stops there and the
    // body is not searched for headers.
    while (std::fgets(buffer, sizeof buffer, f) && std::strlen(buffer) >= 3) {
        std::string line = buffer;
        time_t t;
        if (startsnocase(line, "Last-Modified:")) {
            datetext = trimmedvalue(line);
            if (httptime(datetext, t)) {
                datetime = t;
                lastmodified = true;
            }
        } else if (startsnocase(line, "Date:") && !lastmodified) {
            // Date only fills in: a Last-Modified text already found stays, and one that comes
            // later overwrites this.
            if (datetext.empty())
                datetext = trimmedvalue(line);
            if (httptime(trimmedvalue(line), t))
                datetime = t;
        } else if (startsnocase(line, "Expires:")) {
            // Expires counts only while no max-age has decided, and a max-age further down still
            // overrides it. It is compared with the storing time, not with now.
            if (httptime(trimmedvalue(line), t) && t < stored && fresh == -1)
                fresh = 0;
        } else if (startsnocase(line, "Cache-Control:")) {
            const char* m = strcasestr(line.c_str(), "max-age");
            if (m) {
                m += 7;
                while (*m == ' ')
                    m++;
                if (*m == '=') {
                    m++;
                    while (*m == ' ')
                        m++;
                    // Stored at 1000 with max-age=60, a copy is still good at 1060 and stale at
                    // 1061.
                    if (*m >= '0' && *m <= '9')
                        fresh = stored + std::strtoll(m, nullptr, 10) < now ? 0 : 1;
                }
            }
        }
    }
    std::fclose(f);
    if (fresh == 0) {
        ::unlink(path.c_str());
        return 0;
    }
    // Reached with fresh unknown too: a copy that states no lifetime may be used.
    return 1;
}

int opencacheincoming(const std::string& cachedir, const std::string& name, std::string& path)
{
    // Only a name already taken is worth another try with the next counter value; other errors,
    // such as a missing "incoming" directory, return -1 at once.
    for (int attempt = 0; attempt < 16; attempt++) {
        path = cachedir + "/incoming/" + name + "." + std::to_string(::getpid()) + "." +
               std::to_string(incomingcounter.fetch_add(1));
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd != -1 || errno != EEXIST)
            return fd;
    }
    return -1;
}

int commitcachecopy(const std::string& incoming, const std::string& cachedir, const std::string& name)
{
    // Both names lie under cachedir, and rename replaces an existing copy in one step; a reader
    // that has the old one open keeps reading it.
    if (::rename(incoming.c_str(), (cachedir + "/" + name).c_str()) == 0)
        return 1;
    ::unlink(incoming.c_str());
    return 0;
}

int prunecache(const std::string& cachedir, time_t maxage, uint64_t maxbytes, time_t now)
{
    int removed = 0;
    std::vector<entry> kept;
    uint64_t total = 0;
    // "incoming" is listed by itself because filesof does not descend, so no file is counted
    // twice.
    for (const std::string& dir : {cachedir, cachedir + "/incoming"}) {
        for (entry& e : filesof(dir)) {
            if (now - e.mtime > maxage) {
                if (::unlink(e.path.c_str()) == 0)
                    removed++;
                continue;
            }
            // Incoming files use up the size limit but are not candidates for removal by size, as
            // they may still be being written; only age removes them.
            total += e.size;
            if (dir == cachedir)
                kept.push_back(e);
        }
    }
    // Oldest first until the rest fit.
    std::sort(kept.begin(), kept.end(), [](const entry& a, const entry& b) { return a.mtime < b.mtime; });
    // With 40, 30 and 20 bytes from oldest to newest and a limit of 60, removing the first brings
    // the total from 90 to 50 and the loop stops.
    for (const entry& e : kept) {
        if (total <= maxbytes)
            break;
        // A file that could not be removed still takes up space, so its size stays in the total
        // and the next oldest is tried.
        if (::unlink(e.path.c_str()) == 0) {
            removed++;
            total -= e.size;
        }
    }
    return removed;
}
