// Directory scanner: lists the plain files or the subdirectories of a
// directory that match a wildcard pattern and whose modification time lies
// strictly inside a window, optionally descending, and totals the files it
// passes. Symbolic links to directories are never followed; "." and ".."
// are skipped, other names ending in '.' are ordinary. Each directory's
// entries are taken in name order (readdir order is arbitrary, and message
// numbers follow the listing).
#pragma once

#include <cstdint>

#include "core/lists.h"
#include "core/refstring.h"

// One found entry.
struct dirscanresult {
    refstring path;     // the directory, '/' and the entry's name
    uint64_t size = 0;  // bytes (0 for directories)
    int64_t time = 0;   // last-write time, or the status-change time when that is 0
};

class dirscan {
public:
    enum { files = 0, dirsbefore = 1, dirsafter = 2 };

    // literal: passed to the wildcard match (only '*' and '\' keep their
    // meaning). systempattern is kept for callers; matching is always ours.
    explicit dirscan(int literal = 0, int systempattern = 0);
    ~dirscan();
    dirscan(const dirscan&) = delete;
    dirscan& operator=(const dirscan&) = delete;

    // Queues the entries of dirname(pathpattern) matching basename(pathpattern)
    // (wildcard, ignoring case). mode: files lists plain files and never
    // descends; dirsbefore lists each subdirectory before those inside it,
    // dirsafter after them. depth: 0 no descent, -n n levels, positive
    // unlimited. nested is 1 only for the scanner's own recursion. A directory
    // that cannot be read adds nothing.
    void scan(const refstring& pathpattern, int mode, int depth, int nested = 0);

    // Records still queued.
    uint32_t count() const;
    // 1 and the oldest queued record, which leaves the queue; 0 when empty.
    int next(dirscanresult& out);

    // Text before / after the last separator ('/' or '\'); dirname is empty
    // and basename the whole path when there is none.
    static refstring dirname(const refstring& path);
    static refstring basename(const refstring& path);

    int literal;
    int systempattern;
    int nesting = 0;
    int64_t from;           // constructor: 0
    int64_t to;             // constructor: now + 10000 s
    uint64_t totalbytes = 0; // every plain file of every directory visited by the last top-level scan
    uint64_t totalfiles = 0;

private:
    ptrlist results;        // of dirscanresult*, owned
};
