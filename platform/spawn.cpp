/*
 * Starts child programs with posix_spawn and follows them until they are reaped. runprocess,
 * runstream and spawndetached set up the streams and leave the start itself to spawnprocess. The
 * two run functions turn a poll loop that feeds input, passes output on and watches for a cancel
 * and the child's end. Children nobody waits for sit in two lists under one mutex, and
 * reapdetached must be called repeatedly for them to be reaped. Group signals go to -pid, so they
 * need a child that leads its own group.
 */
#include "platform/spawn.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

// Guards both lists below, detached and endings.
std::mutex detachedguard;
std::vector<pid_t> detached;
// Children endchild gave: killed outright once their grace has passed.
struct ending {
    pid_t pid;
    std::chrono::steady_clock::time_point killat;
    // Set once SIGKILL was sent, so later passes do not send it again while the child is still
    // ending.
    bool killed;
};
std::vector<ending> endings;

// Closes a descriptor once.
void closefd(int& fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

// Readable once the child has ended, so a wait for its end needs no
// polling; -1 where the kernel has none (the waits then poll).
int exitwatch(pid_t pid)
{
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

bool hasended(pid_t pid)
{
    // Seen ended but not yet reaped, so the group id cannot be reused
    // while what is left of the group is killed.
    siginfo_t info{};
    // With WNOHANG, waitid also answers 0 when the child still runs; si_pid then stays 0, which is
    // why it is compared. ECHILD counts as ended, so that a loop waiting for a child already
    // reaped elsewhere does finish.
    int w = waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    return (w == 0 && info.si_pid == pid) || (w < 0 && errno == ECHILD);
}

// Folds a wait status into one number: exit code 3 gives 3, and a child killed by SIGKILL (9)
// gives 128 + 9 = 137.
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
    // -2 is opened in the child itself. -1 matches neither test and adds no action, so the child
    // inherits our stream.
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
    // These pointers lead into the caller's strings, which must stay unchanged until the spawn
    // call has returned. The closing null ends the array for exec.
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
    // A session leader already leads its own group and may not change it, so the group flag is set
    // only without a new session.
    if (options.newsession)
        flags |= POSIX_SPAWN_SETSID;
    else if (options.ownprocessgroup) {
        flags |= POSIX_SPAWN_SETPGROUP;
        // Group 0 means that the child's own pid becomes the group id, which is what makes
        // kill(-pid) reach the group.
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

    // Holds the first failure and skips the steps after it. The child carries the actions out in
    // the order added, so a relative program path is looked up from the new directory.
    int rc = 0;
    if (!options.directory.empty())
        rc = posix_spawn_file_actions_addchdir_np(&actions, options.directory.c_str());
    if (rc == 0)
        rc = placestream(&actions, options.stdinfd, 0, O_RDONLY);
    if (rc == 0)
        rc = placestream(&actions, options.stdoutfd, 1, O_WRONLY);
    // Comes after stdout on purpose: a stderrfd of 1 then means the child's new stdout, not ours.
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
    // The posix_spawn functions return the error number instead of setting errno. It is copied
    // after the two destroy calls, so they cannot overwrite it.
    if (rc != 0) {
        errno = rc;
        return -1;
    }
    return pid;
}

std::string findprogram(const std::string& name, const std::string& pathlist)
{
    if (name.empty() || name.find('/') != std::string::npos)
        return name;
    size_t at = 0;
    // Empty entries are skipped and do not stand for the current directory. For "/bin::/usr/bin"
    // (14 characters) the entries start at 0, 5 and 6; the one at 5 is empty, and 15 ends the
    // loop.
    while (at <= pathlist.size()) {
        size_t end = pathlist.find(':', at);
        if (end == std::string::npos)
            end = pathlist.size();
        if (end > at) {
            std::string candidate = pathlist.substr(at, end - at) + "/" + name;
            if (::access(candidate.c_str(), X_OK) == 0)
                return candidate;
        }
        at = end + 1;
    }
    return "";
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
    // 0 or a negative number would address a whole group, or every process we may signal, instead
    // of one child.
    if (pid <= 0)
        return;
    // When the group cannot be signalled, the child alone still is.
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
    // A copy, because the pipe ends replace the caller's stream descriptors.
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
    // The child has its own copies now. Were our write end of the output pipe kept open, reading
    // would never come to an end of file.
    closefd(inpipe[0]);
    closefd(outpipe[1]);
    if (pid < 0) {
        closefd(inpipe[1]);
        closefd(outpipe[0]);
        return result;
    }
    result.started = 1;
    bool group = o.ownprocessgroup || o.newsession;

    // Both pipe ends must not block: a child stuck on a full output pipe stops reading its input,
    // and a blocking write here would then wait for it forever.
    if (inpipe[1] >= 0)
        fcntl(inpipe[1], F_SETFL, fcntl(inpipe[1], F_GETFL) | O_NONBLOCK);
    if (outpipe[0] >= 0)
        fcntl(outpipe[0], F_SETFL, fcntl(outpipe[0], F_GETFL) | O_NONBLOCK);
    // With empty input there is nothing to write, so the pipe is closed at once and the child sees
    // the end of its input.
    size_t written = 0;
    if (input && input->empty())
        closefd(inpipe[1]);

    auto start = std::chrono::steady_clock::now();
    bool killed = false;
    bool exited = false;
    int status = -1;
    char buffer[16384];

    // Reads until the pipe is empty for now (EAGAIN) or at its end. Once the child was killed, its
    // output is still read but no longer passed on.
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

    int ended = exitwatch(pid);
    while (!exited) {
        pollfd fds[3];
        int count = 0;
        if (inpipe[1] >= 0)
            fds[count++] = {inpipe[1], POLLOUT, 0};
        if (outpipe[0] >= 0)
            fds[count++] = {outpipe[0], POLLIN, 0};
        if (ended >= 0)
            fds[count++] = {ended, POLLIN, 0};
        // The time limit on poll bounds how late a cancel or a passed timeout is noticed, since
        // neither of them wakes it.
        if (count)
            ::poll(fds, count, 100);
        else
            ::poll(nullptr, 0, 50);

        if (inpipe[1] >= 0) {
            // Tried without looking at the poll result: a full pipe just gives EAGAIN. If the
            // child closed its input, the write fails with EPIPE, provided that SIGPIPE is ignored
            // in this process.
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
        // Reaps without blocking. An error other than EINTR also ends the loop, and the status
        // then stays -1.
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
    closefd(ended);
    closefd(inpipe[1]);
    closefd(outpipe[0]);
    result.status = status;
    // Also 1 when the output callback answered false.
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
            // Output gathered before a cancel or timeout stays in out.
            out.append(data, n);
            return true;
        },
        cancel, timeoutms);
}

pid_t spawndetached(const std::vector<std::string>& argv, spawnoptions options)
{
    options.newsession = true;
    // Only streams left at "ours" are redirected; descriptors the caller chose are kept.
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
    auto now = std::chrono::steady_clock::now();
    for (size_t i = 0; i < endings.size();) {
        ending& e = endings[i];
        if (hasended(e.pid)) {
            reapended(e.pid);
            // The last entry moves into this slot and i stays put, so the moved one is looked at
            // next. With three entries and i = 0, entry 2 lands in slot 0.
            e = endings.back();
            endings.pop_back();
            continue;
        }
        // SIGKILL does not remove the entry; a later pass finds the child ended and reaps it.
        if (!e.killed && now >= e.killat) {
            ::kill(-e.pid, SIGKILL);
            e.killed = true;
        }
        ++i;
    }
    for (size_t i = 0; i < detached.size();) {
        int status = 0;
        pid_t r = waitpid(detached[i], &status, WNOHANG);
        // ECHILD means it was already reaped elsewhere, so the entry is dropped too.
        if (r == detached[i] || (r < 0 && errno == ECHILD)) {
            detached[i] = detached.back();
            detached.pop_back();
        } else {
            ++i;
        }
    }
    return static_cast<int>(detached.size() + endings.size());
}

int childexitwatch(pid_t pid)
{
    return exitwatch(pid);
}

bool childended(pid_t pid)
{
    return hasended(pid);
}

// The kill must come before the reaping, which frees the pid for reuse. It also hits a child still
// running, so callers check childended first.
int reapended(pid_t pid)
{
    ::kill(-pid, SIGKILL);
    return waitprocess(pid);
}

void endchild(pid_t pid, int gracems)
{
    if (pid <= 0)
        return;
    ::kill(-pid, SIGTERM);
    std::lock_guard<std::mutex> hold(detachedguard);
    // No timer runs here: SIGKILL waits for the first reapdetached call after the grace. With 2000
    // ms and calls at 1900 and 2500, it goes out at 2500.
    endings.push_back({pid, std::chrono::steady_clock::now() + std::chrono::milliseconds(gracems), false});
}

runresult runstream(const std::vector<std::string>& argv, const spawnoptions& options,
                    const std::function<size_t(char*, size_t)>& input,
                    const std::function<bool(const char*, size_t)>& output, const std::atomic<int>* cancel,
                    bool mergestderr, size_t chunk, int gracems, streamhandoff* handoff)
{
    runresult result;
    int inpipe[2] = {-1, -1};
    int outpipe[2] = {-1, -1};
    if (input && pipe2(inpipe, O_CLOEXEC) != 0)
        return result;
    if (pipe2(outpipe, O_CLOEXEC) != 0) {
        closefd(inpipe[0]);
        closefd(inpipe[1]);
        return result;
    }
    spawnoptions o = options;
    if (input)
        o.stdinfd = inpipe[0];
    o.stdoutfd = outpipe[1];
    if (mergestderr)
        o.stderrfd = outpipe[1];
    // The group is what a cancel kills: the child always leads one.
    if (!o.newsession)
        o.ownprocessgroup = true;
    pid_t pid = spawnprocess(argv, o);
    closefd(inpipe[0]);
    closefd(outpipe[1]);
    if (pid < 0) {
        // The closes may change errno, and the caller needs the reason the start failed.
        int saved = errno;
        closefd(inpipe[1]);
        closefd(outpipe[0]);
        errno = saved;
        return result;
    }
    result.started = 1;
    if (inpipe[1] >= 0)
        fcntl(inpipe[1], F_SETFL, fcntl(inpipe[1], F_GETFL) | O_NONBLOCK);
    fcntl(outpipe[0], F_SETFL, fcntl(outpipe[0], F_GETFL) | O_NONBLOCK);

    std::vector<char> inbuf(chunk), outbuf(chunk);
    // pending is the count of bytes in inbuf still to be written, pendingat where they begin.
    size_t pending = 0, pendingat = 0;
    bool stopped = false; // the output callback or a cancel asked to end it
    // Once the output callback asked for it and the input is all written,
    // the child and its output go to the caller.
    auto handing = [&]() { return handoff && handoff->wanted && !stopped && inpipe[1] < 0 && outpipe[0] >= 0; };
    bool exited = false;
    std::chrono::steady_clock::time_point termat;
    bool termsent = false, killsent = false;

    // Only the first call counts, so repeated cancels do not push back the moment of SIGKILL.
    auto terminate = [&]() {
        if (!termsent) {
            ::kill(-pid, SIGTERM);
            termsent = true;
            termat = std::chrono::steady_clock::now();
        }
    };
    // At most `rounds` pieces, so input keeps moving too; 1 when it stopped
    // on a piece (more may wait).
    auto readout = [&](int rounds) {
        for (int i = 0; i < rounds && outpipe[0] >= 0; i++) {
            // Checked before each read, so that output after the piece on which the callback set
            // wanted stays in the pipe for the new owner.
            if (handing())
                return 1;
            ssize_t n = ::read(outpipe[0], outbuf.data(), chunk);
            if (n > 0) {
                if (!stopped && !output(outbuf.data(), static_cast<size_t>(n))) {
                    stopped = true;
                    terminate();
                }
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            // EAGAIN keeps the pipe open for a later round; an end of file or another error closes
            // it.
            if (n == 0 || errno != EAGAIN)
                closefd(outpipe[0]);
            return 0;
        }
        return 1;
    };

    // The exit watch is opened once the output has ended (while it runs, its
    // output's end comes first): a gateway holds no more than it needs.
    int ended = -1;
    // Leaves outfd open and the child unreaped, both now the new owner's. The result says started,
    // with status still -1.
    auto handover = [&]() {
        closefd(ended);
        handoff->pid = pid;
        handoff->outfd = outpipe[0];
        return result;
    };
    while (!exited) {
        if (outpipe[0] < 0 && ended < 0)
            ended = exitwatch(pid);
        pollfd fds[3];
        int count = 0;
        if (inpipe[1] >= 0)
            fds[count++] = {inpipe[1], POLLOUT, 0};
        if (outpipe[0] >= 0)
            fds[count++] = {outpipe[0], POLLIN, 0};
        if (ended >= 0)
            fds[count++] = {ended, POLLIN, 0};
        ::poll(count ? fds : nullptr, static_cast<nfds_t>(count), count ? 100 : 50);

        if (inpipe[1] >= 0 && (stopped || termsent)) {
            closefd(inpipe[1]);
        } else if (inpipe[1] >= 0) {
            // New input is asked for only when the last piece is fully written and the pipe can
            // take more, so nothing is taken from the source too early.
            if (pending == 0) {
                pollfd w = {inpipe[1], POLLOUT, 0};
                if (::poll(&w, 1, 0) > 0) {
                    if (w.revents & (POLLERR | POLLHUP)) {
                        closefd(inpipe[1]);
                    } else {
                        pending = input(inbuf.data(), chunk);
                        pendingat = 0;
                        // Input that ends with a cancel is cut short: the
                        // child is ended below before it can see an end.
                        if (pending == 0 && !(cancel && cancel->load() != 0))
                            closefd(inpipe[1]);
                    }
                }
            }
            if (pending > 0 && inpipe[1] >= 0) {
                // A write may take part of a piece: if 4096 of 8191 bytes go, pendingat becomes
                // 4096 and pending 4095, and the next round goes on from there.
                ssize_t n = ::write(inpipe[1], inbuf.data() + pendingat, pending);
                if (n > 0) {
                    pendingat += static_cast<size_t>(n);
                    pending -= static_cast<size_t>(n);
                } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
                    // The child closed its input: the rest of the body is not wanted.
                    pending = 0;
                    closefd(inpipe[1]);
                }
            }
        }
        // With the default chunk this is at most 8 * 8191 = 65528 bytes before input and cancel
        // get their turn.
        readout(8);
        if (handing())
            return handover();

        if (cancel && cancel->load() != 0) {
            stopped = true;
            terminate();
        }
        // Measured from the first SIGTERM, whether a cancel or the output callback caused it.
        if (termsent && !killsent &&
            std::chrono::steady_clock::now() - termat > std::chrono::milliseconds(gracems)) {
            ::kill(-pid, SIGKILL);
            killsent = true;
        }
        exited = hasended(pid);
    }
    // What is left of the group goes; what the child wrote before it ended
    // is still read (a descendant that keeps the pipe open elsewhere is not
    // waited for).
    ::kill(-pid, SIGKILL);
    // Ends when the pipe is empty or closed, and after 64 * 8 = 512 pieces at the latest, so a
    // descendant outside the group that keeps writing cannot hold this up.
    for (int i = 0; i < 64 && readout(8) && outpipe[0] >= 0 && !handing(); i++) {
    }
    // The child may have ended by now; it is not reaped yet, so its pid is still valid for the new
    // owner.
    if (handing())
        return handover();
    closefd(ended);
    closefd(inpipe[1]);
    closefd(outpipe[0]);
    // Reaped last, because the group kill above needs the pid to be still taken.
    result.status = waitprocess(pid);
    result.cancelled = termsent ? 1 : 0;
    return result;
}
