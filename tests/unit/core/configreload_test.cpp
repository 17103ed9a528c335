// When a configuration object reads its files again, and what readers on
// other threads see meanwhile.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <future>
#include <sys/stat.h>
#include <thread>

#include "core/configtesthelp.h"
#include "core/locks.h"
#include "testsupport/keptanswers.h"

using namespace configtest;

namespace {

class configreload : public scratch {
public:
    // Sets a file's modification time to exactly `t`.
    static void settime(const std::string& path, const timespec& t)
    {
        timespec times[2] = {t, t};
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }
    static timespec mtime(const std::string& path)
    {
        struct stat sb;
        EXPECT_EQ(stat(path.c_str(), &sb), 0);
        return sb.st_mtim;
    }
};

using strings = std::vector<std::string>;

} // namespace

TEST_F(configreload, ChangeWithinTheSameSecondIsRead)
{
    std::string path = write("wdmail.txt", "MAXHOPS 11\n");
    configfile cf(refstring(path.c_str()));
    cf.load(0, 1);
    EXPECT_EQ(cf.MAXHOPS, 11);
    timespec t = mtime(path);

    // Same size, same inode, same second: only the nanoseconds differ.
    write("wdmail.txt", "MAXHOPS 22\n");
    settime(path, timespec{t.tv_sec, t.tv_nsec == 0 ? 1 : t.tv_nsec - 1});
    cf.load(0, 1);
    EXPECT_EQ(cf.MAXHOPS, 22);

    // A file put in place by rename with the very same time: the inode differs.
    t = mtime(path);
    std::string next = write("next.txt", "MAXHOPS 33\n");
    settime(next, t);
    ASSERT_EQ(rename(next.c_str(), path.c_str()), 0);
    cf.load(0, 1);
    EXPECT_EQ(cf.MAXHOPS, 33);

    // An older file copied back.
    write("wdmail.txt", "MAXHOPS 44\n");
    settime(path, timespec{t.tv_sec - 3600, 0});
    cf.load(0, 1);
    EXPECT_EQ(cf.MAXHOPS, 44);

    // Nothing changed: no parse (a parse would put MAXHOPS back to 44).
    cf.MAXHOPS = 99;
    cf.load(0, 1);
    EXPECT_EQ(cf.MAXHOPS, 99);
}

TEST_F(configreload, RemovedLinesAndGrowingTables)
{
    std::string path = write("wdmail.txt", "DOMAIN gone.example\nRELAY\nVIRTUSERTABLE v.txt\n");
    configfile cf(refstring(path.c_str()));
    cf.load(0, 1);
    EXPECT_EQ(cf.RELAY, 1);
    timespec t = mtime(path);
    write("wdmail.txt", "MAXHOPS 3\n");
    settime(path, timespec{t.tv_sec + 1, 0});
    cf.load(0, 1);
    EXPECT_EQ(cf.RELAY, 0);
    EXPECT_FALSE(hassymbol(cf, "/=DOMAIN"));
    EXPECT_TRUE(intable(cf.localdomains, "gone.example")); // only clearmaps empties it
    EXPECT_STREQ(cf.virtuserpath.c_str(), "v.txt");        // side-file paths survive
    cf.clearmaps();
    EXPECT_FALSE(intable(cf.localdomains, "gone.example"));
}

TEST_F(configreload, IncludedFileAndMissingFiles)
{
    std::string inc = write("inc.txt", "MAXHOPS 5\n");
    std::string path = write("wdmail.txt", "INCLUDE inc.txt\nINCLUDE later.txt\n");
    configfile cf(refstring(path.c_str()));
    cf.load(0, 1);
    EXPECT_EQ(cf.MAXHOPS, 5);

    write("later.txt", "RELAY\n"); // not known yet: no parse
    cf.load(0, 1);
    EXPECT_EQ(cf.RELAY, 0);

    timespec t = mtime(inc);
    write("inc.txt", "MAXHOPS 6\n");
    settime(inc, timespec{t.tv_sec + 1, 0});
    cf.load(0, 1);
    EXPECT_EQ(cf.MAXHOPS, 6);
    EXPECT_EQ(cf.RELAY, 1);

    // A file that disappears keeps the configuration in force.
    ASSERT_EQ(unlink(inc.c_str()), 0);
    ASSERT_EQ(unlink(path.c_str()), 0);
    cf.load(0, 1);
    EXPECT_EQ(cf.MAXHOPS, 6);

    // An object whose file does not exist holds the defaults.
    configfile none(refstring((dir + "/absent.txt").c_str()));
    none.load(3, 1);
    EXPECT_EQ(none.MAXHOPS, 25);
    EXPECT_EQ(none.SERVICE, 3);
}

TEST_F(configreload, AliasesChangeRebuildsSectionEntries)
{
    std::string aliases = write("aliases.txt", "staff: ann\n");
    std::string path = write("wdweb.txt", "ALIAS aliases.txt\n<VDIR /p>\nAUTH staff\n</VDIR>\n");
    configfile cf(refstring(path.c_str()));
    cf.load(2, 1);
    EXPECT_EQ(symbols(cf, "/p/=AUTH"), (strings{"ann"}));

    timespec t = mtime(aliases);
    write("aliases.txt", "staff: bob\n");
    settime(aliases, t); // same time, other size
    cf.load(2, 1);
    EXPECT_EQ(symbols(cf, "/p/=AUTH"), (strings{"bob"}));
}

