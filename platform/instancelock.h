// One running instance per installation tree: an exclusive flock(2) on a lock
// file, held until the process ends (the kernel drops it however the process
// ends, so a crash leaves no stale lock).
#pragma once

class instancelock {
public:
    instancelock() = default;
    ~instancelock();
    instancelock(const instancelock&) = delete;
    instancelock& operator=(const instancelock&) = delete;

    // 1 when this process now holds the lock, 0 when another process holds
    // it, -1 when the file cannot be opened or locked (errno set).
    int acquire(const char* path);
    // Gives the lock up (also done by the destructor).
    void release();
    bool held() const { return fd >= 0; }

private:
    int fd = -1;
};
