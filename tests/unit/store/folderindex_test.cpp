#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include <cstdio>
#include <ctime>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "store/folderindex.h"
#include "store/mailstore.h"
#include "store/statusheader.h"
#include "store/storetestdir.h"
#include "testsupport/processes.h"

using testsupport::exitedcleanly;

namespace {

class folderindextest : public ::testing::Test {
protected:
    storetestdir t;
    mailstore store;

    void SetUp() override { folderindex::clear(); }
    void TearDown() override
    {
        folderindex::checkerrunning(false);
        folderindex::clear();
    }

    refstring root() const { return t.path.c_str(); }
    std::string inbox() const { return t.path + "/bob/inbox"; }

    uint32_t deliver(const std::string& text, int flags = 0)
    {
        mkdir(t.sub("tmp").c_str(), 0700);
        refstring name, path;
        storefile* f = store.newtempfile(name, t.sub("tmp").c_str());
        store.write(f, text.data(), static_cast<int>(text.size()));
        EXPECT_EQ(store.close(f), 1);
        int moved = 1;
        store.deliver(path, name, root(), "bob", "inbox", flags, "id", &moved);
        EXPECT_FALSE(path.isempty());
        return store.uidofpath(path);
    }

    folderstate state(const char* user = "bob", const char* folder = "inbox")
    {
        folderstate out;
        EXPECT_TRUE(folderindex::withstate(store, root(), user, folder, [&](const folderstate& s) { out = s; }));
        return out;
    }

    std::vector<uint32_t> uids(const folderstate& s)
    {
        std::vector<uint32_t> out;
        for (const indexedmessage& m : s.messages)
            out.push_back(m.uid);
        return out;
    }

    std::string base(uint32_t uid)
    {
        char name[16];
        std::snprintf(name, sizeof name, "%010u", uid);
        return inbox() + "/" + name;
    }

    // Flags changed as a session does: the status file opened for update.
    void setflags(uint32_t uid, uint32_t flags)
    {
        storefile* f = store.openstatus(base(uid).c_str(), 0);
        ASSERT_EQ(store.setstatusword(f, flags), 1);
        ASSERT_EQ(store.close(f), 1);
    }

