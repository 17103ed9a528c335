/*
 * Starts real programs and checks what comes back: captured output, exit status, cancellation,
 * inherited descriptors and reaping. Captured runs collect output until the child ends, while
 * streamed runs pass each piece to a callback that can stop the child or ask for it to be handed
 * over. After a handover the test itself owns the pid and the pipe, and has to drain, close and
 * reap them. Detached children are instead collected by polling, which the helper below does
 * within a time limit.
 */
#include "platform/spawn.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Reaps the registered children, waiting up to ten seconds for them to end:
// how many are left.
int reapall()
{
    int left = reapdetached();
    for (int i = 0; i < 500 && left; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        left = reapdetached();
    }
    return left;
}

} // namespace

TEST(Spawn, FeedsInputAndCapturesOutputWithoutShell)
{
    // The input is larger than a usual pipe buffer, and cat writes while it reads. Sending all of
    // it before reading any output would leave both sides waiting for each other.
    std::string in(200000, 'x');
    in += "end";
    std::string out;
    runresult r = runcapture({"/bin/cat"}, spawnoptions{}, &in, out);
    EXPECT_EQ(r.started, 1);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(out, in);

    // Arguments reach the program as they are: no shell sees them.
    r = runcapture({"/bin/echo", "$HOME; `id` *"}, spawnoptions{}, nullptr, out);
    EXPECT_EQ(out, "$HOME; `id` *\n");
}

TEST(Spawn, ExitStatusSignalsAndFailures)
{
    std::string out;
    EXPECT_EQ(runcapture({"/bin/sh", "-c", "exit 7"}, spawnoptions{}, nullptr, out).status, 7);
    // The shell kills itself with SIGTERM; a death by signal is reported as 128 plus its number,
    // here 128 + 15 = 143.
    EXPECT_EQ(runcapture({"/bin/sh", "-c", "kill -TERM $$"}, spawnoptions{}, nullptr, out).status, 128 + SIGTERM);
    runresult r = runcapture({"/nonexistent/program"}, spawnoptions{}, nullptr, out);
    // A program that cannot be started shows in started, so it is not mistaken for one that ran
    // and failed.
    EXPECT_EQ(r.started, 0);
    // Without searchpath a bare name is not looked up in PATH.
    r = runcapture({"true"}, spawnoptions{}, nullptr, out);
    EXPECT_EQ(r.started, 0);
    spawnoptions search;
    search.searchpath = true;
    EXPECT_EQ(runcapture({"true"}, search, nullptr, out).status, 0);
    // An empty argument list names no program and counts as not started.
    EXPECT_EQ(runcapture({}, spawnoptions{}, nullptr, out).started, 0);
}

TEST(Spawn, DirectoryAndEnvironment)
{
    spawnoptions o;
    o.directory = "/";
    // The list replaces the whole environment instead of adding to it: HOME is unset in the child,
    // so the shell prints "none".
    std::vector<std::string> env = {"ONLY=this"};
    o.environment = &env;
    std::string out;
    runcapture({"/bin/sh", "-c", "pwd; echo $ONLY; echo ${HOME:-none}"}, o, nullptr, out);
    EXPECT_EQ(out, "/\nthis\nnone\n");
}

TEST(Spawn, CancelKillsTheWholeGroup)
{
    // The child starts a grandchild that would keep running; cancel ends both.
    char marker[] = "/tmp/wdspawnXXXXXX";
    // The file starts empty, and only the grandchild would write to it.
    int fd = mkstemp(marker);
    ASSERT_GE(fd, 0);
    close(fd);
    std::atomic<int> cancel{0};
    std::thread t([&] {
        // 300 ms falls before the grandchild's write at one second, so a cancel that reaches it
        // leaves the file empty.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        cancel = 1;
    });
    std::string out;
    auto start = std::chrono::steady_clock::now();
    runresult r = runcapture({"/bin/sh", "-c", std::string("(sleep 1; echo late > ") + marker + ") & sleep 30"},
                             spawnoptions{}, nullptr, out, &cancel);
    t.join();
    // Far less than the 30 seconds of the sleep, so the run ended through the cancel.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(r.cancelled, 1);
    EXPECT_EQ(r.status, 128 + SIGKILL);
    // Waits past the moment the grandchild would have written; checking at once would prove
    // nothing.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    std::string content;
    runcapture({"/bin/cat", marker}, spawnoptions{}, nullptr, content);
    EXPECT_EQ(content, "");
    unlink(marker);

    // Without a cancel flag the limit of 200 ms ends the child, and this too is reported as
    // cancelled.
    r = runcapture({"/bin/sleep", "30"}, spawnoptions{}, nullptr, out, nullptr, 200);
    EXPECT_EQ(r.cancelled, 1);
}

