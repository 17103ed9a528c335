#include "platform/spawn.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

std::mutex detachedguard;
std::vector<pid_t> detached;

// Closes a descriptor once.
void closefd(int& fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

int decodestatus(int status)
{
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return -1;
}

// Puts one of the child's standard streams in place.
int placestream(posix_spawn_file_actions_t* actions, int fd, int target, int flags)
{
    if (fd == -2)
        return posix_spawn_file_actions_addopen(actions, target, "/dev/null", flags, 0);
    // The standard descriptors are never close-on-exec, so one passed as
    // itself stays as it is.
    if (fd >= 0 && fd != target)
        return posix_spawn_file_actions_adddup2(actions, fd, target);
    return 0;
}

} // namespace

pid_t spawnprocess(const std::vector<std::string>& argv, const spawnoptions& options)
{
    if (argv.empty() || argv[0].empty()) {
        errno = EINVAL;
        return -1;
    }
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> envs;
    char** envp = environ;
    if (options.environment) {
        for (const std::string& e : *options.environment)
            envs.push_back(const_cast<char*>(e.c_str()));
        envs.push_back(nullptr);
        envp = envs.data();
    }

    posix_spawnattr_t attr;
    posix_spawn_file_actions_t actions;
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);

    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (options.newsession)
        flags |= POSIX_SPAWN_SETSID;
    else if (options.ownprocessgroup) {
        flags |= POSIX_SPAWN_SETPGROUP;
        posix_spawnattr_setpgroup(&attr, 0);
    }
    posix_spawnattr_setflags(&attr, flags);
    sigset_t none, defaults;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    // Dispositions we change in this process (SIGPIPE ignored, the tray's
    // signals) go back to their defaults in the child.
    sigemptyset(&defaults);
    for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGCHLD, SIGUSR1, SIGUSR2})
        sigaddset(&defaults, s);
    posix_spawnattr_setsigdefault(&attr, &defaults);

    int rc = 0;
    if (!options.directory.empty())
        rc = posix_spawn_file_actions_addchdir_np(&actions, options.directory.c_str());
    if (rc == 0)
        rc = placestream(&actions, options.stdinfd, 0, O_RDONLY);
    if (rc == 0)
        rc = placestream(&actions, options.stdoutfd, 1, O_WRONLY);
    if (rc == 0)
        rc = placestream(&actions, options.stderrfd, 2, O_WRONLY);
    // Descriptors opened without close-on-exec anywhere in the process
    // (sockets, the accounts file, logs) must not reach the child.
    if (rc == 0)
        rc = posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    pid_t pid = -1;
    if (rc == 0) {
        rc = options.searchpath ? posix_spawnp(&pid, args[0], &actions, &attr, args.data(), envp)
                                : posix_spawn(&pid, args[0], &actions, &attr, args.data(), envp);
    }
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        errno = rc;
        return -1;
    }
    return pid;
}

int waitprocess(pid_t pid)
{
    int status = 0;
    for (;;) {
        pid_t r = waitpid(pid, &status, 0);
        if (r == pid)
            return decodestatus(status);
        if (r < 0 && errno == EINTR)
            continue;
        return -1;
    }
}

void killprocess(pid_t pid, bool group)
{
    if (pid <= 0)
        return;
    if (!group || ::kill(-pid, SIGKILL) != 0)
        ::kill(pid, SIGKILL);
}