    uint64_t whole()
    {
        uint64_t w = 0, n = 0;
        folderindex::rebuilds(w, n);
        return w;
    }
};

TEST_F(folderindextest, MissingFolderThenMessages)
{
    folderstate s = state();
    EXPECT_FALSE(s.exists);
    EXPECT_TRUE(s.messages.empty());
    uint32_t a = deliver("Subject: a\r\n\r\nx\r\n");
    uint32_t b = deliver("Subject: b\r\n\r\nyy\r\n", 4);
    s = state();
    ASSERT_TRUE(s.exists);
    ASSERT_EQ(uids(s), (std::vector<uint32_t>{a, b}));
    EXPECT_EQ(s.nextuid, b + 1);
    EXPECT_EQ(s.messages[0].flags, msgrecent);
    EXPECT_EQ(s.messages[1].flags, msgrecent | msgseen);
    EXPECT_EQ(s.messages[1].filesize, 18u);
    EXPECT_TRUE(s.messages[1].present);
    EXPECT_EQ(std::string(s.messages[1].messageid.c_str()), "id");
    folderindex::counts c;
    ASSERT_TRUE(folderindex::count(store, root(), "bob", "inbox", c));
    EXPECT_EQ(c.messages, 2u);
    EXPECT_EQ(c.recent, 2u);
    EXPECT_EQ(c.unseen, 1u);
}

// What another instance (or a hand edit) does to the folder shows at the
// next use: no message vanishes, comes back or changes its UID.
TEST_F(folderindextest, HandMadeChangesShow)
{
    uint32_t a = deliver("a\r\n");
    uint32_t b = deliver("b\r\n");
    ASSERT_EQ(uids(state()), (std::vector<uint32_t>{a, b}));

    // A message put in by hand, control.ctl left as it was: the next UID
    // the store shows (and hands out) is above it once the index saw it.
    uint32_t c = b + 5;
    writefile(base(c), "hand\r\n");
    writefile(base(c) + ".ctl", formatstatusheader({msgseen, 5, 6, c, "hand"}));
    state();
    uint32_t validity = 0;
    EXPECT_EQ(store.readuidstate(validity, root(), "bob", "inbox"), c + 1);
    // A message taken away by hand.
    unlink(base(a).c_str());
    unlink((base(a) + ".ctl").c_str());
    folderstate s = state();
    ASSERT_EQ(uids(s), (std::vector<uint32_t>{b, c}));
    EXPECT_EQ(s.messages[1].flags, msgseen);

    // A status file whose message went: listed, but not present.
    unlink(base(b).c_str());
    s = state();
    ASSERT_EQ(uids(s), (std::vector<uint32_t>{b, c}));
    EXPECT_FALSE(s.messages[0].present);

    // A status file cut to nothing reads as no flags when the index is
    // built (after a restart, say).
    writefile(base(c) + ".ctl", "");
    unlink(base(b).c_str());
    unlink((base(b) + ".ctl").c_str());
    folderindex::clear();
    s = state();
    ASSERT_EQ(uids(s), (std::vector<uint32_t>{c}));
    EXPECT_FALSE(s.messages[0].good);
}

TEST_F(folderindextest, OwnFlagChangesNeedNoRebuild)
{
    uint32_t a = deliver("a\r\n");
    uint32_t b = deliver("b\r\n");
    state();
    uint64_t before = whole();
    folderindex::counts c;
    ASSERT_TRUE(folderindex::count(store, root(), "bob", "inbox", c));
    EXPECT_EQ(c.unseen, 2u);
    setflags(a, msgseen | msgflagged);
    // The counts follow the change, not what was counted before it.
    ASSERT_TRUE(folderindex::count(store, root(), "bob", "inbox", c));
    EXPECT_EQ(c.unseen, 1u);
    folderstate s = state();
    EXPECT_EQ(s.messages[0].flags, msgseen | msgflagged);
    EXPECT_EQ(s.messages[1].flags, msgrecent);
    EXPECT_EQ(whole(), before);
    // The change count is kept by every later write of control.ctl.
    uint32_t validity = 0;
    store.nextuid(validity, root(), "bob", "inbox");
    std::string control = readfile(inbox() + "/control.ctl");
    unsigned long long n[6] = {};
    ASSERT_EQ(std::sscanf(control.c_str(), "%llu %llu %llu %llu %llu %llu", &n[0], &n[1], &n[2], &n[3], &n[4], &n[5]), 6);
    EXPECT_EQ(n[1], b + 2);
    EXPECT_EQ(n[5], 1u);
    EXPECT_EQ(whole(), before);
}

// Another process changing flags (a second instance on a shared store)
// moves the change count: this process reads the status files again.
TEST_F(folderindextest, OtherProcessFlagChangesShow)
{
    uint32_t a = deliver("a\r\n");
    deliver("b\r\n");
    state();
    uint64_t before = whole();
    pid_t pid = fork();
    if (pid == 0) {
        mailstore other;
        storefile* f = other.openstatus(base(a).c_str(), 0);
        int ok = other.setstatusword(f, msgdeleted) && other.close(f);
        _exit(ok ? 0 : 1);
    }
    ASSERT_TRUE(exitedcleanly(pid));
    folderstate s = state();
    EXPECT_EQ(s.messages[0].flags, msgdeleted);
    // Found by the files' stamps: only the changed file read again.
    EXPECT_EQ(whole(), before);
}

// Changes that move neither control.ctl's count nor (for some) the
// directory: a hand edit, an editor's save, a restore. Each shows within a
// check interval (a poll with a deadline), and a replaced message file
// loses the sizes kept for the old one.
TEST_F(folderindextest, ChangedFilesShowByTheirStamps)
{
    uint32_t a = deliver("Subject: a\r\n\r\nshort\r\n");
    auto until = [&](const std::function<bool(const indexedmessage&)>& done) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        folderstate s;
        do {
            s = state();
            if (s.messages.size() == 1 && done(s.messages[0]))
                return s.messages[0];
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        } while (std::chrono::steady_clock::now() < deadline);
        ADD_FAILURE() << "change not seen";
        return s.messages.empty() ? indexedmessage{} : s.messages[0];
    };
    state();
    std::string header = readfile(base(a) + ".ctl");

    // The flag word rewritten in place: same inode, same size.
    {
        FILE* f = std::fopen((base(a) + ".ctl").c_str(), "r+");
        ASSERT_NE(f, nullptr);
        std::fputs("0000000064", f);
        std::fclose(f);
    }
    until([](const indexedmessage& m) { return m.flags == msgflagged; });

    // The status file replaced by rename.
    writefile(base(a) + ".new", "0000000002" + header.substr(10));
    ASSERT_EQ(rename((base(a) + ".new").c_str(), (base(a) + ".ctl").c_str()), 0);
    until([](const indexedmessage& m) { return m.flags == msgseen; });

