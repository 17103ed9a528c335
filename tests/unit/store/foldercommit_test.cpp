#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "store/foldercommit.h"
#include "store/storetestdir.h"

using storeinternal::foldercommit;
using namespace std::chrono_literals;

namespace {

// A folder of its own with a control.ctl; its syncs wait for those joined
// as long as the test takes, so the outcome depends on no timing.
struct scratchfolder {
    storetestdir t;
    std::shared_ptr<foldercommit> held;
    foldercommit& folder;
    scratchfolder() : held(foldercommit::of(t.path)), folder(*held)
    {
        writefile(t.path + "/control.ctl", "1 1 0 0 0\r\n");
        folder.lingerfor(std::chrono::seconds(30));
    }
};

// Joins for another thread that a moment later does `then` (arrives or
// leaves), and syncs the directory meanwhile.
bool syncwhilejoined(foldercommit& folder, const std::function<void()>& then)
{
    folder.joindirectory();
    std::thread other([&] {
        std::this_thread::sleep_for(100ms);
        then();
    });
    bool ok = folder.syncdirectory(false);
    other.join();
    return ok;
}

// A copy that joined (it writes its status file) is served by the sync
// another one starts meanwhile: one sync for both, not one each.
TEST(foldercommit, syncwaitsforthejoinedandservesthemtoo)
{
    scratchfolder f;
    foldercommit& folder = f.folder;
    uint64_t before = folder.directorysyncs();

    bool joinedok = false;
    EXPECT_TRUE(syncwhilejoined(folder, [&] { joinedok = folder.syncdirectory(true); }));
    EXPECT_TRUE(joinedok);
    EXPECT_EQ(folder.directorysyncs() - before, 1u);
}

// One that leaves (its copy failed) or never comes holds a sync up no
// longer than that: the sync still runs and answers.
TEST(foldercommit, syncgoesonwhenthejoinedleaveordonotcome)
{
    scratchfolder f;
    foldercommit& folder = f.folder;
    uint64_t before = folder.directorysyncs();

    auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(syncwhilejoined(folder, [&] { folder.leavedirectory(); }));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));

    folder.lingerfor(50ms);
    folder.joindirectory();
    EXPECT_TRUE(folder.syncdirectory(false));
    folder.leavedirectory();
    EXPECT_EQ(folder.directorysyncs() - before, 2u);
}

} // namespace

// The registry keeps a folder's object only while someone holds it, and
// every holder of one folder meets on the same object.
TEST(FolderCommit, RegistryKeepsOnlyFoldersInUse)
{
    storetestdir t;
    size_t before = foldercommit::registered();
    {
        std::vector<std::shared_ptr<foldercommit>> held;
        for (int i = 0; i < 200; i++)
            held.push_back(foldercommit::of(t.path + "/f" + std::to_string(i)));
        EXPECT_EQ(foldercommit::of(t.path + "/f7").get(), held[7].get());
        EXPECT_GE(foldercommit::registered(), before + 200);
    }
    EXPECT_LE(foldercommit::registered(), before);

    // Many threads taking and dropping the same few folders.
    std::vector<std::thread> threads;
    for (int n = 0; n < 8; n++)
        threads.emplace_back([&t, n] {
            for (int i = 0; i < 2000; i++) {
                std::shared_ptr<foldercommit> a = foldercommit::of(t.path + "/g" + std::to_string((i + n) % 3));
                std::shared_ptr<foldercommit> b = foldercommit::of(t.path + "/g" + std::to_string((i + n) % 3));
                EXPECT_EQ(a.get(), b.get());
                std::lock_guard<std::mutex> hold(a->uidlock);
            }
        });
    for (auto& th : threads)
        th.join();
    EXPECT_LE(foldercommit::registered(), before);
}
