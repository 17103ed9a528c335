// A stored message as IMAP shows it: SMTP keeps the transparency dot of
// every line that begins with '.', IMAP has none, so the reader drops it.
// The file stays open for the object's life: what it answers is the file
// as opened, whatever later renames or removals do to its name.
#pragma once

#include <cstdint>
#include <string>

#include "core/refstring.h"

class mailstorebase;
class storefile;

class imapmessagefile {
public:
    // Longest piece next() answers; a longer line comes in several pieces.
    static constexpr int piecesize = 65536;

    imapmessagefile(mailstorebase* store, const refstring& path);
    // size() of the message at `path`; 0 for one that cannot be read.
    static uint64_t clientsize(mailstorebase* store, const refstring& path);
    ~imapmessagefile();
    imapmessagefile(const imapmessagefile&) = delete;
    imapmessagefile& operator=(const imapmessagefile&) = delete;

    // The file could be opened (an empty one counts; a removed one not).
    bool good() const { return file != nullptr && opened; }
    // The next line (its line end included) or piece of a long one, in the
    // client's form; false at the end.
    bool next(std::string& piece);
    // The file as opened: its inode and bytes (what a kept size is kept for).
    uint64_t inode() const;
    uint64_t rawbytes() const { return filebytes; }
    // Bytes answered so far.
    uint64_t offset() const { return position; }

    // The client-form size of the file as opened, counted once through this
    // object (so it matches what read() gives, whatever happens to the path
    // meanwhile); the position is back at the start afterwards.
    uint64_t size();
    // Back to the start of the file.
    void restart();
    // Moves to `target` in the client form (from the start again when it
    // lies behind); false when the file ends before it.
    bool seek(uint64_t target);
    // Up to `max` bytes of the client form from the position into `buffer`:
    // one read of at most `max` bytes of the file, its transparency dots
    // taken out in place. 0 only at the end or on a read error.
    size_t read(char* buffer, size_t max);

private:
    mailstorebase* store;
    storefile* file = nullptr;
    bool opened = false;
    bool linestart = true;
    uint64_t position = 0;
    uint64_t rawposition = 0;  // bytes of the file taken
    uint64_t filebytes = 0;
    uint64_t counted = ~static_cast<uint64_t>(0);  // size(), once worked out
    std::string buffer;
};