runresult runprocess(const std::vector<std::string>& argv, const spawnoptions& options, const std::string* input,
                     const std::function<bool(const char*, size_t)>& output, const std::atomic<int>* cancel,
                     int timeoutms)
{
    runresult result;
    int inpipe[2] = {-1, -1};
    int outpipe[2] = {-1, -1};
    spawnoptions o = options;
    if (input) {
        if (pipe2(inpipe, O_CLOEXEC) != 0)
            return result;
        o.stdinfd = inpipe[0];
    }
    if (output) {
        if (pipe2(outpipe, O_CLOEXEC) != 0) {
            closefd(inpipe[0]);
            closefd(inpipe[1]);
            return result;
        }
        o.stdoutfd = outpipe[1];
    }
    pid_t pid = spawnprocess(argv, o);
    closefd(inpipe[0]);
    closefd(outpipe[1]);
    if (pid < 0) {
        closefd(inpipe[1]);
        closefd(outpipe[0]);
        return result;
    }
    result.started = 1;
    bool group = o.ownprocessgroup || o.newsession;

    if (inpipe[1] >= 0)
        fcntl(inpipe[1], F_SETFL, fcntl(inpipe[1], F_GETFL) | O_NONBLOCK);
    if (outpipe[0] >= 0)
        fcntl(outpipe[0], F_SETFL, fcntl(outpipe[0], F_GETFL) | O_NONBLOCK);
    size_t written = 0;
    if (input && input->empty())
        closefd(inpipe[1]);

    auto start = std::chrono::steady_clock::now();
    bool killed = false;
    bool exited = false;
    int status = -1;
    char buffer[16384];

    auto drain = [&]() {
        while (outpipe[0] >= 0) {
            ssize_t n = ::read(outpipe[0], buffer, sizeof buffer);
            if (n > 0) {
                if (!killed && !output(buffer, static_cast<size_t>(n))) {
                    killprocess(pid, group);
                    killed = true;
                }
                continue;
            }
            if (n == 0 || (errno != EINTR && errno != EAGAIN))
                closefd(outpipe[0]);
            if (n < 0 && errno == EINTR)
                continue;
            break;
        }
    };

    while (!exited) {
        pollfd fds[2];
        int count = 0;
        if (inpipe[1] >= 0)
            fds[count++] = {inpipe[1], POLLOUT, 0};
        if (outpipe[0] >= 0)
            fds[count++] = {outpipe[0], POLLIN, 0};
        if (count)
            ::poll(fds, count, 100);
        else
            ::poll(nullptr, 0, 50);

        if (inpipe[1] >= 0) {
            ssize_t n = ::write(inpipe[1], input->data() + written, input->size() - written);
            if (n > 0)
                written += static_cast<size_t>(n);
            if ((n < 0 && errno != EAGAIN && errno != EINTR) || written >= input->size())
                closefd(inpipe[1]);
        }
        drain();

        if (!killed) {
            bool stop = cancel && cancel->load() != 0;
            if (timeoutms > 0 && std::chrono::steady_clock::now() - start > std::chrono::milliseconds(timeoutms))
                stop = true;
            if (stop) {
                killprocess(pid, group);
                killed = true;
            }
        }
        int st = 0;
        pid_t r = waitpid(pid, &st, WNOHANG);
        if (r == pid) {
            exited = true;
            status = decodestatus(st);
        } else if (r < 0 && errno != EINTR) {
            exited = true;
        }
    }
    // What the child wrote before it ended; a descendant that keeps the pipe
    // open is not waited for.
    drain();
    closefd(inpipe[1]);
    closefd(outpipe[0]);
    result.status = status;
    result.cancelled = killed ? 1 : 0;
    return result;
}

runresult runcapture(const std::vector<std::string>& argv, const spawnoptions& options, const std::string* input,
                     std::string& out, const std::atomic<int>* cancel, int timeoutms)
{
    out.clear();
    return runprocess(
        argv, options, input,
        [&out](const char* data, size_t n) {
            out.append(data, n);
            return true;
        },
        cancel, timeoutms);
}

pid_t spawndetached(const std::vector<std::string>& argv, spawnoptions options)
{
    options.newsession = true;
    if (options.stdinfd == -1)
        options.stdinfd = -2;
    if (options.stdoutfd == -1)
        options.stdoutfd = -2;
    if (options.stderrfd == -1)
        options.stderrfd = -2;
    pid_t pid = spawnprocess(argv, options);
    if (pid > 0) {
        std::lock_guard<std::mutex> hold(detachedguard);
        detached.push_back(pid);
    }
    return pid;
}

int reapdetached()
{
    std::lock_guard<std::mutex> hold(detachedguard);
    for (size_t i = 0; i < detached.size();) {
        int status = 0;
        pid_t r = waitpid(detached[i], &status, WNOHANG);
        if (r == detached[i] || (r < 0 && errno == ECHILD)) {
            detached[i] = detached.back();
            detached.pop_back();
        } else {
            ++i;
        }
    }
    return static_cast<int>(detached.size());
}
