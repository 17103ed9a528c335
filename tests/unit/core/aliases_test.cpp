#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <thread>

#include "core/accounts_helpers.h"
#include "core/configfile.h"

namespace {

class aliases : public scratchconfig {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(scratchconfig::SetUp());
        writefile(dir + "/aliases.txt",
                  "Staff: ann, bob@remote, staff@other\r\n"
                  "a: b\n"
                  "b: a\n"
                  "wide: ok@remote, a\n"
                  "self: self@elsewhere\n"
                  "#hidden: x@y\n"
                  "nocolon x@y\n"
                  "empty:   \n"
                  "local: x@far\n"
                  "last: final@remote"); // no line feed
        writefile(dir + "/virtusers.txt",
                  "jane@sales jane|sales\n"
                  "@sales catchbox\n"
                  "onlykey\n"
                  "key a , b\n"
                  "@catch postmaster@catch\n"
                  "loopx@v loopy@v\n"
                  "loopy@v loopx@v\n"
                  "  list@here one@remote,two@remote\n");
        config->loadaliases((dir + "/aliases.txt").c_str());
        config->loadvirtusers((dir + "/virtusers.txt").c_str());
    }
};

TEST_F(aliases, expansiontable)
{
    struct row {
        const char* address;
        int addself;
        const char* expected;
        bool found;
    } rows[] = {
        // the last target comes first; the same local part is not expanded
        {"staff@here", 1, "staff@other|bob@remote|ann", true},
        {"STAFF", 0, "staff@other", true},
        // a loop fails the whole expansion, also next to a good branch
        {"a@here", 1, "", false},
        {"wide", 1, "", false},
        {"self", 1, "self@elsewhere", true},
        // a virtual user wins over an alias
        {"JANE@SALES", 1, "jane|sales", true},
        {"plain@nowhere", 1, "plain@nowhere", true},
        {"plain@nowhere", 0, "", false},
        // virtual domains are not tried for the address itself
        {"nobody@sales", 0, "", false},
        {"list@here", 0, "two@remote|one@remote", true},
        {"hidden", 0, "", false},
        {"empty", 1, "empty", true},
        {"last", 1, "final@remote", true},
        // without add-self a plain target is no expansion and is dropped
        {"last", 0, "", true},
        {"loopx@v", 1, "", false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::string(r.address) + " " + std::to_string(r.addself));
        stringlist out;
        out.pushback("before");
        int answer = config->expandalias(out, r.address, r.addself);
        EXPECT_EQ(answer != 0, r.found);
        out.dropfront();
        EXPECT_EQ(joined(out), r.expected);
    }
}

TEST_F(aliases, virtualusersanddomains)
{
    struct row {
        const char* address;
        int trydomain;
        const char* expected;
        int answer;
    } rows[] = {
        {"nobody@sales", 1, "catchbox", 1},
        {"nobody@sales", 0, "", 0},
        {"jane@Sales", 0, "jane|sales", 1},
        // a catch-all that points into its own domain ends there
        {"someone@catch", 1, "postmaster@catch", 1},
        {"loopx@v", 1, "", 0},
        {"nobody@elsewhere", 1, "", 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.address);
        stringlist out;
        EXPECT_EQ(config->expandvirtuser(out, r.address, r.trydomain), r.answer);
        EXPECT_EQ(joined(out), r.expected);
    }
    // A key without '@' is an alias; targets keep a blank before the comma.
    refstring key = "KEY";
    EXPECT_EQ(config->getalias(key), 1);
    EXPECT_STREQ(key.c_str(), "b");
    stringlist all;
    config->aliases.findall(all, "key");
    EXPECT_EQ(joined(all), "b|a ");
    refstring only = "onlykey";
    EXPECT_EQ(config->getalias(only), 0);
    EXPECT_STREQ(only.c_str(), "onlykey");
    // Reloading empties the tables first; a missing file leaves them empty.
    config->loadaliases((dir + "/gone.txt").c_str());
    config->loadvirtusers((dir + "/gone.txt").c_str());
    stringlist out;
    EXPECT_EQ(config->expandvirtuser(out, "nobody@sales", 1), 0);
    EXPECT_EQ(config->getalias(key = "key"), 0);
}

TEST_F(aliases, depthguardallowslongchains)
{
    std::string text;
    for (int i = 0; i < 60; i++)
        text += "c" + std::to_string(i) + ": c" + std::to_string(i + 1) + "\n";
    text += "c60: end@remote\n";
    for (int i = 0; i < 150; i++)
        text += "d" + std::to_string(i) + ": d" + std::to_string(i + 1) + "\n";
    writefile(dir + "/chains.txt", text);
    config->loadaliases((dir + "/chains.txt").c_str());
    stringlist out;
    EXPECT_NE(config->expandalias(out, "c0", 1), 0);
    EXPECT_EQ(joined(out), "end@remote");
    stringlist deep;
    EXPECT_EQ(config->expandalias(deep, "d0", 1), 0);
    EXPECT_EQ(deep.count(), 0u);
    // A failed expansion leaves nothing behind for the next one on the thread.
    stringlist again;
    EXPECT_NE(config->expandalias(again, "c0", 1), 0);
    // Another thread's expansion has its own depth.
    std::thread other([&] {
        stringlist mine;
        EXPECT_NE(config->expandalias(mine, "c0", 1), 0);
    });
    other.join();
}

TEST_F(aliases, forwardfiles)
{
    config->set(&configsettings::USERROOT, (dir + "/home").c_str());
    config->set(&configsettings::DEFAULT, "default.example");
    config->localdomains.insert("here", "");
    ::mkdir((dir + "/home").c_str(), 0700);
    ::mkdir((dir + "/home/ann").c_str(), 0700);
    writefile(dir + "/home/ann/.forward", "remote@far.example\r\nlocal@here\n\n   \nbare\nstaff@DEFAULT.example  \nx@far");
    stringlist out;
    EXPECT_EQ(config->expandforward(out, "ann", "here"), 5);
    EXPECT_EQ(joined(out), "remote@far.example|x@far|bare|staff@other|bob@remote|ann|x@far");
    // No file, and a name that would leave the root.
    stringlist none;
    EXPECT_EQ(config->expandforward(none, "bob", "here"), 0);
    EXPECT_EQ(config->expandforward(none, "../ann", "here"), 0);
    EXPECT_EQ(none.count(), 0u);
    // A fanned-out account keeps its .forward in its fanned-out root.
    config->adduser("abc", "pw", "", "", "");
    config->setuserflags("abc", 1);
    ::mkdir((dir + "/home/_global").c_str(), 0700);
    ::mkdir((dir + "/home/_global/h").c_str(), 0700);
    ::mkdir((dir + "/home/_global/h/t").c_str(), 0700);
    ::mkdir((dir + "/home/_global/h/t/abc").c_str(), 0700);
    writefile(dir + "/home/_global/h/t/abc/.forward", "far@remote\n");
    stringlist fanned;
    EXPECT_EQ(config->expandforward(fanned, "abc", "here"), 1);
    EXPECT_EQ(joined(fanned), "far@remote");
    // A web-host section's user root for the domain wins.
    config->symbols->insert("site.example/=userroot", (dir + "/site").c_str());
    ::mkdir((dir + "/site").c_str(), 0700);
    ::mkdir((dir + "/site/abc").c_str(), 0700);
    writefile(dir + "/site/abc/.forward", "site@remote\n");
    stringlist site;
    EXPECT_EQ(config->expandforward(site, "abc", "site.example"), 1);
    EXPECT_EQ(joined(site), "site@remote");
}

} // namespace
