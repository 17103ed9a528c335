#include "webnews/news/newshistory.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <sys/stat.h>

#include "store/mailstore.h"
#include "webnews/news/historycheck.h"
#include "webnews/news/historyfile.h"

namespace {

using location = historycopy;

std::string str(const refstring& s)
{
    return std::string(s.c_str(), s.length());
}

uint32_t clocknow()
{
    return static_cast<uint32_t>(std::time(nullptr));
}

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
bool find(historyfile& h, mailstorebase* store, const refstring& root, const std::string& id, historyrecord& r,
          uint64_t& slot, bool& found)
{
    return h.live.lookup(id, r, slot, found) ||
           (h.mend(store, root) && h.live.lookup(id, r, slot, found));
}

// Under h.lock and its file lock: 1 when the id is held (a copy whose
// article exists), the history mended when it named copies that are gone.
bool refused(historyfile& h, mailstorebase* store, const refstring& root, const std::string& id)
{
    historyrecord r;
    uint64_t slot = 0;
    bool found = false;
    if (!historyrecordable(id) || !find(h, store, root, id, r, slot, found) || r.copies.empty())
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
        bool taken = refused(h, store, root, id) || !h.locks.claim(id);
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
    if (!h.pending.erase(id))
        return;
    // The byte stays held while another id of this process shares it.
    for (const auto& other : h.pending)
        if (historylock::samebyte(other, id))
            return;
    h.locks.release(id);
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
    historyrecord r;
    if (!historyrecordable(id) || !h.enter(store, root))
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
    if (historyrebuildscope::active())
        return;
    historyfile& h = historyof(root);
    std::lock_guard<std::mutex> hold(h.lock);
    if (!h.enter(store, root))
        return;
    for (const auto& [id, here] : batch) {
        if (!historyrecordable(id) || here.second == 0)
            continue;
        historyrecord r;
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
    // An index past half load is compacted into a bigger one by the
    // ticker's upkeep (maintain), not by the post that filled it.
    h.leave();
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
