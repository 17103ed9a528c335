// The process-wide accounts table and the accounts file on disk.
//
// The table is shared by every configuration object of the process; every
// access holds lock 0. The file is shared with other processes (the
// administration program, outside tools): a writer takes an exclusive flock
// on the side lock file "<path>.lock" and replaces the file (and its backup)
// by write-to-temp, fsync and rename, mode 0600, so a reader never sees a
// half-written file and needs neither a lock nor a retry.
#pragma once

#include <ctime>
#include <string>

#include "core/skiplist.h"
#include "core/userrecord.h"

// Keys are account keys (accountkey); ascending order is the file order.
skiplist<userrecord>& accountstable();

// Reads the whole file into `data`. Answers 1, or 0 (data untouched) when
// it cannot be opened or read.
int readaccountsfile(const std::string& path, std::string& data);

// Replaces the accounts file at `path` by `content` and then writes
// `backupcontent` to "<path>-BAK<n>", n = (now / 900) % 10. Waits at most
// about 31 seconds for the side lock. Answers 1 when the main file was
// replaced (a failed backup does not change that), 0 when the lock could
// not be had or the write failed; the old file is then left whole.
int writeaccountsfile(const std::string& path, const std::string& content, const std::string& backupcontent);

// The clock that picks the backup file (test hook: null restores time()).
void setaccountsclock(time_t (*clock)());
