// Per-folder state shared by every delivery of the process into one
// folder: the lock held while the folder's next UID is taken, and the group
// commit that makes the folder's new entries durable.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <utility>

namespace storeinternal {

class foldercommit {
public:
    // The folder's one object in this process (made on first use, kept).
    static foldercommit& of(const std::string& directory);

    // Held only while the next UID is read and written back; control.ctl is
    // flocked inside it, so other processes (SHARED-FS) are excluded too.
    std::mutex uidlock;

    // Makes durable what the caller made in the directory before calling
    // (renames into it, and control.ctl's last write): one directory sync
    // and one control.ctl sync serve every caller waiting at that moment.
    // Answers only once a sync that began after the call has ended; false
    // when it failed.
    bool sync();

private:
    explicit foldercommit(std::string directory) : dir(std::move(directory)) {}
    bool syncnow() const;

    const std::string dir;
    std::mutex statelock;
    std::condition_variable finished;
    uint64_t requested = 0; // tickets handed out
    uint64_t done = 0;      // every ticket up to this one is settled
    bool running = false;
    // Ticket ranges whose sync failed (the last few; failures are rare).
    std::deque<std::pair<uint64_t, uint64_t>> failed;
};

} // namespace storeinternal
