// Starting outside programs: posix_spawn with an argv array, never a shell
// (callers that must run a command line pass "/bin/sh", "-c", line
// themselves). Every child gets the default signal dispositions and an empty
// signal mask, only the standard descriptors 0 to 2 (whatever else the
// process has open is closed in the child), and by default leads a process
// group of its own, so that cancelling it kills everything it started. Every child is reaped: either by
// `runprocess`, which waits for it, or, for children nobody waits for, by
// `reapdetached`.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

struct spawnoptions {
    // Working directory of the child; empty: ours.
    std::string directory;
    // Complete environment ("NAME=value"); null: ours.
    const std::vector<std::string>* environment = nullptr;
    // Look argv[0] up in PATH. Off for every path that comes from the
    // installation or the configuration.
    bool searchpath = false;
    // The child leads a new process group (cancel kills the group).
    bool ownprocessgroup = true;
    // The child leads a new session (detached from our terminal and group);
    // implies its own process group.
    bool newsession = false;
    // Descriptors for the child's standard streams: -1 ours, -2 /dev/null.
    // runprocess replaces stdin and stdout with its pipes where it feeds or
    // captures them.
    int stdinfd = -1;
    int stdoutfd = -1;
    int stderrfd = -1;
};

// Starts argv[0] with argv. Answers the child's pid, or -1 with errno set
// when it could not be started (also for an empty argv). The caller must
// reap the child (waitprocess, or registerdetached).
pid_t spawnprocess(const std::vector<std::string>& argv, const spawnoptions& options);

// The first executable file named `name` in the ':'-separated directories of
// `pathlist` (a name with a '/' is answered as it is); "" when none.
std::string findprogram(const std::string& name, const std::string& pathlist);

// Waits for the child: its exit status 0..255, 128 + the signal number when a
// signal ended it, -1 when it cannot be waited for.
int waitprocess(pid_t pid);

// Kills the child's process group (or the child alone when it has none) with
// SIGKILL.
void killprocess(pid_t pid, bool group);

struct runresult {
    int started = 0;   // 1 when the child was started
    int status = -1;   // as waitprocess answers
    int cancelled = 0; // 1 when the cancel flag or the time limit killed it
};

// Runs argv to its end. `input` (may be null) is written to the child's
// standard input, which is then closed; the child's standard output goes to
// `output` when given (return false from it to stop: the child is then
// killed as if cancelled), else to options.stdoutfd. While it runs, a
// non-zero `*cancel` or `timeoutms` (0: none) passed kills its process
// group. The child is always reaped before this returns.
runresult runprocess(const std::vector<std::string>& argv, const spawnoptions& options, const std::string* input,
                     const std::function<bool(const char*, size_t)>& output, const std::atomic<int>* cancel,
                     int timeoutms);

// runstream's hand-over of a child whose output another owner goes on
// reading: the output callback sets `wanted` (and answers true), and
// runstream returns with the child still running.
struct streamhandoff {
    bool wanted = false;
    pid_t pid = -1;  // then: the child, leading its process group
    int outfd = -1;  // its output pipe's read end, non-blocking
};

// The streaming form for gateways: one poll loop feeds the child's standard
// input from `input` (asked for at most `chunk` bytes whenever the pipe can
// take more; it answers the count placed, 0 at the end: the pipe is closed;
// without `input` the child reads options.stdinfd) and hands its output to
// `output` in pieces of at most `chunk` bytes as they arrive (false from it:
// the child is ended). With `mergestderr` the standard error shares the
// output pipe. A non-zero `*cancel` ends the child's process group: SIGTERM,
// then SIGKILL after `gracems`. Whatever is left of the group when the child
// has ended is killed, and the child is reaped before this returns, unless
// it was handed over through `handoff` (once its input is all written): the
// new owner then reads the pipe and ends the child (childended, reapended,
// endchild).
runresult runstream(const std::vector<std::string>& argv, const spawnoptions& options,
                    const std::function<size_t(char*, size_t)>& input,
                    const std::function<bool(const char*, size_t)>& output, const std::atomic<int>* cancel,
                    bool mergestderr, size_t chunk = 8191, int gracems = 2000, streamhandoff* handoff = nullptr);

// Readable once the child has ended (a pidfd); -1 where the kernel has none.
int childexitwatch(pid_t pid);
// True once the child has ended (it is not reaped by this).
bool childended(pid_t pid);
// A child that has ended: what is left of its process group is killed and
// the child is reaped. Its status as waitprocess answers.
int reapended(pid_t pid);
// A child that is no one's any more: SIGTERM to its process group now,
// SIGKILL after `gracems`; reapdetached reaps it once it has ended.
void endchild(pid_t pid, int gracems = 2000);

// runprocess collecting the standard output into `out`.
runresult runcapture(const std::vector<std::string>& argv, const spawnoptions& options, const std::string* input,
                     std::string& out, const std::atomic<int>* cancel = nullptr, int timeoutms = 0);

// Starts a child nobody waits for (a new session, standard streams on
// /dev/null unless the options say otherwise) and registers it for
// reapdetached. Answers its pid or -1.
pid_t spawndetached(const std::vector<std::string>& argv, spawnoptions options);

// Reaps the registered children that have ended (and kills the groups of
// those endchild gave, once their grace has passed); answers how many are
// left.
int reapdetached();
