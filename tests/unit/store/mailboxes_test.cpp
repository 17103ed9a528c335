/*
 * Exercises mailstore on a real directory tree, checking its return values against the files it
 * leaves on disk. Deliveries go from a scratch file through a UID taken from the folder's
 * control.ctl to a message named by that UID in ten digits, with a status file ending in .ctl
 * beside it. Further tests cover path checks, copies, renames, subscriptions, usage and the folder
 * locks, some with forked children working on one folder. Exact UIDs and byte counts are expected,
 * so the order of calls within a test matters: an added delivery shifts the numbers after it.
 */
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>
#include <vector>

#include "store/mailstore.h"
#include "store/storedebug.h"
#include "store/storetestdir.h"
#include "testsupport/processes.h"
#include "testsupport/stringlists.h"

using testsupport::entries;
using testsupport::exitedcleanly;

namespace {

// googletest builds a new fixture object for each test, so each has its own directory holder and
// store, and the first message of a folder can be expected at UID 1.
class mailboxes : public ::testing::Test {
protected:
    storetestdir t;
    mailstore store;
    refstring root() const { return t.path.c_str(); }
    std::string inbox() const { return t.path + "/bob/inbox"; }

    // A message file in a scratch directory, as a session leaves it.
    std::string incoming(const std::string& text)
    {
        // The result is ignored on purpose: a second call in the same test finds the directory
        // there already, which is fine.
        mkdir(t.sub("tmp").c_str(), 0700);
        refstring name;
        storefile* f = store.newtempfile(name, t.sub("tmp").c_str());
        store.write(f, text.data(), static_cast<int>(text.size()));
        EXPECT_EQ(store.close(f), 1);
        return name.c_str();
    }

