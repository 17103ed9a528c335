// The one durable write: a file becomes visible under its final name only whole.
// Temp file in the same directory (O_EXCL, given mode), every byte written,
// fsync, close checked, rename, directory fsync; the temp is removed on any
// failure. Only after `true` may anything be reported as accepted.
#pragma once

#include <string>
#include <sys/types.h>

// A durable write fed in pieces, into the directory `dirfd`: `open` makes
// the temp file beside `name` (`name`, a number and ".part"), `write` adds bytes, `commit` syncs, renames it
// to `name` and syncs the directory. Until `commit` answers true the old file
// is untouched; `abandon` (or the destructor) removes the temp file.
class durablewriter {
public:
    durablewriter() = default;
    ~durablewriter();
    durablewriter(const durablewriter&) = delete;
    durablewriter& operator=(const durablewriter&) = delete;

    // False (errno set) when the temp file cannot be made.
    bool open(int dirfd, const std::string& name, mode_t mode);
    // The temp file's descriptor (-1 when not open), e.g. to copy into it.
    int fd() const { return tempfd; }
    bool write(const void* data, size_t length);
    bool commit();
    void abandon();

private:
    int directory = -1;
    int tempfd = -1;
    std::string tempname;
    std::string finalname;
};

// Writes `data` to `path` durably. Answers false (errno set) on any failure,
// leaving the old file, if any, untouched.
bool writefiledurably(const std::string& path, const std::string& data, mode_t mode = 0600);

// fsyncs the directory that holds `path` (so a rename or create in it survives a crash).
bool syncparentdir(const std::string& path);

// rename(2) that refuses an existing target (errno EEXIST); link and
// unlink where the file system refuses RENAME_NOREPLACE (NFS, CephFS).
bool rename_noreplace(const std::string& from, const std::string& to);

// Writes all `len` bytes to `fd`, retrying short writes and EINTR; false on error.
bool writeall(int fd, const void* buf, size_t len);
