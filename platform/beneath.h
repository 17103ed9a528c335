// Opening names that come from outside beneath a root directory: the kernel
// resolves the path (openat2 RESOLVE_BENEATH), so no "..", absolute path or
// symbolic link can lead out of the root, even one made after any check.
#pragma once

#include <string>
#include <sys/types.h>

// Opens `relative` ("" or "." is the root itself) beneath the directory
// `rootfd` with open(2) flags (O_CLOEXEC is added). Symbolic links are
// followed only while they stay beneath. Answers the descriptor, or -1 with
// errno set (EXDEV for a path that leads out).
int openbeneath(int rootfd, const std::string& relative, int flags, mode_t mode = 0);
// The same beneath the directory at `rootpath`; -1 (ENOENT) for an empty root.
int openbeneath(const std::string& rootpath, const std::string& relative, int flags, mode_t mode = 0);

// Opens the directory that holds the last component of `relative` beneath
// `rootfd` (O_RDONLY | O_DIRECTORY) and puts that component in `leaf`, for
// the *at calls (mkdirat, unlinkat, renameat, a create with O_EXCL) that must
// not follow a link in the last component. -1 (EINVAL) when the last
// component is empty, "." or "..".
int openparentbeneath(int rootfd, const std::string& relative, std::string& leaf);
