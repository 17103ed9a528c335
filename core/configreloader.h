// configreloader: the one thread that keeps the configuration objects
// current. Once a second it asks each registered object to reload, which
// re-reads only when the object's file, an included file, the aliases, the
// virtual-user table or the accounts file changed (modification time, size
// or inode), and then publishes a new snapshot (core/configbase.h). Sessions
// and queue runners never reload themselves; they read what was published.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

class configfile;

class configreloader {
public:
    configreloader() = default;
    // Stops and joins the thread.
    ~configreloader();
    configreloader(const configreloader&) = delete;
    configreloader& operator=(const configreloader&) = delete;

    // Before start: `config` is reloaded with its service index (quick:
    // no name look-ups, tests). Not owned.
    void add(configfile* config, int service, int quick = 0);
    // Starts the thread; a second start does nothing.
    void start();
    // Asks the thread to end and joins it.
    void stop();
    // One pass over every object on the calling thread (tests, start-up).
    void checknow();
    // Every object parses its files again, changed or not, in a pass of the
    // thread that begins at once.
    void reloadnow();
    // Passes completed (tests wait for one).
    uint64_t passes() const;

    // Milliseconds between passes.
    static constexpr int intervalms = 1000;

private:
    void loop();
    struct entry {
        configfile* config;
        int service;
        int quick;
    };
    std::vector<entry> objects;
    std::thread worker;
    mutable std::mutex guard;
    std::condition_variable wake;
    bool stopping = false;
    bool early = false; // a pass is due before the interval ends
    uint64_t done = 0;
};
