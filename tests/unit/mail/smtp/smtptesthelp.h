// Helpers of the SMTP tests: temporary directories, files, child programs
// (the Python sink, swaks, openssl) started with an argv and no shell.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <signal.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "testsupport/scratchdir.h"

extern char** environ;

namespace smtptest {

using testsupport::exists;
using testsupport::makescratchdir;
using testsupport::readfile;
using testsupport::removescratchdir;
using testsupport::sourcedir;
using testsupport::writefile;

// A scratch directory of these tests ("" on failure).
inline std::string makedir()
{
    return makescratchdir("wdsmtp");
}

// A child with its standard output on a pipe (standard error to /dev/null
// unless keeperr); stdin from `input` when given.
struct child {
    pid_t pid = -1;
    int out = -1;

    bool start(const std::vector<std::string>& args, const std::string* input = nullptr, bool keeperr = false)
    {
        int outpipe[2], inpipe[2];
        if (pipe(outpipe) != 0 || pipe(inpipe) != 0)
            return false;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, outpipe[1], 1);
        posix_spawn_file_actions_adddup2(&fa, inpipe[0], 0);
        if (!keeperr)
            posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        else
            posix_spawn_file_actions_adddup2(&fa, outpipe[1], 2);
        posix_spawn_file_actions_addclose(&fa, outpipe[0]);
        posix_spawn_file_actions_addclose(&fa, inpipe[1]);
        std::vector<char*> argv;
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        close(outpipe[1]);
        close(inpipe[0]);
        out = outpipe[0];
        if (input) {
            size_t off = 0;
            while (off < input->size()) {
                ssize_t n = ::write(inpipe[1], input->data() + off, input->size() - off);
                if (n <= 0)
                    break;
                off += static_cast<size_t>(n);
            }
        }
        close(inpipe[1]);
        return rc == 0;
    }

    // One line of its output (without the LF); "" at the end.
    std::string readline()
    {
        std::string line;
        char c;
        while (::read(out, &c, 1) == 1 && c != '\n')
            line += c;
        return line;
    }

    std::string readall()
    {
        std::string all;
        char buf[4096];
        ssize_t n;
        while ((n = ::read(out, buf, sizeof buf)) > 0)
            all.append(buf, static_cast<size_t>(n));
        return all;
    }

    int wait()
    {
        int status = 0;
        if (pid > 0)
            waitpid(pid, &status, 0);
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    void stop()
    {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
            pid = -1;
        }
        if (out >= 0)
            close(out);
        out = -1;
    }

    ~child() { stop(); }
};

// Runs a program to its end; answers its output (stdout and stderr).
inline std::string run(const std::vector<std::string>& args, const std::string* input = nullptr)
{
    child c;
    if (!c.start(args, input, true))
        return "";
    std::string all = c.readall();
    c.wait();
    return all;
}

// A self-signed key and certificate for CN=localhost in dir.
inline bool makecertificate(const std::string& dir)
{
    run({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", dir + "/server.key",
         "-out", dir + "/server.crt", "-days", "2", "-subj", "/CN=localhost"});
    return exists(dir + "/server.key") && exists(dir + "/server.crt");
}

} // namespace smtptest
