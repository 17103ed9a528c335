// The one path check for names that come from outside (mailbox and folder names,
// URLs, FTP and TFTP paths, script file names): a relative name may be used
// under its root only when it cannot leave it.
#pragma once

#include <string>

// True when `name` (after '\' became '/') is relative, holds no NUL or
// control byte, no ".." segment and no empty segment inside it.
// A single trailing '/' is allowed when `allowtrailing` is set.
bool issaferelative(const std::string& name, bool allowtrailing = false);

// As issaferelative, and no "." segment either: mailbox user and folder
// names, where "." would name the directory above as a folder of its own.
bool issafename(const std::string& name);

// Joins `root` and a relative `name` that passed issaferelative; answers ""
// when the name does not pass, so a caller can never open outside the root.
std::string joinunder(const std::string& root, const std::string& name);

// The real path of the existing file `path` (symlinks followed) when it lies
// under the real path of `root`; "" otherwise.
std::string realbeneath(const std::string& root, const std::string& path);