    // Lists a folder of bob's as paths relative to the root, in the order the store gives them.
    // The substr drops the root and the slash after it, so an entry reads bob/inbox/0000000001.
    std::vector<std::string> messages(const char* folder)
    {
        pairlist list;
        store.listmessages(list, root(), "bob", folder, 0, 0);
        std::vector<std::string> out;
        pairlistiter it(list);
        refstring path;
        uint32_t time;
        while (it.next(path, time))
            out.push_back(std::string(path.c_str()).substr(t.path.size() + 1));
        return out;
    }
};

TEST_F(mailboxes, firstdeliverymovesthemessageintoanewfolder)
{
    std::string msg = incoming("Subject: x\r\n\r\nbody\r\n");
    refstring path;
    int moved = 1;
    // The 4 is a delivery option and not the stored flag word: it adds seen (2) to the recent bit
    // (1) that a new message gets, hence the 3 in the status file below.
    store.deliver(path, msg.c_str(), root(), "bob", "inbox", 4, "id@x", &moved);
    ASSERT_STREQ(path.c_str(), (inbox() + "/0000000001").c_str());
    EXPECT_EQ(moved, 1);
    EXPECT_FALSE(exists(msg));
    EXPECT_FALSE(exists(inbox() + "/0000000001.tmp"));
    std::string status = readfile(inbox() + "/0000000001.ctl");
    EXPECT_EQ(status.substr(0, 11), "0000000003:");
    // The line is flags, arrival, size, UID and id, the numbers ten digits wide. Offset 22 passes
    // the flags and the arrival time with their colons, as the time differs from run to run. The
    // size is 12 bytes of subject line, 2 of blank line and 6 of body: 20.
    EXPECT_EQ(status.substr(22), "0000000020:0000000001:<id@x>\r\n");
    uint32_t validity = 0;
    EXPECT_EQ(store.readuidstate(validity, root(), "bob", "inbox"), 2u);
    uint64_t quota = 1;
    uint32_t when = 0;
    EXPECT_EQ(store.getusage(root(), "bob", "inbox", quota, when), 20u);
    EXPECT_EQ(messages("inbox"), (std::vector<std::string>{"bob/inbox/0000000001"}));
}

TEST_F(mailboxes, namedhookseesthemessageunderitsfinalname)
{
    // Moved in, and copied (two folders of one message): the hook runs once,
    // with the path deliver answers, when the file and its status are there.
    for (int move : {1, 0}) {
        // Both rounds deliver into the same inbox, so the second message gets the next UID. That
        // is why the hook's path is compared with the answered one and not with a fixed name.
        SCOPED_TRACE(move);
        std::string msg = incoming("Subject: x\r\n\r\nbody\r\n");
        refstring path;
        std::vector<std::string> seen;
        int moved = move;
        store.deliver(path, msg.c_str(), root(), "bob", "inbox", 0, "id@x", &moved, [&](const refstring& named) {
            seen.push_back(named.c_str());
            EXPECT_TRUE(exists(std::string(named.c_str()) + ".ctl"));
            EXPECT_FALSE(exists(std::string(named.c_str()) + ".tmp"));
            EXPECT_TRUE(exists(named.c_str()));
        });
        ASSERT_FALSE(path.isempty());
        EXPECT_EQ(seen, (std::vector<std::string>{path.c_str()}));
        // The caller's file must be gone after a move and still there after a copy.
        EXPECT_EQ(exists(msg), move == 0);
    }
    // A delivery that fails before naming never calls it.
    refstring path;
    int moved = 1, calls = 0;
    // The source file does not exist, so there is nothing to give a final name to.
    store.deliver(path, (t.path + "/tmp/missing").c_str(), root(), "bob", "inbox", 0, "m", &moved,
                  [&](const refstring&) { ++calls; });
    EXPECT_TRUE(path.isempty());
    EXPECT_EQ(calls, 0);
}

TEST_F(mailboxes, deliverystepsoveramessagethatcontrolfilenolongercounts)
{
    // A crash lost control.ctl's last write: the UID it hands out again
    // already names a message, which keeps its file and its status.
    refstring path;
    int moved = 1;
    store.deliver(path, incoming("Subject: a\r\n\r\na\r\n").c_str(), root(), "bob", "inbox", 0, "a", &moved);
    // Taken after the first delivery, this copy says the next UID is 2. Putting it back after the
    // second delivery makes the store propose 2 again while 0000000002 exists, so the third
    // message has to land on 3.
    std::string before = readfile(inbox() + "/control.ctl");
    store.deliver(path, incoming("Subject: b\r\n\r\nb\r\n").c_str(), root(), "bob", "inbox", 0, "b", &moved);
    std::string second = readfile(inbox() + "/0000000002.ctl");
    writefile(inbox() + "/control.ctl", before);

    std::string msg = incoming("Subject: c\r\n\r\nc\r\n");
    store.deliver(path, msg.c_str(), root(), "bob", "inbox", 0, "c", &moved);
    ASSERT_STREQ(path.c_str(), (inbox() + "/0000000003").c_str());
    EXPECT_EQ(readfile(inbox() + "/0000000002"), "Subject: b\r\n\r\nb\r\n");
    EXPECT_EQ(readfile(inbox() + "/0000000002.ctl"), second);
    EXPECT_NE(readfile(inbox() + "/0000000003.ctl").find(":0000000003:<c>"), std::string::npos);
    EXPECT_FALSE(exists(msg));
    // Neither the UID tried in vain nor the one used may leave a half-made status file behind.
    EXPECT_FALSE(exists(inbox() + "/0000000002.tmp"));
    EXPECT_FALSE(exists(inbox() + "/0000000003.tmp"));
}

// control.ctl's next UID lowered (by hand, or put back from a backup) in a
// running instance: no UID the folder holds, or held as far as this
// process saw, is handed out again, and the log says it was corrected.
TEST_F(mailboxes, nextuidneverfallsbelowtheuidsthefolderheld)
{
    // The hook is a plain function pointer, so its lambda can capture nothing and reaches the
    // vector through this static pointer.
    static std::vector<std::string>* lines;
    std::vector<std::string> logged;
    lines = &logged;
    setstoredebughook([](const char* line) { lines->push_back(line); });
    // Replaces only the second number of control.ctl, the next UID, and keeps the text on both
    // sides of it: with next "3", a line "V 18 0 51 0" becomes "V 3 0 51 0".
    auto lower = [](const std::string& dir, const char* next) {
        std::string c = readfile(dir + "/control.ctl");
        size_t blank = c.find(' ');
        writefile(dir + "/control.ctl", c.substr(0, blank + 1) + next + c.substr(c.find(' ', blank + 1)));
    };

    // UIDs 1 to 17; 12 and the highest two expunged; the next UID set to 3.
    refstring path;
    for (int i = 1; i <= 17; i++) {
        int moved = 1;
        store.deliver(path, incoming("m\r\n").c_str(), root(), "bob", "inbox", 0, "m", &moved);
    }
    ASSERT_STREQ(path.c_str(), (inbox() + "/0000000017").c_str());
    // With 16 and 17 removed, the highest UID still on disk is 15. Looking at the files alone
    // would lead to 16, so the 18 expected below shows that the store remembers what it has seen.
    for (const char* uid : {"0000000012", "0000000016", "0000000017"})
        ASSERT_EQ(store.removemessage((inbox() + "/" + uid).c_str()), 1);
    lower(inbox(), "3");
    uint32_t validity = 0;
    EXPECT_EQ(store.readuidstate(validity, root(), "bob", "inbox"), 18u);
    // The validity is cut off because it depends on the clock. The 51 is the usage of 17 messages
    // of 3 bytes each; removemessage has not lowered it.
    EXPECT_EQ(readfile(inbox() + "/control.ctl").substr(std::to_string(validity).size()), " 18 0 51 0\r\n");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_NE(logged[0].find("inbox/control.ctl' from 3 to 18"), std::string::npos) << logged[0];
    // UID 12 was expunged and has no file, so merely stepping over existing files would hand it
    // out a second time.
    lower(inbox(), "12");
    int moved = 1;
    store.deliver(path, incoming("n\r\n").c_str(), root(), "bob", "inbox", 0, "n", &moved);
    EXPECT_STREQ(path.c_str(), (inbox() + "/0000000018").c_str());
    EXPECT_EQ(logged.size(), 2u);

    // A folder this process never saw, restored with an older control.ctl:
    // its files name the UIDs it holds.
    std::string restored = t.sub("bob/restored");
    mkdir(restored.c_str(), 0700);
    writefile(restored + "/control.ctl", "1700000000 2 0 0 0\r\n");
    for (const char* uid : {"0000000001", "0000000004"}) {
        writefile(restored + "/" + uid, "r\r\n");
        writefile(restored + "/" + uid + ".ctl", "0000000000:1700000000:0000000003:" + std::string(uid) + ":<r>\r\n");
    }
    // The control file offers 2, which no file uses, but the highest file is 4. The answer is
    // therefore 5, and 6 is written back as the next one; the gap at 2 and 3 is not filled.
    EXPECT_EQ(store.nextuid(validity, root(), "bob", "restored"), 5u);
    EXPECT_EQ(readfile(restored + "/control.ctl"), "1700000000 6 0 0 0\r\n");
    setstoredebughook(nullptr);
}

TEST_F(mailboxes, copyingdeliverykeepsthecallersfile)
{
    std::string msg = incoming("hello\r\n");
    refstring path;
    int moved = 0;
    // Neither bob nor work/2024 has been made before: the delivery creates the whole path.
    store.deliver(path, msg.c_str(), root(), "bob", "work/2024", 2, "m", &moved);
    ASSERT_STREQ(path.c_str(), (t.path + "/bob/work/2024/0000000001").c_str());
    EXPECT_EQ(moved, 0);
    EXPECT_TRUE(exists(msg));
    EXPECT_EQ(readfile(path.c_str()), "hello\r\n");
    // Delivery option 2 sets bit 512, and with the recent bit that makes 513.
    EXPECT_EQ(readfile(std::string(path.c_str()) + ".ctl").substr(0, 10), "0000000513");
}

TEST_F(mailboxes, deliverynevercrossesintoanotheruserorroot)
{
    std::string msg = incoming("x");
    // Every slot refuses these names, whichever argument carries them.
    const char* bad[] = {"../alice/inbox", "/abs", "a//b", "a/../../x", "./inbox", "a/./b", "x\\..\\..\\y"};
    // Each name has a leading slash, an empty component, or a "." or ".." component. The last one
    // uses backslashes, which the store turns into slashes (see sharedfolderpaths), so it has to
    // be refused as x/../../y would be.
    for (const char* name : bad) {
        SCOPED_TRACE(name);
        refstring path;
        int moved = 1;
        EXPECT_TRUE(store.deliver(path, msg.c_str(), root(), "bob", name, 0, "m", &moved).isempty());
        EXPECT_TRUE(store.deliver(path, msg.c_str(), root(), name, "inbox", 0, "m", &moved).isempty());
        EXPECT_EQ(store.createfolder(root(), "bob", name), 0);
        EXPECT_EQ(store.deletefolder(root(), "bob", name), 0);
        // Rename takes two folder names, so the bad one is tried as the target here and as the
        // source next.
        EXPECT_EQ(store.renamefolder(root(), "bob", "inbox", name), 0);
        EXPECT_EQ(store.renamefolder(root(), "bob", name, "x"), 0);
        uint32_t v;
        EXPECT_EQ(store.nextuid(v, root(), "bob", name), 0u);
        EXPECT_EQ(store.copytofolder((inbox() + "/0000000001").c_str(), root(), "bob", name, 0), 0u);
        refstring tmp;
        EXPECT_EQ(store.newmessage(tmp, root(), "bob", name), nullptr);
        EXPECT_EQ(store.newnumberedmessage(tmp, root(), "bob", name, 5), nullptr);
        pairlist list;
        EXPECT_EQ(store.listexistingmessages(list, root(), "bob", name, 0, 0), 0);
        refstring dir;
        EXPECT_EQ(store.folderpath(dir, root(), "bob", name, 0), 0);
    }
    // A NUL inside the name is refused too.
    refstring withnul("in\0box", 6);
    refstring dir;
    // The explicit length 6 above is needed: built from the bare literal, the string would end at
    // the NUL and be the harmless name "in".
    EXPECT_EQ(store.folderpath(dir, root(), "bob", withnul, 0), 0);
    EXPECT_EQ(store.folderpath(dir, root(), withnul, "inbox", 0), 0);
    // A user has to be exactly one path component. An empty one would point at the root itself,
    // and "a/b", fine as a folder, would point inside another mailbox.
    EXPECT_EQ(store.folderpath(dir, root(), "", "inbox", 0), 0);
    EXPECT_EQ(store.folderpath(dir, root(), "a/b", "inbox", 0), 0);
    // The refused deliveries asked for a move, yet the caller still has its file.
    EXPECT_TRUE(exists(msg));
    EXPECT_FALSE(exists(t.sub("alice")));
    EXPECT_FALSE(exists(t.sub("x")));
}

TEST_F(mailboxes, sharedfolderpaths)
{
    refstring dir;
    // A folder starting with # lies directly below the root, beside the users, so "bob" does not
    // appear in the path.
    EXPECT_EQ(store.folderpath(dir, root(), "bob", "#shared/team", 0), 1);
    EXPECT_STREQ(dir.c_str(), (t.path + "/#shared/team").c_str());
    // A slash at the end of the root is not doubled, and a backslash in a folder name separates
    // levels like a slash.
    EXPECT_EQ(store.folderpath(dir, (t.path + "/").c_str(), "bob", "a\\b", 0), 1);
    EXPECT_STREQ(dir.c_str(), (t.path + "/bob/a/b").c_str());
    refstring name;
    storefile* f = store.newmessage(name, root(), "bob", "#news");
    ASSERT_NE(f, nullptr);
    store.close(f);
    // rfind with position 0 tests for a prefix; the rest of the WD name is left open.
    EXPECT_EQ(std::string(name.c_str()).rfind(t.path + "/#news/WD", 0), 0u);
}

TEST_F(mailboxes, fannedoutrootiscreatedwhole)
{
    std::string msg = incoming("x");
    std::string deep = t.path + "/mail/_global/h/t";
    refstring path;
    int moved = 1;
    store.deliver(path, msg.c_str(), deep.c_str(), "abc", "inbox", 0, "m", &moved);
    EXPECT_STREQ(path.c_str(), (deep + "/abc/inbox/0000000001").c_str());
}

TEST_F(mailboxes, controlfilenumbers)
{
    mkdir(t.sub("bob").c_str(), 0700);
    mkdir(inbox().c_str(), 0700);
    // The five numbers are validity, next UID, quota, usage and a time stamp.
    writefile(inbox() + "/control.ctl", "1700000000 7 5000 300 99\r\n");
    uint32_t validity = 0;
    // nextuid answers the stored number and writes back the one after it, so 7 is taken and 8 is
    // left for the next caller.
    EXPECT_EQ(store.nextuid(validity, root(), "bob", "inbox"), 7u);
    EXPECT_EQ(validity, 1700000000u);
    EXPECT_EQ(readfile(inbox() + "/control.ctl"), "1700000000 8 5000 300 99\r\n");

    // 300 - 1000 stops at 0 instead of wrapping round in the unsigned total. A last argument of 0
    // leaves the stamp at 99.
    EXPECT_EQ(store.addusage(root(), "bob", "inbox", -1000, 1, 0), 0u);
    // Shorter than the line it replaces: no tail of the old one is left.
    EXPECT_EQ(readfile(inbox() + "/control.ctl"), "1700000000 8 5000 0 99\r\n");
    // The fraction is dropped, not rounded: 0 + 42.9 is kept as 42. This time the last argument
    // replaces the stamp.
    EXPECT_EQ(store.addusage(root(), "bob", "inbox", 42.9, 0, 1234), 42u);
    EXPECT_EQ(readfile(inbox() + "/control.ctl"), "1700000000 8 5000 42 1234\r\n");
    EXPECT_EQ(store.setquota(root(), "bob", "inbox", 777), 42u);
    uint64_t quota = 0;
    uint32_t when = 0;
    EXPECT_EQ(store.getusage(root(), "bob", "inbox", quota, when), 42u);
    EXPECT_EQ(quota, 777u);
    EXPECT_EQ(when, 1234u);

    // Missing file: nothing is created by the readers.
    time_t before = time(nullptr);
    // quota and when still hold 777 and 1234 from the call before, so the zeros below prove that
    // the reader sets them even without a file.
    EXPECT_EQ(store.getusage(root(), "bob", "other", quota, when), 0u);
    EXPECT_EQ(quota, 0u);
    EXPECT_EQ(when, 0u);
    EXPECT_EQ(store.readuidstate(validity, root(), "bob", "other"), 1u);
    EXPECT_GE(validity, static_cast<uint32_t>(before));
    EXPECT_FALSE(exists(t.sub("bob/other")));
    // setquota creates it.
    store.setquota(root(), "bob", "q", 10);
    std::string q = readfile(t.sub("bob/q/control.ctl"));
    EXPECT_NE(q.find(" 1 10 0 0\r\n"), std::string::npos) << q;
}

TEST_F(mailboxes, foldermadeagaingetsnewvalidity)
{
    // Deleted, or renamed away, and made again within the same second:
    // UID 1 must not come back under the validity of the old folder.
    uint32_t first = 0, peek = 0, second = 0, third = 0, moved = 0;
    EXPECT_EQ(store.nextuid(first, root(), "bob", "again"), 1u);
    EXPECT_EQ(removefoldertree(t.sub("bob/again").c_str()), 1);
    // Only a look: the folder does not exist, yet the validity shown must already be above the old
    // one and must be the one nextuid then stores. A value taken from the clock alone could repeat
    // within the second.
    EXPECT_EQ(store.readuidstate(peek, root(), "bob", "again"), 1u);
    EXPECT_GT(peek, first);
    EXPECT_EQ(store.nextuid(second, root(), "bob", "again"), 1u);
    EXPECT_EQ(second, peek);
    EXPECT_EQ(store.renamefolder(root(), "bob", "again", "moved"), 1);
    // The control file travels with the renamed folder, so counting goes on at 2 under the same
    // validity.
    EXPECT_EQ(store.nextuid(moved, root(), "bob", "moved"), 2u);
    EXPECT_EQ(moved, second);
    EXPECT_EQ(store.nextuid(third, root(), "bob", "again"), 1u);
    EXPECT_GT(third, second);
}

TEST_F(mailboxes, existingfolderkeepsthevalidityitisfirstshownwith)
{
    // An empty folder without its control file, and one whose file is
    // blank (created, never written): the validity shown is stored, so a
    // later session, or process, sees the same one.
    mkdir(t.sub("bob").c_str(), 0700);
    for (const char* folder : {"empty", "blank"}) {
        SCOPED_TRACE(folder);
        std::string dir = t.sub("bob/") + folder;
        mkdir(dir.c_str(), 0700);
        if (std::string(folder) == "blank")
            writefile(dir + "/control.ctl", "");
        uint32_t shown = 0, again = 0, taken = 0;
        EXPECT_EQ(store.readuidstate(shown, root(), "bob", folder), 1u);
        // Reading alone wrote this line. It differs from a missing folder, for which the readers
        // create nothing.
        EXPECT_EQ(readfile(dir + "/control.ctl"), std::to_string(shown) + " 1 0 0 0\r\n");
        EXPECT_EQ(store.readuidstate(again, root(), "bob", folder), 1u);
        EXPECT_EQ(again, shown);
        EXPECT_EQ(store.nextuid(taken, root(), "bob", folder), 1u);
        EXPECT_EQ(taken, shown);
    }
    // Made again: a new validity.
    uint32_t before = 0, after = 0;
    store.readuidstate(before, root(), "bob", "empty");
    EXPECT_EQ(removefoldertree(t.sub("bob/empty").c_str()), 1);
    // Made behind the store's back with a plain mkdir; the new validity must be higher all the
    // same.
    mkdir(t.sub("bob/empty").c_str(), 0700);
    store.readuidstate(after, root(), "bob", "empty");
    EXPECT_GT(after, before);
}

TEST_F(mailboxes, uidsareuniqueacrossprocesses)
{
    const int children = 4, each = 25;
    std::vector<pid_t> pids;
    for (int c = 0; c < children; c++) {
        pid_t pid = fork();
        if (pid == 0) {
            // Each child uses a store of its own, so only the locks on disk keep the children
            // apart. They leave through _exit so that the test runner inherited from the parent
            // does not go on in them.
            mailstore own;
            own.sharedfs = c % 2; // both kinds of folder lock at once
            for (int i = 0; i < each; i++) {
                std::string text = "msg";
                refstring tmpname;
                storefile* f = own.newtempfile(tmpname, t.path.c_str());
                own.write(f, text.data(), 3);
                own.close(f);
                refstring path;
                int moved = 1;
                own.deliver(path, tmpname, root(), "bob", "inbox", 0, "m", &moved);
                if (path.isempty())
                    _exit(1);
            }
            _exit(0);
        }
        pids.push_back(pid);
    }
    for (pid_t pid : pids)
        EXPECT_TRUE(exitedcleanly(pid));
    std::vector<std::string> got = messages("inbox");
    ASSERT_EQ(got.size(), static_cast<size_t>(children * each));
    // A hundred files with 100 as the last name means that UIDs 1 to 100 were each used once,
    // without gaps.
    EXPECT_EQ(got.back(), "bob/inbox/0000000100");
    uint64_t quota;
    uint32_t when;
    // 100 messages of 3 bytes: an update of the usage lost between two processes would show as
    // less than 300.
    EXPECT_EQ(store.getusage(root(), "bob", "inbox", quota, when), 300u);
}

TEST_F(mailboxes, listingskipscontrolfilesandrenamesoldnames)
{
    std::string msg = incoming("x");
    refstring path;
    int moved = 1;
    store.deliver(path, msg.c_str(), root(), "bob", "inbox", 0, "m", &moved);
    // An eight-digit name is padded to ten digits by the listing, together with its status file;
    // lockq.ctl must not appear as a message.
    writefile(inbox() + "/12345678", "old");
    writefile(inbox() + "/12345678.ctl", "0000000001:0000000001:0000000003:0012345678:<o>\r\n");
    writefile(inbox() + "/lockq.ctl", "");
    store.subscribe(root(), "bob", "inbox");
    EXPECT_EQ(messages("inbox"),
              (std::vector<std::string>{"bob/inbox/0000000001", "bob/inbox/0012345678"}));
    EXPECT_TRUE(exists(inbox() + "/0012345678"));
    EXPECT_TRUE(exists(inbox() + "/0012345678.ctl"));
    EXPECT_FALSE(exists(inbox() + "/12345678"));
}

TEST_F(mailboxes, copyandmovekeepflagsandnevermisplacethesource)
{
    std::string msg = incoming("12345");
    refstring path;
    int moved = 1;
    store.deliver(path, msg.c_str(), root(), "bob", "inbox", 4, "id", &moved);
    std::string source = path.c_str();
    storefile* s = store.openstatus(source.c_str(), 0);
    // 0x48 is 72 and replaces the whole word, recent and seen included, so the copy below must
    // read 0000000072 and not gain the recent bit of a new delivery.
    store.setstatusword(s, 0x48);
    store.close(s);

    EXPECT_EQ(store.copytofolder(source.c_str(), root(), "bob", "archive", 0), 1u);
    EXPECT_TRUE(exists(source));
    std::string copy = readfile(t.sub("bob/archive/0000000001.ctl"));
    EXPECT_EQ(copy.substr(0, 10), "0000000072");
    // Offset 21 starts at the colon before the size. The UID is a new one of the target folder,
    // while the size and the id are carried over.
    EXPECT_EQ(copy.substr(21), ":0000000005:0000000001:<id>\r\n");

    // A last argument of 1 moves instead of copying. The archive already holds UID 1, so this one
    // becomes 2.
    EXPECT_EQ(store.copytofolder(source.c_str(), root(), "bob", "archive", 1), 2u);
    EXPECT_FALSE(exists(source));
    EXPECT_EQ(readfile(t.sub("bob/archive/0000000002")), "12345");
    // The message file has already left with the move; remove must still see to it that no status
    // file stays under the old name.
    store.remove(source.c_str());
    EXPECT_FALSE(exists(source + ".ctl"));

    // A source without status: the moved file goes back, nothing is lost.
    writefile(t.sub("bob/inbox/0000000009"), "keep");
    EXPECT_EQ(store.copytofolder(t.sub("bob/inbox/0000000009").c_str(), root(), "bob", "archive", 1), 0u);
    EXPECT_EQ(readfile(t.sub("bob/inbox/0000000009")), "keep");

    // Copy into a shared folder counts against the shared mailbox.
    EXPECT_EQ(store.copytofolder(t.sub("bob/archive/0000000001").c_str(), root(), "bob", "#shared/team", 0), 1u);
    EXPECT_TRUE(exists(t.sub("#shared/team/0000000001.ctl")));
    uint64_t quota;
    uint32_t when;
    // The shared area is asked for its usage as if #shared were a user: the 5 bytes are those of
    // the one message copied in.
    EXPECT_EQ(store.getusage(root(), "#shared", "inbox", quota, when), 5u);
}

TEST_F(mailboxes, folders)
{
    for (const char* f : {"inbox", "work", "work/a", "work/a/deep", "play"})
        EXPECT_EQ(store.createfolder(root(), "bob", f), 1);
    writefile(t.sub("bob/work/a/deep/file"), "1234567");
    stringlist list;
    auto names = [&](const char* pattern) {
        stringlist l;
        EXPECT_EQ(store.listfolders(l, root(), "bob", pattern), 1);
        return entries(l);
    };
    // % stays within one level, while * also goes down into subfolders.
    EXPECT_EQ(names("%"), (std::vector<std::string>{"inbox", "play", "work"}));
    EXPECT_EQ(names("work/%"), (std::vector<std::string>{"work/a"}));
    EXPECT_EQ(names("*"), (std::vector<std::string>{"inbox", "play", "work", "work/a", "work/a/deep"}));
    uint64_t quota;
    uint32_t when;
    // The 7 bytes lie in work/a/deep and were never reported to the store, yet they show up when
    // inbox is asked: the usage is that of the whole mailbox.
    EXPECT_EQ(store.getusage(root(), "bob", "inbox", quota, when), 7u);
    EXPECT_EQ(store.listfolders(list, root(), "bob", "../*"), 0);

    EXPECT_EQ(store.renamefolder(root(), "bob", "play", "fun"), 1);
    EXPECT_EQ(store.renamefolder(root(), "bob", "fun", "work"), 0); // never over an existing folder
    EXPECT_EQ(store.renamefolder(root(), "bob", "nothere", "x"), 0);
    EXPECT_TRUE(exists(t.sub("bob/fun")));

    EXPECT_EQ(store.deletefolder(root(), "bob", "work"), 0); // has a subfolder
    EXPECT_EQ(store.deletefolder(root(), "bob", ""), 0);     // the whole mailbox is not a folder
    std::string msg = incoming("x");
    refstring path;
    int moved = 1;
    store.deliver(path, msg.c_str(), root(), "bob", "fun", 0, "m", &moved);
    EXPECT_EQ(store.deletefolder(root(), "bob", "fun"), 0); // holds a message
    EXPECT_TRUE(exists(path.c_str()));
    uint32_t v;
    // nextuid creates the folder along with its control.ctl, so the deletion below shows that a
    // control file alone does not count as content.
    store.nextuid(v, root(), "bob", "empty");
    EXPECT_EQ(store.deletefolder(root(), "bob", "empty"), 1);
    EXPECT_FALSE(exists(t.sub("bob/empty")));

    writefile(t.sub("bob/loose"), "x");
    EXPECT_EQ(removefoldertree(t.sub("bob").c_str()), 1);
    EXPECT_FALSE(exists(t.sub("bob")));
    // A tree that is already gone counts as removed, so the call can be repeated.
    EXPECT_EQ(removefoldertree(t.sub("bob").c_str()), 1);
}

TEST_F(mailboxes, subscriptions)
{
    EXPECT_EQ(store.subscribe(root(), "bob", "a"), 0); // no user directory yet
    // An empty folder name makes just the user's own directory, where subscribed.ctl is kept.
    store.createfolder(root(), "bob", "");
    EXPECT_EQ(store.subscribe(root(), "bob", "a"), 1);
    EXPECT_EQ(store.subscribe(root(), "bob", "B"), 1);
    EXPECT_EQ(store.subscribe(root(), "bob", "c"), 1);
    // Names are compared without regard to case, so this is a duplicate of B; the file keeps the
    // spelling given first.
    EXPECT_EQ(store.subscribe(root(), "bob", "b"), 0);
    // The file holds one name a line, so a line break in a name would add lines of its own.
    EXPECT_EQ(store.subscribe(root(), "bob", "x\r\n!y"), 0);
    EXPECT_EQ(store.issubscribed(root(), "bob", "A"), 1);
    EXPECT_EQ(store.unsubscribe(root(), "bob", "a"), 1);
    EXPECT_EQ(readfile(t.sub("bob/subscribed.ctl")), "!\r\nB\r\nc\r\n");
    stringlist list;
    store.listsubscriptions(list, root(), "bob");
    EXPECT_EQ(list.count(), 2u);
    EXPECT_EQ(store.unsubscribe(root(), "bob", "b"), 1);
    EXPECT_EQ(store.unsubscribe(root(), "bob", "c"), 1);
    // The file goes with the last subscription instead of staying as a bare "!" line.
    EXPECT_FALSE(exists(t.sub("bob/subscribed.ctl")));
}

TEST_F(mailboxes, sharedfslockfilesexcludeotherprocesses)
{
    // The lock file lives inside the folder, which is therefore made before the children start.
    store.createfolder(root(), "bob", "inbox");
    writefile(t.sub("counter"), "0");
    const int children = 4, rounds = 20;
    std::vector<pid_t> pids;
    for (int c = 0; c < children; c++) {
        pid_t pid = fork();
        if (pid == 0) {
            mailstore own;
            own.sharedfs = 1;
            for (int i = 0; i < rounds; i++) {
                refstring name;
                own.lock(name, root(), "bob", "inbox", 1);
                if (name.isempty())
                    _exit(2);
                int n = std::stoi(readfile(t.sub("counter")));
                // The pause between reading and writing widens the gap in which a second process
                // could read the same number. If the lock failed to exclude it, an increment would
                // be lost and the total would fall short of 4 * 20 = 80.
                usleep(200);
                writefile(t.sub("counter"), std::to_string(n + 1));
                own.unlock(name);
            }
            _exit(0);
        }
        pids.push_back(pid);
    }
    for (pid_t pid : pids)
        EXPECT_TRUE(exitedcleanly(pid));
    EXPECT_EQ(readfile(t.sub("counter")), std::to_string(children * rounds));
    EXPECT_FALSE(exists(inbox() + "/lockq.ctl"));
}

TEST_F(mailboxes, stalelockfileisreplaced)
{
    setstoredebughook([](const char*) {});
    store.createfolder(root(), "bob", "inbox");
    std::string lockfile = inbox() + "/lockq.ctl";
    writefile(lockfile, "");
    // 700 seconds is old enough for the lock to count as left behind, so the call below takes it
    // over instead of waiting for an unlock that will not come.
    time_t old = time(nullptr) - 700;
    struct utimbuf times = {old, old};
    utime(lockfile.c_str(), &times);
    store.sharedfs = 1;
    refstring name;
    store.lock(name, root(), "bob", "inbox", 1);
    EXPECT_STREQ(name.c_str(), lockfile.c_str());
    store.unlock(name);
    // unlock empties the name, so the string no longer stands for a held lock.
    EXPECT_TRUE(name.isempty());
    EXPECT_FALSE(exists(lockfile));
    setstoredebughook(nullptr);
}

TEST_F(mailboxes, internallockisprocesswidelock4)
{
    // sharedfs keeps its default here, so lock answers a fixed word instead of a path, and it does
    // so although bob/inbox was never made. unlock accepts that word just as it does a path.
    refstring name;
    store.lock(name, root(), "bob", "inbox", 1);
    EXPECT_STREQ(name.c_str(), "internal");
    store.unlock(name);
}

} // namespace
