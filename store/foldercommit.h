// Per-folder state shared by everything of the process that adds to one
// folder: the lock held while the folder's next UID is taken, and the group
// commits with which copies and moves make the UID taken and the folder's
// new entries durable (a new message syncs its own, side by side with its
// other syncs: movein::deliver).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace storeinternal {

class foldercommit {
public:
    // The folder's one object in this process while anyone holds it: made
    // on first use, freed (and its registry entry with it) with the last
    // holder. Hold it across every step whose state it keeps (a join and
    // its sync).
    static std::shared_ptr<foldercommit> of(const std::string& directory);
    // Folders in the registry (tests).
    static size_t registered();

    // Held only while the next UID is read and written back; control.ctl is
    // flocked inside it, so other processes (SHARED-FS) are excluded too.
    std::mutex uidlock;

    // Group commits: each answers only once a sync that began after the
    // call has ended (false when it failed); one sync serves every caller
    // waiting at that moment.
    // control.ctl's last write (a UID taken), before the UID's file is named.
    bool synccontrol();
    // The entries made in the directory (renames into it); joined: the
    // caller had joined (below).
    bool syncdirectory(bool joined = false);

    // A copy or move on its way to the directory's sync joins it once its
    // file is named and while its status file is written; a sync about to
    // start waits a moment for those joined so that it serves them too.
    // Each one joined asks (syncdirectory(true)) or leaves.
    void joindirectory();
    void leavedirectory();

    // The directory syncs run so far, and (tests) a fixed time a sync waits
    // for the ones on their way instead of the last sync's length.
    uint64_t directorysyncs();
    void lingerfor(std::chrono::microseconds limit);

private:
    // One group commit: its sync is run by the first caller for all callers
    // who came before that sync began.
    class group {
    public:
        template <class syncer>
        bool sync(syncer run, bool joined = false);

        // Callers on their way (join), awaited by a sync about to start.
        void join();
        void leave();

        uint64_t runs();
        void lingerfor(std::chrono::microseconds limit);

    private:
        std::mutex statelock;
        std::condition_variable finished;
        uint64_t requested = 0; // tickets handed out
        uint64_t done = 0;      // every ticket up to this one is settled
        bool running = false;
        int coming = 0;         // joined and not yet arrived nor left
        uint64_t syncs = 0;     // syncs run
        // A sync waits for those joined no longer than the last sync took
        // (waiting longer costs more than the sync it saves), and never
        // longer than linger; tests fix the wait at linger (lingerfor).
        std::chrono::microseconds linger{1000};
        std::chrono::steady_clock::duration lastrun{};
        bool fixed = false;
        // Ticket ranges whose sync failed (the last few; failures are rare).
        std::deque<std::pair<uint64_t, uint64_t>> failed;
    };

    explicit foldercommit(std::string directory) : dir(std::move(directory)) {}

    const std::string dir;
    group controlgroup, directorygroup;
};

} // namespace storeinternal
