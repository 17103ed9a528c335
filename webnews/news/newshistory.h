// The news server's Message-ID history: which groups hold an id, kept on
// disk so that a start reads no group to learn it.
//
// "history.dat" beside newsgroups.txt is append-only: one line a change,
// "id TAB folder TAB number ..." listing every copy the id then has (none
// once the last goes). "history.idx" is a hashed index of fixed slots
// {hash of the id, offset of its latest line}, read and written in place,
// with a header giving the length of history.dat it covers. Both are derived
// data and not synced: an index that does not cover the file is rebuilt from
// it, a cut last line is dropped, and a missing history is rebuilt from the
// groups once. A copy the history names is checked against its article file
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
    // Reserves an id that no group holds and no other post or pull is
    // storing: 1, and the caller later calls release; 0 when taken.
    static int claim(mailstorebase* store, const refstring& root, const std::string& id);
    static void release(const refstring& root, const std::string& id);
    // 1 when some group holds the id or a post is storing it.
    static int known(mailstorebase* store, const refstring& root, const std::string& id);
    // The copies of the id: (folder, article number).
    static std::vector<std::pair<std::string, uint32_t>> where(mailstorebase* store, const refstring& root,
                                                               const std::string& id);
    // A copy stored, or gone. Ids the history cannot hold (blanks, control
    // bytes, over 510 bytes) are not recorded. With ifmade, a history not
    // made yet is left to be made from the groups when first needed.
    static void add(mailstorebase* store, const refstring& root, const std::string& id, const std::string& folder,
                    uint32_t number, bool ifmade = false);
    static void remove(mailstorebase* store, const refstring& root, const std::string& id,
                       const std::string& folder, uint32_t number);
    // Forgets what is open (tests: a fresh start of the process).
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
