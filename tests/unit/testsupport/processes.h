// Forked children of a test.
#pragma once

#include <sys/types.h>
#include <sys/wait.h>

namespace testsupport {

// Reaps the child; true when it ended with exit status 0.
inline bool exitedcleanly(pid_t pid)
{
    int status = 0;
    return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

} // namespace testsupport