TEST_F(configreload, TwoObjectsOneFile)
{
    std::string path = write("wdmail.txt", "ROUTE a.example 1\n");
    configfile listeners(refstring(path.c_str())), queue(refstring(path.c_str()));
    listeners.load(0, 1);
    queue.load(1, 1);
    listeners.clearmaps();
    EXPECT_FALSE(intable(listeners.routes, "a.example"));
    EXPECT_TRUE(intable(queue.routes, "a.example"));
}

// A reader on another thread sees either the old or the new configuration,
// never the defaults in between.
TEST_F(configreload, ReadersNeverSeeDefaultsDuringReparse)
{
    const char* versions[2] = {"MAXSERVERS 7\nNOANONYMOUS\nPREFIX pop.\nMAILBOX one\nSMTPLOGIN\n",
                               "MAXSERVERS 7\nNOANONYMOUS\nPREFIX pop.\nMAILBOX two/longer\nSMTPLOGIN\n"};
    std::string path = write("wdmail.txt", versions[0]);
    configfile cf(refstring(path.c_str()));
    cf.load(0, 1);

    std::atomic<bool> stop{false};
    std::atomic<int> bad{0}, reads{0};
    std::thread reader([&] {
        while (!stop) {
            {
                // Plain ints that the reparse assigns under lock 0.
                lockguard g(0);
                if (cf.MAXSERVERS != 7 || cf.ANONYMOUS != 0 || cf.SMTPLOGIN != 1)
                    bad++;
            }
            if (symbol(cf, "/=PREFIX") != "pop.")
                bad++;
            refstring box = cf.setting(&configsettings::MAILBOX);
            if (!box.equals("one") && !box.equals("two/longer"))
                bad++;
            reads++;
        }
    });
    for (int i = 1; i <= 200; i++) {
        write("wdmail.txt", versions[i % 2]);
        cf.load(0, 1);
    }
    while (reads < 1000)
        std::this_thread::yield();
    stop = true;
    reader.join();
    EXPECT_EQ(bad, 0);
    EXPECT_STREQ(cf.MAILBOX.c_str(), "one");
}

// A caller that already holds lock 0 while another thread reparses neither
// deadlocks nor waits for the other's parse.
TEST_F(configreload, LoadUnderLockZeroDoesNotDeadlock)
{
    std::string path = write("wdmail.txt", "MAXHOPS 1\n");
    configfile cf(refstring(path.c_str()));
    std::thread other([&] {
        for (int i = 0; i < 100; i++) {
            write("wdmail.txt", i % 2 ? "MAXHOPS 1\n" : "MAXHOPS 2\n");
            cf.load(0, 1);
        }
    });
    for (int i = 0; i < 100; i++) {
        lockguard g(0);
        cf.load(0, 1);
    }
    other.join();
    SUCCEED();
}

// Symbol and string-setting look-ups run on every web request: they must not
// queue behind lock 0, which log rotation, account changes and reloads hold.
TEST_F(configreload, LookupsDoNotWaitForLockZero)
{
    std::string path = write("wdweb.txt", "WWWROOT /srv/www\n<VDIR /p>\nAUTH ann\nAUTH bob\n</VDIR>\n");
    configfile cf(refstring(path.c_str()));
    cf.load(2, 1);
    std::promise<std::vector<std::string>> seen;
    std::future<std::vector<std::string>> result = seen.get_future();
    std::thread reader;
    {
        lockguard g(0);
        reader = std::thread([&] {
            std::vector<std::string> got = symbols(cf, "/p/=AUTH");
            got.push_back(symbol(cf, "/=PREFIX"));
            got.push_back(cf.setting(&configsettings::WWWROOT).c_str());
            seen.set_value(got);
        });
        // Bounded: without the fix the reader only finishes once this scope ends.
        EXPECT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    }
    reader.join();
    EXPECT_EQ(result.get(), (strings{"bob", "ann", "mail.", "/srv/www"}));
}

TEST_F(configreload, SymbolLookupsFollowEveryReload)
{
    std::string path = write("wdmail.txt", "SYMBOL /=COLOUR red\nSYMBOL /=EMPTY\n");
    configfile cf(refstring(path.c_str()));
    cf.load(0, 1);
    struct row {
        const char* key;
        int found;
        const char* value;
    };
    auto check = [&cf](const std::vector<row>& rows) {
        testsupport::askeachtwice(rows, [&cf](const row& r) {
            SCOPED_TRACE(r.key);
            refstring k(r.key);
            EXPECT_EQ(cf.getsymbol(k), r.found);
            EXPECT_STREQ(k.c_str(), r.value);
        });
    };
    check({{"/=COLOUR", 1, "red"}, {"/=colour", 1, "red"}, {"/=EMPTY", 1, ""}, {"/=MISSING", 0, ""}});

    timespec t = mtime(path);
    write("wdmail.txt", "SYMBOL /=COLOUR blue\nSYMBOL /=MISSING here\n");
    settime(path, timespec{t.tv_sec + 1, 0});
    cf.load(0, 1);
    check({{"/=COLOUR", 1, "blue"}, {"/=colour", 1, "blue"}, {"/=EMPTY", 0, ""}, {"/=MISSING", 1, "here"}});
}
