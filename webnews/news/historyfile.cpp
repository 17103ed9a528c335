#include "webnews/news/historyfile.h"

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <ostream>
#include <sys/stat.h>
#include <unistd.h>

#include "core/memorytrim.h"
#include "core/servicelog.h"
#include "platform/durablefile.h"
#include "store/crashpoint.h"
#include "webnews/news/historycheck.h"
#include "webnews/news/historycompact.h"

namespace {

const char dataname[] = "/history.dat";
const char indexname[] = "/history.idx";
constexpr uint32_t compactpause = 60;      // seconds between compactions on the ticker
constexpr uint64_t growthslack = 1u << 20; // bytes appended before growth alone calls for one

uint32_t clocknow()
{
    return static_cast<uint32_t>(std::time(nullptr));
}

bool sameinode(int fd, const std::string& path)
{
    struct stat a, b;
    return fd >= 0 && fstat(fd, &a) == 0 && stat(path.c_str(), &b) == 0 && a.st_ino == b.st_ino &&
           a.st_dev == b.st_dev;
}

uint64_t slotsfor(uint64_t ids)
{
    uint64_t n = historyindex::firstslots;
    while (n < ids * 3)
        n *= 2;
    return n;
}

} // namespace

historyfile::historyfile(std::string directory) : locks(directory), dir(std::move(directory)) {}

bool historyfile::enter(mailstorebase* store, const refstring& root)
{
    if (!locks.enter())
        return false;
    bool ok;
    try {
        if (!started) {
            ok = start(store, root);
            started = ok;
        } else {
            ok = !damaged && current();
            if (!ok)
                ok = rebuild(store, root);
        }
    } catch (...) {
        locks.leave();
        throw;
    }
    if (!ok)
        leave();
    return ok;
}

bool historyfile::due(uint32_t now) const
{
    return live.h.used * 2 > live.h.slots || now >= nextdue ||
           (now - lastcompact >= compactpause && live.h.length > 2 * compactedlength + growthslack);
}

bool historyfile::compact(mailstorebase* store, const refstring& root, uint32_t now, bool force)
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
        bool wanted = force || due(now);
        if (wanted) {
            end = live.h.length;
            expected = live.h.sum;
            fd = dup(live.data);
        }
        leave();
        if (!wanted)
            return true;
        if (fd < 0)
            return false;
    }
    historysurvey s;
    historyindex aside;
    aside.aside = true;
    bool ok = compacthistory(
        fd, end, expected, now, [&](uint64_t ids) { return createaside(aside, ids); }, aside, s);
    crashpoint("history-compact-read");
    std::lock_guard<std::mutex> hold(lock);
    if (!s.whole || s.sum != expected) {
        damaged = true; // rebuilt from the groups at the next use
        ok = false;
    } else if (ok && enter(store, root)) {
        // Another process compacted meanwhile: its files stand.
        if (sameinode(fd, dir + dataname) && live.h.length >= end)
            ok = copyhistorylines(live.data, end, live.h.length, aside) && swapin(aside, now, s.nextdue);
        leave();
    }
    ::close(fd);
    dropaside(aside);
    return ok;
}

void historyfile::stop(bool clean)
{
    if (clean && started && locks.enter()) {
        if (current() && fdatasync(live.data) == 0) {
            if (live.h.opened > 0)
                --live.h.opened;
            if (live.writeheader())
                fdatasync(live.index);
        }
        locks.leave();
    }
    live.close();
    locks.close();
    started = false;
}

// Files built aside get names of their own: a compaction reading under no
// lock and a rebuild may both be building.
bool historyfile::createaside(historyindex& aside, uint64_t ids)
{
    std::string tag = "." + std::to_string(getpid()) + "." + std::to_string(++serial) + ".new";
    return aside.create(dir + dataname + tag, dir + indexname + tag, slotsfor(ids));
}

// Files a killed compaction or rebuild left built aside; only called when
// no other process uses the history, so none is still building.
void historyfile::dropstaleaside()
{
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        bool ours = name.rfind(dataname + 1, 0) == 0 || name.rfind(indexname + 1, 0) == 0;
        if (ours && name.size() > 4 && name.compare(name.size() - 4, 4, ".new") == 0)
            unlink(it->path().c_str());
    }
}

void historyfile::dropaside(const historyindex& aside)
{
    if (!aside.datapath.empty())
        unlink(aside.datapath.c_str());
    if (!aside.indexpath.empty())
        unlink(aside.indexpath.c_str());
}

// The live files are the ones named, with their header read and history.dat
// holding what it says, lines beyond it indexed.
bool historyfile::current()
{
    if (!sameinode(live.data, dir + dataname) || !sameinode(live.index, dir + indexname)) {
        if (!live.open(dir + dataname, dir + indexname))
            return false;
    }
    struct stat st;
    if (!live.readheader() || fstat(live.data, &st) != 0)
        return false;
    uint64_t size = static_cast<uint64_t>(st.st_size);
    if (size < live.h.length)
        return false;
    return size == live.h.length || live.adopttail(size);
}

// The first use in this process, under the file lock: the history is read
// whole and checked against its header, compacted, and given whatever the
// groups hold beyond it; one that cannot be used is made anew from the groups.
bool historyfile::start(mailstorebase* store, const refstring& root)
{
    uint32_t others = locks.join();
    if (others == 0)
        dropstaleaside();
    // More opened than running: one stopped without closing, and what it
    // wrote last may not be on disk.
    bool ok = current() && live.h.opened <= others;
    if (ok) {
        uint32_t now = clocknow();
        historysurvey s;
        historyindex aside;
        aside.aside = true;
        uint64_t added = 0;
        ok = compacthistory(
                 live.data, live.h.length, live.h.sum, now, [&](uint64_t ids) { return createaside(aside, ids); },
                 aside, s) &&
             catchuphistory(store, root, s.highest, aside, now, added) && swapin(aside, now, s.nextdue);
        dropaside(aside);
        if (ok && added > 0)
            errlog() << "News history in " << dir << " was older than its groups: " << added
                     << " articles added to it\n";
    }
    if (!ok && !rebuild(store, root))
        return false;
    // Noted on disk before this process writes a line, with the names of
    // the files a compaction or a rebuild just made.
    live.h.opened = others + 1;
    return live.writeheader() && fdatasync(live.index) == 0 && syncparentdir(dir + indexname);
}

// Under the file lock: aside takes the live names. A crash between the two
// renames leaves a header that does not match: rebuilt.
bool historyfile::swapin(historyindex& aside, uint32_t now, uint32_t due)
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

// Under the file lock: every group's articles recorded into new files that
// take the names only when whole.
bool historyfile::rebuild(mailstorebase* store, const refstring& root)
{
    historyindex aside;
    aside.aside = true;
    uint32_t now = clocknow();
    bool ok = createaside(aside, 0) && rebuildhistory(store, root, aside, now);
    // The live header, when it can be read, still counts the processes.
    historyheader old = live.h;
    if (ok && !current())
        live.h = old;
    ok = ok && swapin(aside, now, UINT32_MAX);
    dropaside(aside);
    return ok;
}
