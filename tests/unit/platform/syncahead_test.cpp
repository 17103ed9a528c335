// Syncs started together: every one is awaited, a failed one is reported
// with its errno without hiding the others, and an object is used again.
#include "platform/syncahead.h"

#include <cerrno>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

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

TEST(SyncAhead, AFailedSyncIsReportedAndTheObjectServesAgain)
{
    testsupport::scratchdir dir;
    std::vector<int> fds = openfiles(dir.path, "f", 2);
    int pipefds[2];
    ASSERT_EQ(::pipe(pipefds), 0);
    syncahead files;
    files.start(fds[0]);
    files.start(pipefds[0]); // nothing to sync a pipe to
    files.start(fds[1], true);
    errno = 0;
    EXPECT_FALSE(files.wait());
    EXPECT_EQ(errno, EINVAL);
    files.start(fds[0]);
    files.start(fds[1]);
    EXPECT_TRUE(files.wait());
    EXPECT_TRUE(files.wait()); // nothing started: nothing failed
    ::close(pipefds[0]);
    ::close(pipefds[1]);
    closeall(fds);
}

} // namespace
