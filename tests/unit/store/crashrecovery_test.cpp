// What a kill -9 leaves behind: queue message files of never-acknowledged
// mail, and deliveries cut between the rename and the status file or usage.
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <sys/stat.h>
#include <utime.h>

#include "store/mailstore.h"
#include "store/storetestdir.h"

using testsupport::exists;
using testsupport::readfile;
using testsupport::writefile;

namespace {

void age(const std::string& path, time_t seconds)
{
    time_t t = time(nullptr) - seconds;
    utimbuf b{t, t};
    ASSERT_EQ(utime(path.c_str(), &b), 0);
}

class crashrecovery : public ::testing::Test {
protected:
    storetestdir t;
    mailstore store;
    refstring root() const { return t.path.c_str(); }
};

} // namespace

TEST_F(crashrecovery, queuemessagefileswithoutcontrolfilegoonceoldenough)
{
    std::string q = t.sub("queue");
    mkdir(q.c_str(), 0700);
    struct file {
        const char* name;
        bool ctl, tmp;
        time_t age;
        bool kept;
    } files[] = {
        {"WD100", false, false, 600, false}, // never acknowledged: gone
        {"WD101", true, false, 600, true},   // a waiting entry
        {"WD102", false, true, 600, true},   // an entry being written or claimed
        {"WD103", false, false, 0, true},    // may still be receiving its data
    };
    for (const file& f : files) {
        writefile(q + "/" + f.name, "Subject: x\r\n\r\nbody\r\n");
        if (f.ctl)
            writefile(q + "/" + f.name + ".ctl", "");
        if (f.tmp)
            writefile(q + "/" + f.name + ".tmp", "");
        age(q + "/" + f.name, f.age);
    }
    writefile(q + "/RQ1.rmq", "example.test\r\n");
    age(q + "/RQ1.rmq", 600);
    EXPECT_EQ(store.removeorphanmessages(q.c_str(), static_cast<uint32_t>(time(nullptr) - 300)), 1);
    for (const file& f : files)
        EXPECT_EQ(exists(q + "/" + f.name), f.kept) << f.name;
    EXPECT_TRUE(exists(q + "/RQ1.rmq"));
}

TEST_F(crashrecovery, cutdeliveriesgetstatusfilesandtheusageisrecounted)
{
    // Two complete deliveries, then the leftovers of two that were cut.
    for (const char* text : {"Subject: one\r\n\r\nfirst\r\n", "Subject: two\r\n\r\nsecond message\r\n"}) {
        std::string file = t.sub("incoming");
        writefile(file, text);
        refstring path;
        int moved = 1;
        store.deliver(path, file.c_str(), root(), "bob", "inbox", 0, "id@x", &moved);
        ASSERT_FALSE(path.isempty());
    }
    uint64_t quota;
    uint32_t when;
    uint64_t complete = store.getusage(root(), "bob", "inbox", quota, when);
    std::string inbox = t.sub("bob/inbox");
    std::string cut = "Subject: three\r\n\r\nrenamed in, then killed\r\n";
    writefile(inbox + "/0000000003", cut);                     // no status file
    writefile(inbox + "/0000000004", "Subject: four\r\n\r\nx\r\n");
    writefile(inbox + "/0000000004.tmp", "0000000001 12");     // its status half-written
    writefile(inbox + "/0000000001.tmp", "");                  // a stale one beside a good one
    mkdir(t.sub("bob/archive").c_str(), 0700);
    writefile(t.sub("bob/archive/0000000001"), "Subject: old\r\n\r\nkept\r\n");

    EXPECT_GE(store.repairmailboxes(root(), static_cast<uint32_t>(time(nullptr)) + 1), 5);
    for (const char* n : {"0000000001.tmp", "0000000004.tmp"})
        EXPECT_FALSE(exists(inbox + "/" + n)) << n;
    for (const char* n : {"0000000003.ctl", "0000000004.ctl"})
        EXPECT_TRUE(exists(inbox + "/" + n)) << n;
    EXPECT_TRUE(exists(t.sub("bob/archive/0000000001.ctl")));

    // The fresh status file reads as that of a new message with its size and UID.
    storefile* f = store.openstatus((inbox + "/0000000003").c_str(), 1);
    uint32_t flags = 0, arrival = 0, size = 0, uid = 0;
    refstring id;
    ASSERT_EQ(store.readstatusheader(f, flags, arrival, size, uid, id), 1);
    store.close(f);
    EXPECT_EQ(flags & 1u, 1u);
    EXPECT_EQ(size, cut.size());
    EXPECT_EQ(uid, 3u);

    uint64_t all = complete + cut.size() + readfile(inbox + "/0000000004").size() +
                   readfile(t.sub("bob/archive/0000000001")).size();
    EXPECT_EQ(store.getusage(root(), "bob", "inbox", quota, when), all);
    // Nothing left to repair: a second run changes nothing.
    EXPECT_EQ(store.repairmailboxes(root(), static_cast<uint32_t>(time(nullptr)) + 1), 0);
}

TEST_F(crashrecovery, leftoversofcopiesappendsandremovalsgowhensettled)
{
    std::string inbox = t.sub("bob/inbox");
    ASSERT_TRUE(store.createfolder(root(), "bob", "inbox"));
    struct file {
        const char* name;
        time_t age;
        bool kept;
    } files[] = {
        {"WD1234", 600, false},         // an APPEND literal or copy cut short
        {"WD1235", 0, true},            // may still be written
        {"0000000005.ctl", 600, false}, // a removal cut after its message went
        {"0000000007.ctl", 0, false},   // even a fresh one: nothing needs it
        {"0000000006", 600, true},      // a whole message with its status
        {"0000000006.ctl", 600, true},
        {"WDnotours", 600, true},
    };
    for (const file& f : files) {
        writefile(inbox + "/" + f.name, "0000000001:0000000000:0000000003:0000000006:<>\r\n");
        age(inbox + "/" + f.name, f.age);
    }
    store.repairmailboxes(root(), static_cast<uint32_t>(time(nullptr) - 300));
    for (const file& f : files)
        EXPECT_EQ(exists(inbox + "/" + f.name), f.kept) << f.name;
    pairlist listed;
    store.listmessages(listed, root(), "bob", "inbox", 0, 0);
    EXPECT_EQ(listed.count(), 1u);
}
