// Opening a name that came from outside beneath a root directory: the kernel
// refuses every way out (a ".." above the root, an absolute symlink, a
// symlink that leads outside, /proc magic links), so no check of ours can be
// raced by a rename or a new symlink between the check and the open.
#pragma once

#include <string>

// Opens `relative` (a name below the directory `rootfd`; "" or "." is the
// root itself) with open(2) flags (O_CLOEXEC is added) and, with O_CREAT,
// `mode`. Answers the descriptor, or -1 with errno set (EXDEV for a way out).
int openbeneath(int rootfd, const std::string& relative, int flags, unsigned mode = 0);
