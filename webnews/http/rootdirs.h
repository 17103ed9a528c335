// rootdirs: the document roots a thread has open. Opening a root by its path
// on every request costs a path walk and two system calls; each thread keeps
// the roots it used and looks at most once a second whether the path still
// names the same directory, so a root replaced (renamed over, deleted) is
// followed within that second.
#pragma once

#include <memory>
#include <string>

// An open root directory (O_PATH); closed when the last holder lets go.
struct rootdir {
    explicit rootdir(int descriptor) : fd(descriptor) {}
    ~rootdir();
    rootdir(const rootdir&) = delete;
    rootdir& operator=(const rootdir&) = delete;
    const int fd;
};

// The calling thread's open directory for the path; null when it cannot be
// opened as a directory. Hold the answer for as long as the descriptor is used.
std::shared_ptr<const rootdir> threadrootdir(const std::string& path);
