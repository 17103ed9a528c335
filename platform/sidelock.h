// A lock between processes on a file that is replaced by rename: an exclusive
// flock(2) on the side file "<path>.lock", which is never replaced, so every
// writer locks the same inode. The kernel drops it however the process ends.
#pragma once

#include <string>

class sidelock {
public:
    sidelock() = default;
    ~sidelock();
    sidelock(const sidelock&) = delete;
    sidelock& operator=(const sidelock&) = delete;

    // Waits for the lock in 100 ms steps for at most `milliseconds`. 1 when
    // held, 0 when the time ran out or the side file cannot be opened (mode
    // 0600 when created).
    int acquire(const std::string& path, int milliseconds);
    void release();
    bool held() const { return fd >= 0; }

private:
    int fd = -1;
};