TEST(Spawn, OutputCallbackCanStopTheChild)
{
    size_t seen = 0;
    runresult r = runprocess({"/bin/sh", "-c", "while :; do echo data; done"}, spawnoptions{}, nullptr,
                             [&](const char*, size_t n) {
                                 seen += n;
                                 // Returning false stops the child, whose loop has no end of its
                                 // own.
                                 return seen < 100000;
                             },
                             nullptr, 0);
    EXPECT_EQ(r.cancelled, 1);
    EXPECT_GE(seen, 100000u);
}

TEST(Spawn, DetachedChildrenAreReaped)
{
    pid_t pid = spawndetached({"/bin/true"}, spawnoptions{});
    ASSERT_GT(pid, 0);
    // Has to come before the kill check, because a zombie still counts as an existing process for
    // signal 0.
    EXPECT_EQ(reapall(), 0);
    // Reaped: no zombie of it remains.
    EXPECT_NE(kill(pid, 0), 0);
}

TEST(Spawn, ChildGetsOnlyTheStandardDescriptors)
{
    // A descriptor opened without close-on-exec is still not inherited.
    int plain = open("/dev/null", O_RDONLY);
    ASSERT_GE(plain, 0);
    // F_DUPFD picks the lowest free number from 57 up and leaves close-on-exec off. The script
    // asks for 57 by name, hence the exact check below.
    int leaked = fcntl(plain, F_DUPFD, 57);
    close(plain);
    ASSERT_EQ(leaked, 57);
    std::string out;
    runcapture({"/bin/sh", "-c", "test -e /proc/self/fd/57 && echo inherited; echo done"}, spawnoptions{}, nullptr,
               out);
    close(leaked);
    EXPECT_EQ(out, "done\n");
}

TEST(Spawn, HandedOverChildKeepsWritingToItsNewOwner)
{
    // Its input comes from a file given as it is; after the first piece of
    // output the child and its pipe are the caller's, and nothing is lost.
    char input[] = "/tmp/wdspawnXXXXXX";
    int in = mkstemp(input);
    ASSERT_GE(in, 0);
    // The file stays usable through the open descriptor, and nothing is left to clean up.
    unlink(input);
    ASSERT_EQ(write(in, "12345", 5), 5);
    // The child shares this file offset; without the rewind it would start at the end and wc would
    // count 0 bytes instead of 5.
    lseek(in, 0, SEEK_SET);
    spawnoptions o;
    o.stdinfd = in;
    streamhandoff handing;
    std::string out;
    runresult r = runstream({"/bin/sh", "-c", "wc -c; head -c 300000 /dev/zero | tr '\\0' x; exit 3"}, o, nullptr,
                            [&](const char* data, size_t n) {
                                // The first piece may already hold more than the count, so all of
                                // it is kept and the rest is appended after the handover.
                                out.append(data, n);
                                handing.wanted = true;
                                return true;
                            },
                            nullptr, false, 8191, 2000, &handing);
    close(in);
    EXPECT_EQ(r.started, 1);
    ASSERT_GT(handing.pid, 0);
    ASSERT_GE(handing.outfd, 0);
    // The count covers the five bytes of the file, which shows that the given descriptor was the
    // child's input.
    EXPECT_EQ(out.substr(0, 2), "5\n");
    int flags = fcntl(handing.outfd, F_GETFL);
    // Makes reads wait for data; on a non-blocking pipe a momentarily empty one would return -1
    // and end the loop too early.
    fcntl(handing.outfd, F_SETFL, flags & ~O_NONBLOCK);
    char piece[65536];
    ssize_t n;
    while ((n = read(handing.outfd, piece, sizeof piece)) > 0)
        out.append(piece, static_cast<size_t>(n));
    close(handing.outfd);
    // Every byte is accounted for across the handover, with none lost or repeated.
    EXPECT_EQ(out, "5\n" + std::string(300000, 'x'));
    // The end of the output can be seen shortly before the child has exited, so its end is polled
    // for before the status 3 is collected.
    for (int i = 0; i < 500 && !childended(handing.pid); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(reapended(handing.pid), 3);
}

TEST(Spawn, AnEndedChildIsKilledAfterItsGraceAndReaped)
{
    // It ignores SIGTERM: the grace runs out, SIGKILL ends it.
    std::atomic<int> never{0};
    streamhandoff handing;
    // "up" is printed after the trap is set, so by the handover SIGTERM is already ignored. The
    // sleeps inherit that.
    runresult r = runstream({"/bin/sh", "-c", "trap '' TERM; echo up; while :; do sleep 1; done"}, spawnoptions{},
                            nullptr,
                            [&](const char*, size_t) {
                                handing.wanted = true;
                                return true;
                            },
                            &never, false, 8191, 2000, &handing);
    ASSERT_EQ(r.started, 1);
    ASSERT_GT(handing.pid, 0);
    close(handing.outfd);
    // Allows 100 ms after the polite signal; reapall then waits until no child is left to collect.
    endchild(handing.pid, 100);
    EXPECT_EQ(reapall(), 0);
    EXPECT_NE(kill(handing.pid, 0), 0);
}
