// threadbase: base of every thread object (listeners, sessions, queue runners,
// the ticker, the grabber). The object is owned by whoever created it; the end
// of its thread never deletes it.
//
// Threads are never killed. A thread that must stop is asked to: its running
// flag is cleared, its socket is shut down, its child process group is killed
// or its script's cancel flag is set; then the owner joins it before deleting.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

class threadbase {
public:
    threadbase() = default;
    virtual ~threadbase();
    threadbase(const threadbase&) = delete;
    threadbase& operator=(const threadbase&) = delete;

    // The thread body; its answer is the thread's exit code.
    virtual uint32_t run() { return 0; }

    // Starts the thread. The running flag is 1 before this returns, so a check
    // right after start is not racy. Answers false when no thread could be started.
    bool start();
    // Waits until run() has returned (no-op when never started or already joined).
    void join();
    // Waits at most `milliseconds` for run() to return; true (and joined) when
    // it did, false when the thread still runs.
    bool joinwithin(unsigned milliseconds);
    // True while a started thread has not been joined.
    bool joinable() const { return handle.joinable(); }
    // True once run() has returned on the started thread (the thread may not
    // have been joined yet).
    bool hasended() const { return ended.load(std::memory_order_acquire) != 0; }
    // The value run() answered, valid after join.
    uint32_t exitcode() const { return result; }

    // Suspends the calling thread.
    static void sleepseconds(unsigned n);
    static void sleepmilliseconds(unsigned n);

    // 1 while run() executes; subclasses clear it to ask the thread to stop.
    std::atomic<int> running{0};

private:
    static void threadentry(threadbase* object);
    std::thread handle;
    std::atomic<int> ended{0};
    uint32_t result = 0;
};
