// Syncs started together: every one is awaited, a failed one is reported
// with its errno without hiding the others, and an object is used again.
#include "platform/syncahead.h"

#include <cerrno>
#include <cstddef>
#include <chrono>
#include <fcntl.h>
#include <future>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <string>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "testsupport/processes.h"
#include "testsupport/scratchdir.h"

namespace {

std::vector<int> openfiles(const std::string& dir, const std::string& prefix, int n)
{
    std::vector<int> fds;
    for (int i = 0; i < n; i++) {
        int fd = ::open((dir + "/" + prefix + std::to_string(i)).c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(::write(fd, "data", 4), 4);
        fds.push_back(fd);
    }
    return fds;
}

void closeall(const std::vector<int>& fds)
{
    for (int fd : fds)
        ::close(fd);
}

TEST(SyncAhead, EverySyncIsAwaitedAcrossBatchesAndThreads)
{
    testsupport::scratchdir dir;
    std::vector<std::thread> threads;
    std::vector<int> answers(8, -1);
    for (int t = 0; t < 8; t++)
        threads.emplace_back([&, t] {
            // Six files: more than the four one batch plans for.
            std::vector<int> fds = openfiles(dir.path, "t" + std::to_string(t) + "-", 6);
            syncahead files;
            int good = 0;
            for (int round = 0; round < 20; round++) {
                for (size_t i = 0; i < fds.size(); i++)
                    files.start(fds[i], i % 2 == 1);
                good += files.wait() ? 1 : 0;
            }
            answers[t] = good;
            closeall(fds);
        });
    for (auto& t : threads)
        t.join();
    for (int good : answers)
        EXPECT_EQ(good, 20);
}

// Two objects with syncs in flight on one thread: the first one's wait
// reaps the second one's completions too, and the second must still answer
// (it used to wait for completions already thrown away). Each order, and a
// failure in the other object stays with it.
TEST(SyncAhead, TwoObjectsInFlightOnOneThreadEachAnswer)
{
    testsupport::scratchdir dir;
    std::promise<int> done;
    std::future<int> answer = done.get_future();
    std::thread worker([&] {
        std::vector<int> fds = openfiles(dir.path, "two", 4);
        int pipefds[2];
        if (::pipe(pipefds) != 0) {
            done.set_value(-1);
            return;
        }
        int good = 0;
        for (int round = 0; round < 10; round++) {
            syncahead first, second;
            // Second's syncs go in first, so they tend to end before the
            // first object's, inside its wait.
            second.start(fds[2]);
            second.start(fds[3]);
            if (round % 2 == 1)
                second.start(pipefds[0]); // fails: only second says so
            first.start(fds[0]);
            first.start(fds[1], true);
            bool a, b;
            if (round % 3 == 0) {
                b = second.wait();
                a = first.wait();
            } else {
                a = first.wait();
                b = second.wait();
            }
            good += (a && b == (round % 2 == 0)) ? 1 : 0;
        }
        ::close(pipefds[0]);
        ::close(pipefds[1]);
        closeall(fds);
        done.set_value(good);
    });
    bool ended = answer.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    if (!ended) {
        worker.detach(); // stuck in a wait for ever: the fault itself
        FAIL() << "a wait never answered";
    }
    worker.join();
    EXPECT_EQ(answer.get(), 10);
}

// A batch with a descriptor that cannot be synced: false with its errno,
// then the object serves a good batch. True when all held.
bool failsthenserves(const std::string& dir)
{
    std::vector<int> fds = openfiles(dir, "f", 2);
    int pipefds[2];
    if (::pipe(pipefds) != 0)
        return false;
    syncahead files;
    files.start(fds[0]);
    files.start(pipefds[0]); // nothing to sync a pipe to
    files.start(fds[1], true);
    errno = 0;
    bool ok = !files.wait() && errno == EINVAL;
    files.start(fds[0]);
    files.start(fds[1]);
    ok = ok && files.wait();
    ok = ok && files.wait(); // nothing started: nothing failed
    ::close(pipefds[0]);
    ::close(pipefds[1]);
    closeall(fds);
    return ok;
}

TEST(SyncAhead, AFailedSyncIsReportedAndTheObjectServesAgain)
{
    testsupport::scratchdir dir;
    EXPECT_TRUE(failsthenserves(dir.path));
}

// Where io_uring is refused (a container's system-call filter), the same
// answers come from plain syncs.
TEST(SyncAhead, WithoutIoUringTheSameAnswers)
{
    testsupport::scratchdir dir;
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        sock_filter filter[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_io_uring_setup, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        };
        sock_fprog program = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
        if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
            _exit(2);
        // The filter holds: no ring can be made.
        if (syscall(__NR_io_uring_setup, 8, nullptr) != -1 || errno != EPERM)
            _exit(3);
        _exit(failsthenserves(dir.path) ? 0 : 1);
    }
    EXPECT_TRUE(testsupport::exitedcleanly(child));
}

} // namespace
