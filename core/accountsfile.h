// The process-wide accounts table and the accounts file on disk.
//
// The table is shared by every configuration object of the process; every
// access holds lock 0. The file is shared with other processes (the
// administration program, outside tools): a writer takes an exclusive flock
// on the side lock file "<path>.lock" and replaces the file (and its backup)
// by write-to-temp, fsync and rename, mode 0600, so a reader never sees a
// half-written file and needs neither a lock nor a retry.
//
// A save never undoes what another process saved meanwhile: under the lock
// it re-reads a file that changed since this process last read or wrote it
// and puts only this process's own changes over it (configaccounts.cpp).
#pragma once

#include <ctime>
#include <string>

#include "core/skiplist.h"
#include "core/userrecord.h"

// Keys are account keys (accountkey); ascending order is the file order.
skiplist<userrecord>& accountstable();

// The writers' lock of one accounts file: between processes the flock on
// "<path>.lock", within the process one mutex. The thread that holds it may
// take it again (a save inside a change that holds it already). Waits at
// most about 31 seconds for each; held() tells whether it was had.
class accountslock {
public:
    explicit accountslock(const std::string& path);
    ~accountslock();
    accountslock(const accountslock&) = delete;
    accountslock& operator=(const accountslock&) = delete;
    bool held() const { return holding; }

private:
    bool holding = false;
};

// Reads the whole file into `data`. Answers 1, or 0 (data untouched) when
// it cannot be opened or read.
int readaccountsfile(const std::string& path, std::string& data);

// Replaces the accounts file at `path` by `content` and then writes
// `backupcontent` to "<path>-BAK<n>", n = (now / 900) % 10, holding the
// accountslock (taken here when the caller does not hold it). Answers 1 when the main file was
// replaced (a failed backup does not change that), 0 when the lock could
// not be had or the write failed; the old file is then left whole.
int writeaccountsfile(const std::string& path, const std::string& content, const std::string& backupcontent);

// The clock that picks the backup file (test hook: null restores time()).
void setaccountsclock(time_t (*clock)());
