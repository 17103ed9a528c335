// The locks by which processes sharing a news store share its history.
//
// "history.lck": byte 0 is the whole history's lock, held for each change
// or look-up (each reads what another appended); each Message-ID being
// stored holds one byte of its own above it, so an id sent to two
// instances at once is stored once. "history.run": one byte for each
// process that has the history open, so a start can tell a process that
// stopped without closing it from one still running.
//
// Every lock on these files is an fcntl byte-range lock owned by the open
// file (F_OFD_SETLK): never flock(2), never a lock owned by the process.
// On NFS 4.1 with local_lock=none flock is emulated as a whole-file lock,
// which would meet the claims' bytes; open-file byte-range locks go to the
// server as byte-range locks, so the whole lock and the claims of one node
// never conflict with each other and exclude every other node's. Owned by
// the open file, they also survive this process closing another descriptor
// of the same file. They do not keep this process's threads apart: the
// caller holds its own mutex around each use.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

class historylock {
public:
    explicit historylock(std::string directory) : dir(std::move(directory)) {}
    ~historylock() { close(); }
    historylock(const historylock&) = delete;
    historylock& operator=(const historylock&) = delete;

    // The whole history's lock, waited for; false when it cannot be had.
    bool enter();
    void leave();
    // The byte of the id, not waited for: false when another process holds
    // it (or no lock can be had). A byte this process holds for another id
    // answers true: the caller keeps its own ids apart.
    bool claim(const std::string& id);
    void release(const std::string& id);
    // Bytes of two ids that would share one.
    static bool samebyte(const std::string& a, const std::string& b);
    // Takes this process's byte of history.run and answers how many other
    // processes hold one.
    uint32_t join();
    // Drops every lock (the claims, the run byte).
    void close();

private:
    std::string dir;
    int lockfd = -1, runfd = -1;

    bool openlock();
};
