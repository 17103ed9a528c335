// folderchecker: the thread that makes the timed checks of the folder index
// (store/folderindex.h) for the folders in use, each once a second, so
// that a session's SELECT or STATUS of a large folder answers from the index
// instead of stat'ing every status file itself. While it runs, a session
// checks for itself only when a check is overdue.
#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>

class folderchecker {
public:
    folderchecker() = default;
    // Stops and joins the thread.
    ~folderchecker();
    folderchecker(const folderchecker&) = delete;
    folderchecker& operator=(const folderchecker&) = delete;

    // Starts the thread; a second start does nothing.
    void start();
    // Asks the thread to end and joins it; uses check for themselves again.
    void stop();

    // Milliseconds between passes.
    static constexpr int intervalms = 250;

private:
    void loop();

    std::mutex guard;
    std::condition_variable wake;
    bool stopping = false;
    std::thread worker;
};
