// The index of a folder's state: each message's UID, flags, sizes, arrival
// time and message id, with the folder's validity and next UID, kept in
// memory per process (least recently used folders dropped, the whole kept
// under a byte bound) so that opening, counting and listing a large folder
// read no status file.
//
// Derived data: the message and status files stay the truth. Each entry
// keeps the stamp of what it was read from (the status file's inode, size
// and change times; the message file's inode and size), and every use
// checks the index cheaply against the files:
// - the directory's stamp and control.ctl's next UID moved (or moved so
//   recently that a change in the same clock tick could hide): the names
//   are listed again; new names are read, and a known name whose file has
//   another inode (replaced by rename) is read again;
// - control.ctl's change count moved by someone else, or a while passed
//   since the last check (a small share of the time a check costs): every
//   status file is stat'ed and what changed is read again (one rewritten in
//   place by a hand or a process that never moved the count). In the
//   server the checker thread makes the timed checks of folders in use, so
//   that opening a large folder does not wait for one;
// - the directory replaced or its validity changed: everything is read.
// A message file whose stamp changed is new content: its sizes are dropped.
// Updates of status files made through this process's store (flags) update
// the entry in the same step.
#pragma once

#include <cstdint>
#include <functional>
#include <sys/types.h>
#include <string>
#include <vector>

#include "core/refstring.h"

class mailstorebase;

// What a file looked like when it was read.
struct filemark {
    uint64_t ino = 0, size = 0;
    int64_t mtime = 0, ctime = 0;   // nanoseconds
    bool operator==(const filemark&) const = default;
};

struct indexedmessage {
    static constexpr uint64_t unknownsize = ~static_cast<uint64_t>(0);
    uint32_t uid = 0;
    uint32_t flags = 0;
    uint32_t arrival = 0;
    uint32_t size = 0;          // the status header's
    bool good = false;          // the status header could be read
    bool present = false;       // the message file exists
    uint64_t filesize = 0;      // the message file's bytes (0 when absent)
    uint64_t fileino = 0;       // and its inode
    filemark status;           // the status file as read
    bool recheck = false;       // read so soon after its change that another could hide
    // The size in a reader's own form (IMAP's, without transparency dots),
    // kept once someone worked it out for this file (setclientsize).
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
    // Moves whenever the index saw anything of the folder change; never the
    // same for two states of a folder within the process.
    uint64_t generation = 0;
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

// Keeps a message's size in the reader's form (see indexedmessage), worked
// out from the message file of that inode and byte count (which the entry
// takes); dropped when the entry now stands for another file.
void setclientsize(const std::string& directory, uint32_t uid, uint64_t size, uint64_t fileino, uint64_t filebytes);

// The store's hook: the status file of base (message path) was rewritten
// by this process with `content` (its whole text), and then looked like
// `stamp`. Bumps the folder's change count and updates the cached entry.
void statuschanged(const std::string& base, const std::string& content, const filemark& stamp);

// The store's hook for flag words rewritten in place in one pass over a
// folder: one bump of the change count for all of them.
struct flagwrite {
    uint32_t uid = 0;
    uint32_t flags = 0;
    filemark stamp;
};
void flagswritten(const std::string& directory, const std::vector<flagwrite>& writes);

// The stamp of an open file or one named in a directory; false when it
// cannot be stat'ed.
bool stampof(int fd, filemark& out);
bool stampat(int dirfd, const char* name, filemark& out);

// Parses a status file's text into the entry's flags, sizes, id and seenby.
bool parsestatus(const std::string& content, indexedmessage& m);

// The checker thread's side (store/folderchecker.h): while it runs, a use
// leaves due checks of every file's stamp to it. checkdue checks each
// folder used in the last ten seconds whose check is due (at most once a
// second) and that no session holds, when nothing but a file's content
// could have changed (anything else is for the next use); answers how many
// it checked.
void checkerrunning(bool running);
size_t checkdue();

// Drops every cached folder (tests).
void clear();
// Folders cached, messages indexed in them and the bytes they take (tests,
// benchmarks).
void usage(size_t& folders, size_t& messages);
void usage(size_t& folders, size_t& messages, size_t& bytes);
// Rebuilds so far: whole (every status file read), by names, and checks of
// every file's stamp (tests).
void rebuilds(uint64_t& whole, uint64_t& names);
void rebuilds(uint64_t& whole, uint64_t& names, uint64_t& checks);

} // namespace folderindex