    // The message file replaced by rename with a longer one: its kept size goes.
    folderstate s = state();
    folderindex::setclientsize(inbox(), a, 99, s.messages[0].fileino, s.messages[0].filesize);
    EXPECT_EQ(state().messages[0].clientsize, 99u);
    std::string longer = "Subject: a\r\n\r\n" + std::string(700, 'x') + "\r\n";
    writefile(base(a) + ".new", longer);
    ASSERT_EQ(rename((base(a) + ".new").c_str(), base(a).c_str()), 0);
    indexedmessage m = until([&](const indexedmessage& x) { return x.filesize == longer.size(); });
    EXPECT_EQ(m.clientsize, indexedmessage::unknownsize);
    // A size worked out from the old file is not taken for the new one.
    folderindex::setclientsize(inbox(), a, 99, s.messages[0].fileino, s.messages[0].filesize);
    EXPECT_EQ(state().messages[0].clientsize, indexedmessage::unknownsize);
}

// With the checker thread running, the timed check of a folder in use is
// the checker's (its passes are made here by hand): a use answers from the
// index, a pass of the checker sees the file rewritten in place, and a use
// whose check is overdue makes it itself.
TEST_F(folderindextest, TimedChecksAreTheCheckersWhileItRuns)
{
    uint32_t a = deliver("Subject: a\r\n\r\nshort\r\n");
    folderindex::checkerrunning(true);
    // A folder changed within the file system's clock tick is for its next
    // use to list; the checker takes it once that has passed.
    // A pass checks a folder once its check is due (at once for one this
    // small); a folder changed within the file system's clock tick is for
    // its next use to list, and then the checker's.
    auto checked = [&](bool use) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (;;) {
            if (use)
                state();
            if (folderindex::checkdue() == 1)
                return true;
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    };
    ASSERT_TRUE(checked(true));
    auto checkedat = std::chrono::steady_clock::now();
    uint32_t was = state().messages[0].flags;
    auto rewrite = [&](uint32_t flags) {
        FILE* f = std::fopen((base(a) + ".ctl").c_str(), "r+");
        ASSERT_NE(f, nullptr);
        std::fprintf(f, "%010u", flags);
        std::fclose(f);
    };
    rewrite(msgflagged);
    // Within a second of the checker's pass a use makes no check of its own.
    uint32_t seen = state().messages[0].flags;
    if (std::chrono::steady_clock::now() - checkedat < std::chrono::milliseconds(900)) {
        EXPECT_EQ(seen, was);
    }
    EXPECT_TRUE(checked(false));
    EXPECT_EQ(state().messages[0].flags, msgflagged);

    rewrite(msgseen);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (state().messages[0].flags != msgseen && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(state().messages[0].flags, msgseen);
}

// The first selection's clearing of Recent: one pass, the other bits kept,
// the index told without reading the folder again, the change count moved
// once for all.
TEST_F(folderindextest, RecentClearedInOnePass)
{
    uint32_t a = deliver("a\r\n");
    uint32_t b = deliver("b\r\n", 4);
    uint32_t c = deliver("c\r\n");
    setflags(c, msgflagged);
    state();
    auto changes = [&] {
        unsigned long long n[6] = {};
        std::sscanf(readfile(inbox() + "/control.ctl").c_str(), "%llu %llu %llu %llu %llu %llu", &n[0], &n[1],
                    &n[2], &n[3], &n[4], &n[5]);
        return n[5];
    };
    unsigned long long before = changes();
    uint64_t wholebefore = whole();
    EXPECT_EQ(store.clearrecent(inbox().c_str(), {a, b, c, c + 7}), 2u);
    EXPECT_EQ(changes(), before + 1);
    folderstate s = state();
    EXPECT_EQ(s.messages[0].flags, 0u);
    EXPECT_EQ(s.messages[1].flags, msgseen);
    EXPECT_EQ(s.messages[2].flags, msgflagged);
    EXPECT_EQ(whole(), wholebefore);
    EXPECT_EQ(readfile(base(b) + ".ctl").substr(0, 11), "0000000002:");
    // What a later reader of the files (another process) finds.
    folderindex::clear();
    s = state();
    EXPECT_EQ(s.messages[0].flags, 0u);
    EXPECT_EQ(s.messages[1].flags, msgseen);
}

// The clear takes the lock every flag writer takes: a status file held by
// a writer in the middle of its read-change-write is passed over (it keeps
// Recent) and never rewritten under it.
TEST_F(folderindextest, RecentClearPassesOverAHeldStatusFile)
{
    uint32_t a = deliver("a\r\n");
    uint32_t b = deliver("b\r\n");
    state();
    storefile* held = store.openstatus(base(a).c_str(), 0);
    uint32_t word = 0, arrival = 0, size = 0, uid = 0;
    refstring id;
    ASSERT_EQ(store.readstatusheader(held, word, arrival, size, uid, id), 1);
    std::string before = readfile(base(a) + ".ctl");
    EXPECT_EQ(store.clearrecent(inbox().c_str(), {a, b}), 1u);
    EXPECT_EQ(readfile(base(a) + ".ctl"), before);
    // The writer's change, made from what it read, is what stays.
    ASSERT_EQ(store.setstatusword(held, word | msgflagged), 1);
    ASSERT_EQ(store.close(held), 1);
    folderstate s = state();
    EXPECT_EQ(s.messages[0].flags, msgrecent | msgflagged);
    EXPECT_EQ(s.messages[1].flags, 0u);
}

TEST_F(folderindextest, SharedFolderSeenPerUser)
{
    std::string dir = t.path + "/#shared";
    mkdir(dir.c_str(), 0700);
    writefile(dir + "/control.ctl", "1 3 0 0 0\r\n");
    writefile(dir + "/0000000001", "m\r\n");
    writefile(dir + "/0000000001.ctl",
              formatstatusheader({msgseen, 1, 3, 1, "x"}) + formatuserline(2, "Ann") + formatuserline(0, "bob") +
                  formatuserline(2, "bob"));
    folderstate s = state("", "#shared");
    ASSERT_EQ(s.messages.size(), 1u);
    EXPECT_TRUE(s.messages[0].seenfor("ann", true));
    EXPECT_TRUE(s.messages[0].seenfor("ANN", true));
    // The first line of a user decides.
    EXPECT_FALSE(s.messages[0].seenfor("bob", true));
    EXPECT_FALSE(s.messages[0].seenfor("carl", true));
    EXPECT_TRUE(s.messages[0].seenfor("carl", false));
    // Each user's counts are that user's, however they follow each other.
    for (const char* user : {"ann", "bob", "Ann", "carl"}) {
        folderindex::counts c;
        ASSERT_TRUE(folderindex::count(store, root(), user, "#shared", c));
        EXPECT_EQ(c.unseen, std::string(user) == "ann" || std::string(user) == "Ann" ? 0u : 1u) << user;
    }
}

// A folder large enough to be read on several threads, used and flagged by
// sessions at once: every flag set shows, nothing is lost or doubled.
TEST_F(folderindextest, ConcurrentUsesAndFlagChanges)
{
    constexpr uint32_t count = 5000;
    mkdir((t.path + "/bob").c_str(), 0700);
    mkdir(inbox().c_str(), 0700);
    writefile(inbox() + "/control.ctl", "7 " + std::to_string(count + 1) + " 0 0 0\r\n");
    for (uint32_t uid = 1; uid <= count; uid++) {
        writefile(base(uid), "m\r\n");
        writefile(base(uid) + ".ctl", formatstatusheader({0, uid, 3, uid, "i"}));
    }
    std::vector<std::thread> threads;
    for (int w = 0; w < 2; w++)
        threads.emplace_back([&, w] {
            for (uint32_t uid = 1 + w; uid <= 400; uid += 2)
                setflags(uid, msgflagged);
        });
    for (int r = 0; r < 2; r++)
        threads.emplace_back([&] {
            for (int i = 0; i < 20; i++) {
                folderindex::counts c;
                folderindex::count(store, root(), "bob", "inbox", c);
                EXPECT_EQ(c.messages, count);
            }
        });
    for (std::thread& th : threads)
        th.join();
    folderstate s = state();
    ASSERT_EQ(s.messages.size(), count);
    for (uint32_t uid = 1; uid <= count; uid++)
        EXPECT_EQ(s.messages[uid - 1].flags, uid <= 400 ? msgflagged : 0u) << uid;
}

TEST_F(folderindextest, LeastRecentlyUsedFoldersDropped)
{
    for (int i = 0; i < 300; i++) {
        std::string user = "u" + std::to_string(i);
        store.createfolder(root(), user.c_str(), "inbox");
        state(user.c_str());
    }
    size_t folders = 0, messages = 0;
    folderindex::usage(folders, messages);
    EXPECT_LE(folders, 256u);
    EXPECT_GT(folders, 0u);
}

} // namespace
