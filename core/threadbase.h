// threadbase: base of every thread object (listeners, sessions, queue runners,
// the ticker, the grabber). The object is owned by whoever created it; the end
// of its thread never deletes it, and no thread of the object may delete it.
//
// Threads are never killed: forcing a thread to end would leave its locks,
// heap and sockets in whatever state it was in. A thread that must stop is
// asked to: its running flag is cleared, its socket is shut down, its child
// process group is killed or its script's cancel flag is set; then the owner
// joins it (or waits a while with joinwithin) before deleting the object.
//
// One object may run several threads at once (a queue runner starts every
// worker on itself); join and the destructor wait for all of them.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>
#include <thread>

class threadbase {
public:
    threadbase() = default;
    // Waits for every thread of the object that is still running.
    virtual ~threadbase();
    threadbase(const threadbase&) = delete;
    threadbase& operator=(const threadbase&) = delete;

    // The thread body; its answer is the thread's exit code. An exception that
    // escapes it is caught at the edge of the thread, the thread's numbered
    // locks are released and the exit code is 0xFFFFFFFF.
    virtual uint32_t run() { return 0; }

    // Starts a thread running run() on this object. The running flag is 1
    // before this returns, so a check right after start is not racy. Answers
    // false when no thread could be started (nothing changed then).
    bool start();
    // Runs run() on the calling thread (a pool's worker lending itself),
    // counted as a thread of the object: join, hasended and the destructor
    // wait for it as for a started one. Answers what run() answered.
    uint32_t runhere();
    // Waits until every started thread has returned from run() (threads of
    // the calling thread's own object are not waited for).
    void join();
    // Waits at most `milliseconds` for every started thread to return; true
    // (and joined) when they did, false when one still runs.
    bool joinwithin(unsigned milliseconds);
    // True while a started thread has not been joined.
    bool joinable() const;
    // True when no started thread is still in run() (also before any start).
    bool hasended() const;
    // The value the most recently finished run() answered.
    uint32_t exitcode() const { return result.load(std::memory_order_acquire); }

    // Suspend the calling thread.
    static void sleepseconds(unsigned n);
    static void sleepmilliseconds(unsigned n);

    // 1 while run() executes; subclasses clear it to ask the thread to stop.
    // With several threads it drops to 0 when the last one returns.
    std::atomic<int> running{0};

private:
    struct worker {
        std::thread handle;
        bool ended = false;
        bool borrowed = false;      // runhere: no handle, ended tells
        std::thread::id runner;     // the thread running a borrowed run
    };
    static void threadentry(threadbase* object, worker* self);
    // run() with the last-resort handlers of a thread's edge.
    static uint32_t guardedrun(threadbase* object);
    // Joins the workers that have ended; the guard is held.
    void reap();

    mutable std::mutex guard;
    std::condition_variable borrowedended;
    std::list<worker> workers;
    int active = 0; // threads in run(), under the guard
    std::atomic<uint32_t> result{0};
};
