/*
 * Fills a history index from the articles in the folders under "#news". A rebuild walks the folder
 * tree and takes the ids from each folder's overview; a catch-up reads the directories itself and
 * opens only the status files numbered above a given mark. Both go through addcopy, which merges
 * by id, so an article held in several folders gets one record with several copies, and going over
 * the same article again changes nothing. A per-thread flag tells other code that a rebuild is
 * under way.
 */
#include "webnews/news/historycheck.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <sys/stat.h>
#include <vector>

#include "store/crashpoint.h"
#include "store/mailstore.h"
#include "webnews/news/newsoverview.h"

namespace {

thread_local bool rebuilding = false;

// The copy added to the id's record, unless it names it already (then
// `added` stays false).
bool addcopy(historyindex& index, const std::string& id, const std::string& folder, uint32_t number, uint32_t now,
             bool& added)
{
    added = false;
    historyrecord r;
    uint64_t slot = 0;
    bool found = false;
    if (!index.lookup(id, r, slot, found))
        return false;
    historycopy here(folder, number);
    if (std::find(r.copies.begin(), r.copies.end(), here) != r.copies.end())
        return true;
    // Reached for a new id and for a known one that gains a copy; either way the record's time
    // becomes now. The slot and found from the lookup tell put where the record belongs.
    r.id = id;
    r.time = now;
    r.copies.push_back(here);
    added = true;
    return index.put(r, slot, found);
}

bool isdirectory(const std::string& parent, const struct dirent* e)
{
    // Some file systems leave the type unknown, and then lstat decides. It does not follow links,
    // so a symbolic link to a directory counts as no directory either way, and the walk cannot
    // loop through one.
    if (e->d_type != DT_UNKNOWN)
        return e->d_type == DT_DIR;
    struct stat st;
    return lstat((parent + "/" + e->d_name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The number of an article's status file name ("%010u.ctl": the article is
// in place once it exists); 0 for any other name.
uint32_t articlenumber(const char* name)
{
    // Ten leading digits leave strtoul no sign or space to accept. "0000000042.ctl" gives 42,
    // while "4294967296.ctl" is past 32 bits and gives 0, which no caller's mark lets through.
    if (std::strlen(name) != 14 || std::strspn(name, "0123456789") != 10 || std::strcmp(name + 10, ".ctl") != 0)
        return 0;
    unsigned long n = std::strtoul(name, nullptr, 10);
    return n <= UINT32_MAX ? static_cast<uint32_t>(n) : 0;
}

} // namespace

// The earlier value is kept and put back at the end, so a scope nested in another leaves the flag
// set until the outer one ends.
historyrebuildscope::historyrebuildscope() : outer(rebuilding)
{
    rebuilding = true;
}

historyrebuildscope::~historyrebuildscope()
{
    rebuilding = outer;
}

bool historyrebuildscope::active()
{
    return rebuilding;
}

bool rebuildhistory(mailstorebase* store, const refstring& root, historyindex& aside, uint32_t now)
{
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::path top = fs::path(std::string(root.c_str(), root.length())) / "#news";
    historyrebuildscope scope;
    bool ok = true;
    for (fs::recursive_directory_iterator it(top, ec), end; ok && !ec && it != end; it.increment(ec)) {
        if (!it->is_directory(ec))
            continue;
        std::string rel = fs::relative(it->path(), top, ec).generic_string();
        if (ec || rel.empty())
            continue;
        std::string folder = "#news/" + rel;
        newsoverview::eachid(store, root, refstring(folder.c_str()), [&](const std::string& id, uint32_t n) {
            bool added = false;
            // The callback cannot stop eachid, so after a failed add the folder's remaining ids
            // are passed over here and the outer loop then ends.
            if (ok && historyrecordable(id))
                ok = addcopy(aside, id, folder, n, now, added);
        });
        crashpoint("history-rebuild");
    }
    return ok;
}

bool catchuphistory(mailstorebase* store, const refstring& root, const std::map<std::string, uint32_t>& highest,
                    historyindex& index, uint32_t now, uint64_t& added)
{
    std::string top = std::string(root.c_str(), root.length()) + "/#news";
    std::vector<std::string> folders = {""}; // below top, still to read
    std::vector<uint32_t> newer;
    while (!folders.empty()) {
        std::string rel = folders.back();
        folders.pop_back();
        std::string path = rel.empty() ? top : top + "/" + rel;
        std::string folder = "#news/" + rel;
        auto known = highest.find(folder);
        // A folder without a mark is read from its first article; with a mark of 7, articles 8 and
        // up are taken.
        uint32_t above = known == highest.end() ? 0 : known->second;
        DIR* d = opendir(path.c_str());
        if (!d)
            continue;
        newer.clear();
        while (const struct dirent* e = readdir(d)) {
            if (e->d_name[0] == '.')
                continue;
            if (isdirectory(path, e)) {
                folders.push_back(rel.empty() ? std::string(e->d_name) : rel + "/" + e->d_name);
                continue;
            }
            uint32_t n = articlenumber(e->d_name);
            if (!rel.empty() && n > above)
                newer.push_back(n);
        }
        closedir(d);
        // readdir gives names in no set order. Sorted, the copies go in by rising number, so a
        // failed add leaves only this folder's higher numbers untried.
        std::sort(newer.begin(), newer.end());
        for (uint32_t n : newer) {
            char name[16];
            std::snprintf(name, sizeof name, "/%010u", n);
            refstring id;
            uint32_t flags = 0, arrival = 0, size = 0, uid = 0;
            storefile* status = store->openstatus(refstring((path + name).c_str()), 1);
            if (!status)
                continue;
            int read = store->readstatusheader(status, flags, arrival, size, uid, id);
            store->close(status);
            std::string text(id.c_str(), id.length());
            if (!read || !historyrecordable(text))
                continue;
            bool fresh = false;
            if (!addcopy(index, text, folder, n, now, fresh))
                return false;
            // Adds to the caller's total, which is not reset here; copies the index already named
            // do not count.
            added += fresh ? 1 : 0;
        }
    }
    return true;
}
