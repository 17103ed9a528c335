#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "store/foldercommit.h"
#include "store/storetestdir.h"

using storeinternal::foldercommit;
using namespace std::chrono_literals;

namespace {

// Both group commits of a folder: control.ctl's and the directory's.
struct step {
    const char* name;
    std::function<void(foldercommit&)> join, leave;
    std::function<bool(foldercommit&, bool)> sync;
    std::function<uint64_t(foldercommit&)> runs;
};

const step steps[] = {
    {"control", [](foldercommit& f) { f.joincontrol(); }, [](foldercommit& f) { f.leavecontrol(); },
     [](foldercommit& f, bool joined) { return f.synccontrol(joined); },
     [](foldercommit& f) { return f.controlsyncs(); }},
    {"directory", [](foldercommit& f) { f.joindirectory(); }, [](foldercommit& f) { f.leavedirectory(); },
     [](foldercommit& f, bool joined) { return f.syncdirectory(joined); },
     [](foldercommit& f) { return f.directorysyncs(); }},
};

// A folder of its own with a control.ctl; its syncs wait for those joined
// as long as the test takes, so the outcome depends on no timing.
struct scratchfolder {
    storetestdir t;
    foldercommit& folder;
    scratchfolder() : folder(foldercommit::of(t.path))
    {
        writefile(t.path + "/control.ctl", "1 1 0 0 0\r\n");
        folder.lingerfor(std::chrono::seconds(30));
    }
};

// Joins for another thread that a moment later does `then` (arrives or
// leaves), and syncs meanwhile.
bool syncwhilejoined(const step& s, foldercommit& folder, const std::function<void()>& then)
{
    s.join(folder);
    std::thread other([&] {
        std::this_thread::sleep_for(100ms);
        then();
    });
    bool ok = s.sync(folder, false);
    other.join();
    return ok;
}

// A delivery that joined (it syncs its message, or writes its status file)
// is served by the sync another one starts meanwhile: one sync for both,
// not one each.
TEST(foldercommit, syncwaitsforthejoinedandservesthemtoo)
{
    for (const step& s : steps) {
        SCOPED_TRACE(s.name);
        scratchfolder f;
        foldercommit& folder = f.folder;
        uint64_t before = s.runs(folder);

        bool joinedok = false;
        EXPECT_TRUE(syncwhilejoined(s, folder, [&] { joinedok = s.sync(folder, true); }));
        EXPECT_TRUE(joinedok);
        EXPECT_EQ(s.runs(folder) - before, 1u);
    }
}

// One that leaves (its delivery failed) or never comes holds a sync up no
// longer than that: the sync still runs and answers.
TEST(foldercommit, syncgoesonwhenthejoinedleaveordonotcome)
{
    for (const step& s : steps) {
        SCOPED_TRACE(s.name);
        scratchfolder f;
        foldercommit& folder = f.folder;
        uint64_t before = s.runs(folder);

        auto started = std::chrono::steady_clock::now();
        EXPECT_TRUE(syncwhilejoined(s, folder, [&] { s.leave(folder); }));
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));

        folder.lingerfor(50ms);
        s.join(folder);
        EXPECT_TRUE(s.sync(folder, false));
        s.leave(folder);
        EXPECT_EQ(s.runs(folder) - before, 2u);
    }
}

} // namespace
