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

// A delivery that joined (it syncs its message, or writes its status file)
// is served by the sync another one starts meanwhile: one sync for both,
// not one each.
TEST(foldercommit, syncwaitsforthejoinedandservesthemtoo)
{
    for (const step& s : steps) {
        SCOPED_TRACE(s.name);
        storetestdir t;
        std::string dir = t.path;
        writefile(dir + "/control.ctl", "1 1 0 0 0\r\n");
        foldercommit& folder = foldercommit::of(dir);
        folder.lingerfor(std::chrono::seconds(30));
        uint64_t before = s.runs(folder);

        s.join(folder);
        bool joinedok = false;
        std::thread joined([&] {
            std::this_thread::sleep_for(100ms);
            joinedok = s.sync(folder, true);
        });
        EXPECT_TRUE(s.sync(folder, false));
        joined.join();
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
        storetestdir t;
        std::string dir = t.path;
        writefile(dir + "/control.ctl", "1 1 0 0 0\r\n");
        foldercommit& folder = foldercommit::of(dir);
        folder.lingerfor(std::chrono::seconds(30));
        uint64_t before = s.runs(folder);

        s.join(folder);
        std::thread leaving([&] {
            std::this_thread::sleep_for(100ms);
            s.leave(folder);
        });
        auto started = std::chrono::steady_clock::now();
        EXPECT_TRUE(s.sync(folder, false));
        leaving.join();
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));

        folder.lingerfor(50ms);
        s.join(folder);
        EXPECT_TRUE(s.sync(folder, false));
        s.leave(folder);
        EXPECT_EQ(s.runs(folder) - before, 2u);
    }
}

} // namespace
