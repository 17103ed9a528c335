// Child processes of a test.
#pragma once

#include <fcntl.h>
#include <sstream>
#include <string>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace testsupport {

// Reaps the child; true when it ended with exit status 0.
inline bool exitedcleanly(pid_t pid)
{
    int status = 0;
    return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Runs a program by argv (looked up in PATH, no shell) with its output
// discarded; true when it exited with status 0.
inline bool runquietly(const std::vector<std::string>& argv)
{
    if (argv.empty())
        return false;
    pid_t pid = fork();
    if (pid < 0)
        return false;
    if (pid == 0) {
        int null = open("/dev/null", O_RDWR);
        if (null >= 0) {
            dup2(null, 1);
            dup2(null, 2);
        }
        std::vector<char*> args;
        for (const std::string& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    return exitedcleanly(pid);
}

// The same for arguments given as one text split at blanks (no quoting).
inline bool runquietly(const std::string& program, const std::string& arguments)
{
    std::vector<std::string> argv{program};
    std::istringstream words(arguments);
    for (std::string w; words >> w;)
        argv.push_back(w);
    return runquietly(argv);
}

} // namespace testsupport
