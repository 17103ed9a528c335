// The news server's Message-ID history: which groups hold an id, kept on
// disk so that a start reads no group to learn it.
//
// "history.dat" beside newsgroups.txt is append-only between compactions
// (historyformat.h); "history.idx" is its hashed index, whose header states
// what history.dat holds (historyindex.h).
//
// Both files are derived data and never trusted over the groups: the first
// use in a process reads history.dat whole and checks it against the
// header, compacts it (historycompact.h), and adds the articles the groups
// hold beyond what it names, so a history put back from a backup is brought
// up to date; a file cut, emptied or garbled, a header that does not match,
// or a process that stopped without closing the history (a crash, a power
// cut: nothing is synced per article) makes it rebuilt from the groups
// (historycheck.h). Compaction is due again as the index fills, the file
// grows or a remembered id's period ends; the ticker runs it, reading the
// file without holding the lock posts wait on.
//
// Processes sharing a news store share the history through its file locks
// (historylock.h), so a Message-ID sent to two instances at once is stored
// once. A copy the history names is checked against its article file
// before an id is refused.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/refstring.h"

class mailstorebase;

class newshistory {
public:
    // How long the line of an id whose last copy went is kept.
    static constexpr uint32_t rememberseconds = 10 * 86400;

    // Reserves an id that no group holds and no other post or pull (in this
    // or another process) is storing: 1, and the caller later calls
    // release; 0 when taken.
    static int claim(mailstorebase* store, const refstring& root, const std::string& id);
    static void release(const refstring& root, const std::string& id);
    // 1 when some group holds the id or a post is storing it.
    static int known(mailstorebase* store, const refstring& root, const std::string& id);
    // The copies of the id: (folder, article number).
    static std::vector<std::pair<std::string, uint32_t>> where(mailstorebase* store, const refstring& root,
                                                               const std::string& id);
    // A copy stored, or gone. Ids the history cannot hold (blanks, control
    // bytes, over 510 bytes) are not recorded.
    static void add(mailstorebase* store, const refstring& root, const std::string& id, const std::string& folder,
                    uint32_t number);
    static void remove(mailstorebase* store, const refstring& root, const std::string& id,
                       const std::string& folder, uint32_t number);
    // add for many copies in one folder: (id, number).
    static void addmany(mailstorebase* store, const refstring& root, const std::string& folder,
                        const std::vector<std::pair<std::string, uint32_t>>& copies);
    // Opens the history (checked, compacted, brought up to date from the
    // groups, or rebuilt) when not yet open, else compacts it when due (its
    // index past half full, its file grown, a remembered id's period over);
    // the ticker's upkeep. `now` in seconds since 1970 (0: the clock).
    // With force the compaction runs whatever is due. Answers 1 when the
    // history is usable.
    static int maintain(mailstorebase* store, const refstring& root, uint32_t now = 0, bool force = false);
    // Syncs and closes every open history, noting a clean stop (the end of
    // the process).
    static void closeall();
    // closeall, and everything forgotten (tests: a clean restart).
    static void reset();
};

// Holds a claim for its scope: whatever ends the delivery, the id is
// released.
class messageidclaim {
public:
    messageidclaim(mailstorebase* store, const refstring& root, const std::string& id);
    ~messageidclaim();
    messageidclaim(const messageidclaim&) = delete;
    messageidclaim& operator=(const messageidclaim&) = delete;
    bool held() const { return taken; }

private:
    refstring root;
    std::string id;
    bool taken;
};
