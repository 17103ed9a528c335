#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "store/foldercommit.h"
#include "store/storetestdir.h"

using storeinternal::foldercommit;
using namespace std::chrono_literals;

namespace {

// A delivery that joined (it named its file and writes its status file) is
// served by the sync another one starts meanwhile: one sync for both, not
// one each.
TEST(foldercommit, syncwaitsforthejoinedandservesthemtoo)
{
    storetestdir t;
    foldercommit& folder = foldercommit::of(t.path);
    folder.directorylinger(std::chrono::seconds(30));
    uint64_t before = folder.directorysyncs();

    folder.joindirectory();
    bool joinedok = false;
    std::thread joined([&] {
        std::this_thread::sleep_for(100ms);
        joinedok = folder.syncdirectory(true);
    });
    EXPECT_TRUE(folder.syncdirectory());
    joined.join();
    EXPECT_TRUE(joinedok);
    EXPECT_EQ(folder.directorysyncs() - before, 1u);
}

// One that leaves (its delivery failed) or never comes holds a sync up no
// longer than that: the sync still runs and answers.
TEST(foldercommit, syncgoesonwhenthejoinedleaveordonotcome)
{
    storetestdir t;
    foldercommit& folder = foldercommit::of(t.path);
    folder.directorylinger(std::chrono::seconds(30));
    uint64_t before = folder.directorysyncs();

    folder.joindirectory();
    std::thread leaving([&] {
        std::this_thread::sleep_for(100ms);
        folder.leavedirectory();
    });
    auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(folder.syncdirectory());
    leaving.join();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));

    folder.directorylinger(50ms);
    folder.joindirectory();
    EXPECT_TRUE(folder.syncdirectory());
    folder.leavedirectory();
    EXPECT_EQ(folder.directorysyncs() - before, 2u);
}

} // namespace
