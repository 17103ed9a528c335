// A stored message as IMAP shows it: SMTP keeps the transparency dot of
// every line that begins with '.', IMAP has none, so the reader drops it.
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
    // The size of the message in the client's form (what all of next()
    // answers), counted in large reads; 0 for a message that cannot be read.
    static uint64_t clientsize(mailstorebase* store, const refstring& path);
    ~imapmessagefile();
    imapmessagefile(const imapmessagefile&) = delete;
    imapmessagefile& operator=(const imapmessagefile&) = delete;

    bool good() const { return file != nullptr && opened; }
    // The next line (its line end included) or piece of a long one, in the
    // client's form; false at the end.
    bool next(std::string& piece);
    // Bytes answered so far.
    uint64_t offset() const { return position; }

private:
    mailstorebase* store;
    storefile* file = nullptr;
    bool opened = false;
    bool linestart = true;
    uint64_t position = 0;
    uint64_t rawposition = 0;  // bytes of the file taken
    uint64_t filebytes = 0;
    std::string buffer;
};
