// The index of a folder's state: each message's UID, flags, sizes, arrival
// time and message id, with the folder's validity and next UID, kept in
// memory per process (least recently used folders dropped) so that opening,
// counting and listing a large folder read no status file.
//
// Derived data: the message and status files stay the truth. Every use
// checks the index cheaply against them: the directory's change and
// modification times (a message added or removed), control.ctl's next UID
// and its change count (bumped after every status file update by any
// process sharing the store), and rebuilds what is stale:
// - change count moved by someone else: every status file is read again;
// - directory or next UID changed (or changed so recently that a change in
//   the same clock tick could hide): the names are listed again and only
//   the status files of new names are read.
// Updates of status files made through this process's store (flags) update
// the entry in the same step.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/refstring.h"

class mailstorebase;

struct indexedmessage {
    static constexpr uint64_t unknownsize = ~static_cast<uint64_t>(0);
    uint32_t uid = 0;
    uint32_t flags = 0;
    uint32_t arrival = 0;
    uint32_t size = 0;          // the status header's
    bool good = false;          // the status header could be read
    bool present = false;       // the message file exists
    uint64_t filesize = 0;      // the message file's bytes (0 when absent)
    // The size in a reader's own form (IMAP's, without transparency dots),
    // kept once someone worked it out (setclientsize).
    uint64_t clientsize = unknownsize;
    refstring messageid;
    // '#' folders: "\n" then each user (lower case) whose per-user line
    // holds Seen, each followed by "\n"; empty when none.
    refstring seenby;

    // The seen state for user: the Seen bit of the word, or in a '#'
    // folder the user's own line.
    bool seenfor(const refstring& user, bool shared) const;
};

struct folderstate {
    bool exists = false;
    uint32_t validity = 0;
    uint32_t nextuid = 1;
    std::string directory;
    std::vector<indexedmessage> messages;   // ascending UID
};

namespace folderindex {

// Runs `use` on the folder's current state under the folder's lock (use
// must not call the store). false, with `use` not run, when the folder's
// name is refused; a missing folder is a state with exists false.
bool withstate(mailstorebase& store, const refstring& root, const refstring& user, const refstring& folder,
               const std::function<void(const folderstate&)>& use);

// The counts of STATUS and the maildrop: messages, recent, unseen (for
// user), validity and next UID. false when the name is refused.
struct counts {
    bool exists = false;
    uint32_t messages = 0, recent = 0, unseen = 0, validity = 0, nextuid = 1;
};
bool count(mailstorebase& store, const refstring& root, const refstring& user, const refstring& folder,
           counts& out);

// Keeps a message's size in the reader's form (see indexedmessage).
void setclientsize(const std::string& directory, uint32_t uid, uint64_t size);

// The store's hook: the status file of base (message path) was rewritten
// by this process with `content` (its whole text). Bumps the folder's
// change count and updates the cached entry.
void statuschanged(const std::string& base, const std::string& content);

// Parses a status file's text into the entry's flags, sizes, id and seenby.
bool parsestatus(const std::string& content, indexedmessage& m);

// Drops every cached folder (tests).
void clear();
// Folders cached and messages indexed in them (tests, benchmarks).
void usage(size_t& folders, size_t& messages);
// Rebuilds so far: whole (every status file read) and by names (tests).
void rebuilds(uint64_t& whole, uint64_t& names);

} // namespace folderindex
