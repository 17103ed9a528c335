// openfiles: the regular files a loop thread keeps open between requests.
// Opening a file beneath its root costs a checked path walk, a descriptor and
// a close on every request; a thread that serves the same files again keeps
// them open and per request only looks, with one stat of the path, whether
// it still names the same file (device, inode, type, owner and mode). The
// descriptor reads what the file holds now, so the answer is what opening
// it again would give.
#pragma once

#include <memory>
#include <string>
#include <sys/stat.h>

#include "webnews/http/rootdirs.h"

// The thread's descriptor of the regular file `relative` names beneath
// `root`, with the path's stat in `sb`; -1 when the thread does not have that
// file open. The descriptor stays the thread's: never close it.
int keptfile(const std::shared_ptr<const rootdir>& root, const std::string& relative, struct stat& sb);

// Gives the thread an open regular file to keep (`sb` its fstat); false when
// it was not taken, and the caller still owns `fd`. `inuse` (a kept
// descriptor the caller holds now, or -1) is never let go for room.
bool keepfile(const std::shared_ptr<const rootdir>& root, const std::string& relative, int fd, const struct stat& sb,
              int inuse);

// Lets go of every file the calling thread keeps (an idle loop: a file
// deleted meanwhile must not keep its space). A busy thread lets go by itself
// of files it has not served for ten seconds.
void releasekeptfiles();
