// Several fsyncs in flight at once from one thread: each one started is
// handed to the kernel at once (io_uring) while the caller goes on with other
// work, and wait answers once every one has ended. Where io_uring cannot be
// had they run in wait, one after another, with the same answer. Several
// objects may have syncs in flight on one thread: each wait answers for its
// own, whichever wait reaped them from the thread's ring.
#pragma once

#include <cstddef>
#include <cstdint>

class syncahead {
public:
    syncahead() = default;
    // Waits for any still running: a descriptor must outlive its sync.
    ~syncahead();
    syncahead(const syncahead&) = delete;
    syncahead& operator=(const syncahead&) = delete;

    // Starts fsync(fd) (fdatasync with dataonly); the caller keeps fd open
    // until wait has answered.
    void start(int fd, bool dataonly = false);
    // True when every sync started has succeeded (errno of the first
    // failure otherwise); the object can then be used again.
    bool wait();

private:
    int plainsync(size_t slot);

    static constexpr size_t most = 4;
    int fds[most];
    bool dataonlys[most];
    bool inkernel[most];
    size_t count = 0;
    size_t running = 0;
    uint64_t batch = 0;
    int firsterror = 0;
};
