// The file handle the message store hands out. Every slot that returns one
// creates it; only mailstorebase::close destroys it. Read and write
// positions move together, as on one operating-system file.
#pragma once

#include <cstdint>
#include <cstdio>

#include "core/refstring.h"

class storefile {
public:
    storefile() = default;
    ~storefile();
    storefile(const storefile&) = delete;
    storefile& operator=(const storefile&) = delete;

    uint32_t attempts = 0;       // attempt counter of the queue line last read
    // Length at openfile plus every byte written since; for queue control
    // files the offset of the queue line last read.
    uint64_t size = 0;
    uint64_t inode = 0;          // of the file opened by openfile
    uint32_t firstattempt = 0;   // first-attempt time of the queue line last read (queue clock)
    int linedone = 0;            // the queue line last read is finished or not due
    // close commits: name + ".tmp" is renamed to name + ".ctl".
    int temporary = 0;
    // close only flushes: the caller makes the file durable later (syncfile)
    // or hands it to deliver, which syncs it before moving it in.
    int deferredsync = 0;
    // The path the file was made for; for status files, queue control files
    // and remote-run requests the base path without extension.
    refstring name;

    // Store internals (store only).
    FILE* stream = nullptr;
    int written = 0;     // something was written: close syncs it to disk
    int failed = 0;      // a write or flush failed: close answers failure
    int created = 0;     // made under a new name: close syncs the directory too
    int claim = 0;       // a queue runner's claim: held with flock until close
    int nodirsync = 0;   // close syncs the file; the directory is synced by the folder's group commit
    int statusupdate = 0; // a status file opened for update: close hands what was written to the folder index
    int lastop = 0;      // 1 read, 2 write: the stream needs a seek between them

    // Before reading / writing through the stream.
    void toread();
    void towrite();
};
