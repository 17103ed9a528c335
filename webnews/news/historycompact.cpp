#include "webnews/news/historycompact.h"

#include <algorithm>
#include <vector>

#include "webnews/news/newshistory.h"

namespace {

// Each id's latest line as a pass over the file meets them, at most `cap`
// entries of 16 bytes: when full, only each id's latest entry stays.
class latestlines {
public:
    explicit latestlines(size_t held) : cap(std::max<size_t>(held, 4)) {}

    // False when more ids came than it can hold.
    bool add(uint64_t hash, uint64_t offset, bool worth)
    {
        if (entries.size() >= cap && !squeeze())
            return false;
        entries.push_back({hash, offset << 1 | (worth ? 1u : 0u)});
        most = std::max(most, entries.size());
        return true;
    }

    // The offsets of the latest lines worth keeping, ascending; the entries
    // are given back.
    std::vector<uint64_t> kept()
    {
        squeeze();
        std::vector<uint64_t> out;
        for (const auto& e : entries)
            if (e.mark & 1)
                out.push_back(e.mark >> 1);
        std::vector<entry>().swap(entries);
        std::sort(out.begin(), out.end());
        return out;
    }

    void release() { std::vector<entry>().swap(entries); }

    size_t most = 0;

private:
    struct entry {
        uint64_t hash;
        uint64_t mark; // offset << 1 | worth keeping
    };

    // Only each id's latest entry stays (lines come in file order); false
    // when that leaves it more than half full.
    bool squeeze()
    {
        std::sort(entries.begin(), entries.end(),
                  [](const entry& a, const entry& b) { return a.hash != b.hash ? a.hash < b.hash : a.mark < b.mark; });
        size_t out = 0;
        for (size_t i = 0; i < entries.size(); ++i)
            if (i + 1 == entries.size() || entries[i + 1].hash != entries[i].hash)
                entries[out++] = entries[i];
        entries.resize(out);
        return entries.size() <= cap / 2;
    }

    size_t cap;
    std::vector<entry> entries;
};

bool worthkeeping(const historyrecord& r, uint32_t now)
{
    return !r.copies.empty() || static_cast<uint64_t>(r.time) + newshistory::rememberseconds > now;
}

// The lines of fd's [0, end) at the offsets of keep (ascending) into aside.
bool copykept(int fd, uint64_t end, const std::vector<uint64_t>& keep, historyindex& aside)
{
    size_t k = 0;
    bool ok = true;
    historyrecord r, old;
    bool scanned = scanhistorylines(fd, 0, end, [&](uint64_t at, const char* p, size_t n) {
        if (!ok || k >= keep.size() || keep[k] != at)
            return;
        ++k;
        uint64_t slot = 0;
        bool found = false;
        ok = parsehistoryline(p, n, r) && aside.lookup(r.id, old, slot, found) && aside.put(r, slot, found);
    });
    return ok && scanned && k == keep.size();
}

} // namespace

bool compacthistory(int fd, uint64_t end, uint64_t expected, uint32_t now,
                    const std::function<bool(uint64_t ids)>& makeaside, historyindex& aside, historysurvey& s,
                    size_t held)
{
    uint64_t k0 = historyrandomword(), k1 = historyrandomword();
    auto hashof = [&](const std::string& id) { return siphash(k0, k1, id.data(), id.size()); };
    latestlines first(held);
    bool fits = true;
    uint64_t lines = 0;
    historyrecord r;
    std::map<std::string, uint32_t>::iterator last = s.highest.end();
    s.whole = scanhistorylines(fd, 0, end, [&](uint64_t at, const char* p, size_t n) {
        s.sum += historylinesum(at, p, n);
        ++lines;
        if (!parsehistoryline(p, n, r)) {
            s.whole = false;
            return;
        }
        bool worth = worthkeeping(r, now);
        if (r.copies.empty() && worth)
            s.nextdue = static_cast<uint32_t>(
                std::min<uint64_t>(s.nextdue, static_cast<uint64_t>(r.time) + newshistory::rememberseconds));
        for (const auto& c : r.copies) {
            // Lines of one group tend to follow each other.
            if (last == s.highest.end() || last->first != c.first)
                last = s.highest.emplace(c.first, 0).first;
            last->second = std::max(last->second, c.second);
        }
        if (fits)
            fits = first.add(hashof(r.id), at, worth);
    }) && s.whole;
    s.heldmost = first.most;
    if (!s.whole || s.sum != expected)
        return false;
    if (fits) {
        std::vector<uint64_t> keep = first.kept();
        return makeaside(keep.size()) && copykept(fd, end, keep, aside);
    }
    first.release();

    // More ids than fit: the file is read again for each share of them,
    // split by a keyed hash so that each share is expected to hold a
    // quarter of what fits (the lines are at least as many as the ids); a
    // share that still does not fit is split in two.
    uint64_t shares = std::max<uint64_t>(2, (lines * 4 + held - 1) / std::max<size_t>(held, 4));
    if (!makeaside(held / 2))
        return false;
    std::vector<std::pair<uint64_t, uint64_t>> todo; // (modulus, remainder)
    for (uint64_t share = shares; share-- > 0;)
        todo.emplace_back(shares, share);
    while (!todo.empty()) {
        auto [modulus, remainder] = todo.back();
        todo.pop_back();
        latestlines these(held);
        bool fit = true;
        bool scanned = scanhistorylines(fd, 0, end, [&](uint64_t at, const char* p, size_t n) {
            if (!fit || !parsehistoryline(p, n, r))
                return;
            uint64_t hash = hashof(r.id);
            if (hash % modulus == remainder)
                fit = these.add(hash, at, worthkeeping(r, now));
        });
        s.heldmost = std::max(s.heldmost, these.most);
        if (!scanned)
            return false;
        if (!fit) {
            these.release();
            todo.emplace_back(modulus * 2, remainder + modulus);
            todo.emplace_back(modulus * 2, remainder);
            continue;
        }
        if (!copykept(fd, end, these.kept(), aside))
            return false;
    }
    return true;
}

bool copyhistorylines(int fd, uint64_t from, uint64_t to, historyindex& aside)
{
    bool ok = true;
    historyrecord r, old;
    bool scanned = scanhistorylines(fd, from, to, [&](uint64_t, const char* p, size_t n) {
        uint64_t slot = 0;
        bool found = false;
        if (ok && parsehistoryline(p, n, r))
            ok = aside.lookup(r.id, old, slot, found) && aside.put(r, slot, found);
    });
    return ok && scanned;
}
