// Compaction of history.dat: only each id's latest line is kept, and the
// line of an id with no copy left only for the remember period. It reads
// the file under no lock (the lines a compaction reads never change; what
// is appended meanwhile follows under the lock), and holds a bounded number
// of entries in memory however long the file is, reading it again as often
// as that needs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "webnews/news/historyindex.h"

// Entries of 16 bytes a compaction holds at once (16 MB).
constexpr size_t historycompactheld = 1u << 20;

// What a compaction's first pass found besides the lines it keeps.
struct historysurvey {
    bool whole = true;             // every line is one the history wrote
    uint64_t sum = 0;              // of the lines read
    uint32_t nextdue = UINT32_MAX; // when a remembered id's period ends
    // Per folder, the highest article number any line names.
    std::map<std::string, uint32_t> highest;
    size_t heldmost = 0; // entries held at once
};

// Reads [0, end) of fd and, when its lines are whole and sum to `expected`,
// writes each id's latest line worth keeping (it names a copy, or named
// none for less than the remember period at `now`) into the index that
// `makeaside` makes for about that many ids. At most `held` entries at once.
bool compacthistory(int fd, uint64_t end, uint64_t expected, uint32_t now,
                    const std::function<bool(uint64_t ids)>& makeaside, historyindex& aside, historysurvey& s,
                    size_t held = historycompactheld);

// Lines of fd's [from, to) into aside, each replacing its id's line there
// (what was appended while a compaction read).
bool copyhistorylines(int fd, uint64_t from, uint64_t to, historyindex& aside);
