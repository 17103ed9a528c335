// One news store's Message-ID history in this process: its files opened at
// the first use (checked, compacted, brought up to date from the groups, or
// rebuilt from them), entered under its locks for each change or look-up,
// compacted when due, and closed at the end noting a clean stop.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_set>

#include "core/refstring.h"
#include "webnews/news/historyindex.h"
#include "webnews/news/historylock.h"

class mailstorebase;

class historyfile {
public:
    explicit historyfile(std::string directory);
    ~historyfile() { stop(false); }
    historyfile(const historyfile&) = delete;
    historyfile& operator=(const historyfile&) = delete;

    std::mutex lock;                         // this process's threads; the file lock is taken under it
    std::unordered_set<std::string> pending; // ids this process is storing
    historyindex live;
    historylock locks;

    // Under lock: the file lock taken, the history opened and what another
    // process changed read. False (no file lock held) when no history can
    // be had.
    bool enter(mailstorebase* store, const refstring& root);
    void leave() { locks.leave(); }
    // Under lock and the file lock: a look-up found the files not holding together.
    bool mend(mailstorebase* store, const refstring& root) { return rebuild(store, root); }
    // True when a compaction is due at `now`.
    bool due(uint32_t now) const;
    // Compacts when due (force: now), reading the file under no lock.
    bool compact(mailstorebase* store, const refstring& root, uint32_t now, bool force);
    // Syncs and closes; with clean, the process's stop is noted.
    void stop(bool clean);

private:
    std::string dir;
    std::mutex compacting;
    std::atomic<unsigned> serial{0};
    bool started = false, damaged = false;
    uint32_t lastcompact = 0, nextdue = UINT32_MAX;
    uint64_t compactedlength = 0;

    bool createaside(historyindex& aside, uint64_t ids);
    void dropstaleaside();
    static void dropaside(const historyindex& aside);
    bool current();
    bool start(mailstorebase* store, const refstring& root);
    bool swapin(historyindex& aside, uint32_t now, uint32_t due);
    bool rebuild(mailstorebase* store, const refstring& root);
};
