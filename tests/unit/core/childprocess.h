// A helper program run by a test (a name server, a TLS peer): started with an
// argv (no shell), its standard input and output on pipes, stopped and reaped
// when the object goes.
#pragma once

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

// Owns one child process and the parent's ends of two pipes. start fills pid, input and output;
// the reading methods share the buffered bytes, and exited is where an ended child is normally
// reaped. A pid of -1 means there is no child left to wait for or signal. Copying is deleted
// because two objects would close the same descriptors and reap the same process.
class childprocess {
public:
    childprocess() = default;
    // The result of start is dropped here; a failed start leaves pid at -1.
    explicit childprocess(const std::vector<std::string>& argv, bool mergestderr = false) { start(argv, mergestderr); }
    ~childprocess() { stop(); }
    childprocess(const childprocess&) = delete;
    childprocess& operator=(const childprocess&) = delete;

    bool start(const std::vector<std::string>& argv, bool mergestderr = false)
    {
        int in[2], out[2];
        // Close-on-exec keeps the original descriptors out of the child, while the copies made by
        // dup2 stay open there. Had the child inherited the write end of its own input, closeinput
        // would never give it an end of file.
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
            return false;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        if (mergestderr)
            posix_spawn_file_actions_adddup2(&actions, out[1], 2);
        std::vector<char*> args;
        for (const std::string& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        // The pointers refer to the strings in argv, and the null entry ends the list as exec
        // requires.
        args.push_back(nullptr);
        // Searches PATH for the program and returns an error number, not -1, on failure.
        int r = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        // The child's ends are closed in this process by now; with a write end still open here,
        // reading the output would never reach its end.
        input = in[1];
        output = out[0];
        if (r != 0) {
            pid = -1;
            return false;
        }
        return true;
    }

    // One line of the child's output (without its line end); "" when none
    // comes within `seconds` or the output ends.
    std::string readline(int seconds = 10)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        for (;;) {
            // Buffered text is searched first, since one read can bring several lines: of "a\nb\n"
            // this returns "a" and keeps "b\n" for the next call.
            size_t nl = buffered.find('\n');
            if (nl != std::string::npos) {
                std::string line = buffered.substr(0, nl);
                buffered.erase(0, nl + 1);
                if (!line.empty() && line.back() == '\r')
                    line.pop_back();
                return line;
            }
            // Recomputed each round, so the limit covers the whole call and not each poll.
            int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            deadline - std::chrono::steady_clock::now())
                                            .count());
            if (left <= 0 || output == -1)
                return "";
            pollfd p{output, POLLIN, 0};
            if (::poll(&p, 1, left) <= 0)
                return "";
            char chunk[4096];
            ssize_t n = ::read(output, chunk, sizeof chunk);
            // An unfinished last line is not returned; it stays in buffered, where readall picks
            // it up.
            if (n <= 0)
                return "";
            buffered.append(chunk, static_cast<size_t>(n));
        }
    }

    // Everything the child writes until its output ends (or `seconds` pass).
    std::string readall(int seconds = 60)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        std::string all;
        // Starts with what readline had read beyond its last line.
        all.swap(buffered);
        while (output != -1) {
            int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            deadline - std::chrono::steady_clock::now())
                                            .count());
            pollfd p{output, POLLIN, 0};
            if (left <= 0 || ::poll(&p, 1, left) <= 0)
                break;
            char chunk[4096];
            ssize_t n = ::read(output, chunk, sizeof chunk);
            if (n <= 0)
                break;
            all.append(chunk, static_cast<size_t>(n));
        }
        return all;
    }

    // Reads output until a line contains `text`; true when found in time.
    bool waitfor(const std::string& text, int seconds = 10)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (std::chrono::steady_clock::now() < deadline) {
            // Waiting in slices of a second lets the loop notice a child that has ended. Lines
            // without the text are consumed and not kept for later reads.
            std::string line = readline(1);
            if (line.find(text) != std::string::npos)
                return true;
            if (line.empty() && exited())
                return false;
        }
        return false;
    }

    void write(const std::string& text)
    {
        if (input != -1 && ::write(input, text.data(), text.size()) < 0)
            closeinput();
    }

    void closeinput()
    {
        if (input != -1)
            ::close(input);
        // Marks the descriptor as closed, so repeated calls and later writes do nothing.
        input = -1;
    }

    // True once the child has ended (it is reaped then).
    bool exited()
    {
        // Also keeps -1 away from waitpid, which would take it to mean any child of this process.
        if (pid <= 0)
            return true;
        int status;
        if (waitpid(pid, &status, WNOHANG) == pid) {
            exitstatus = status;
            // Once reaped, the number may be reused by another process, so it must not be
            // signalled again.
            pid = -1;
            return true;
        }
        return false;
    }

    // Waits up to `seconds` for the child to end by itself; its wait status, or -1.
    int wait(int seconds)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (!exited()) {
            if (std::chrono::steady_clock::now() >= deadline)
                return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // This is the raw wait status, to be taken apart with WIFEXITED and WEXITSTATUS; exit code
        // 1 reads as 256.
        return exitstatus;
    }

    void stop()
    {
        // Input goes first, so a child that reads until end of file can finish by itself. SIGTERM
        // follows, and SIGKILL only if the child is still there after 5 seconds.
        closeinput();
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            if (wait(5) == -1 && pid > 0) {
                ::kill(pid, SIGKILL);
                // This wait may block, because SIGKILL cannot be caught or ignored.
                waitpid(pid, nullptr, 0);
                pid = -1;
            }
        }
        if (output != -1)
            ::close(output);
        output = -1;
    }

    pid_t pid = -1;
    // Set when exited reaps the child; -1 until then.
    int exitstatus = -1;

private:
    int input = -1;
    int output = -1;
    std::string buffered;
};
