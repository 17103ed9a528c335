// Account and folder actions run from scripts over a temporary installation:
// an accounts file, mailboxes in a store, user homes and a start page.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <unistd.h>

#include "core/configfile.h"
#include "core/lists.h"
#include "script/scriptengine.h"
#include "store/mailstore.h"
#include "testsupport/scratchdir.h"
#include "testsupport/scriptcapture.h"

namespace {

using testsupport::capture;
using testsupport::readfile;
using testsupport::writefile;

// The number of stored messages (ten-digit names) in a directory.
int messages(const std::string& dir)
{
    int n = 0;
    std::error_code ec;
    // With the error code overload a missing directory gives an empty range rather than an
    // exception, so a folder that was never created counts as 0 messages.
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec))
        if (entry.path().filename().string().size() == 10 && entry.path().extension().empty())
            n++;
    return n;
}

// Fixture with a complete small installation, built anew for each test. The engine works on the
// fixture's own store and configuration, so a test can run an action from a script and then look
// at the account list, the accounts file or the directories directly. Scripts go in through run()
// as ann with a message, or through page() with a name and password as a web request would.
class localactions : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(t.path.empty());
        std::filesystem::create_directories(t.sub("data"));
        for (const char* d : {"server", "mail", "home"})
            std::filesystem::create_directories(t.sub(d));
        writefile(t.sub("data/index.html"), "<p>start</p>\n");
        writefile(t.sub("data/accounts"), "# accounts\n");
        // The configuration names every location under the scratch directory. The news and shared
        // directories are named but not created.
        writefile(t.sub("data/mail.txt"), "ACCOUNTS " + t.sub("data/accounts") + "\nMAILBOX " + t.sub("mail") +
                                              "\nUSERROOT " + t.sub("home") + "\nNEWSBOX " + t.sub("news") +
                                              "\nSHAREDBOX " + t.sub("shared") + "\n");
        config = std::make_unique<configfile>(refstring(t.sub("data/mail.txt").c_str()));
        config->load(SERVICE_MAIL, 1);
        // Owners come before the accounts they own: root first, then ann under root, sub under
        // ann, and bob under root.
        for (const char* const* a : {names[0], names[1], names[2], names[3]})
            ASSERT_TRUE(config->adduser(a[0], a[1], a[2], "", ""));
        config->setsubrights("ann", 3); // ann may hand out POP and IMAP only
        // Writes the four accounts to the file, which the tests later read back to see changes
        // arrive there.
        ASSERT_TRUE(config->saveaccounts());
        // "../data/index.html" is the start page seen from the program's directory.
        ASSERT_EQ(getcwd(cwd, sizeof cwd), cwd);
        // The working directory belongs to the whole process, so the old one is kept in cwd and
        // restored in TearDown().
        ASSERT_EQ(chdir(t.sub("server").c_str()), 0);
        engine = std::make_unique<scriptengine>(&store, config.get());
        engine->setdebugsink(&log);
        engine->setstdoutsink(&out);
        // The last argument 0 runs scripts with the full set of actions; accountchanges passes 1
        // to get a user's own script, which lacks the account actions.
        engine->setscript(refstring(t.path.c_str()), 0);
    }
    void TearDown() override
    {
        // The engine holds a plain pointer to the configuration, so it has to go first.
        engine.reset();
        config.reset();
        // A static call: the account list is not tied to one configfile object, and entries left
        // in it could reach the next test.
        configfile::clearaccounts();
        // Leaves the scratch directory before the member t is destroyed and the directory with it.
        EXPECT_EQ(chdir(cwd), 0);
    }

    // Runs the script over `message` (none: a page-like run) and answers what it printed.
    std::string run(const std::string& text, const std::string& message = "")
    {
        // The counter gives each run a new file name, so no script text is ever read from an
        // earlier run's file.
        std::string path = t.sub("script" + std::to_string(++counter) + ".wds");
        writefile(path, text + "\n");
        // The sink collects across runs, so it is emptied to return only what this script prints.
        out.bytes.clear();
        engine->loadmessage(refstring(message.c_str()), "ann", "example.net", 1, 0);
        engine->runscript(refstring(message.c_str()), refstring(path.c_str()));
        return out.bytes;
    }
    // The same as a page of a request by user with password.
    std::string page(const std::string& user, const std::string& secret, const std::string& text)
    {
        std::string path = t.sub("page" + std::to_string(++counter) + ".wds");
        writefile(path, text + "\n");
        out.bytes.clear();
        // Clears the message and the user ann that an earlier run() may have set, so that the
        // rights come only from the name and password passed to readrequest() next.
        engine->loadmessage("", "", "", 0, 0);
        engine->readrequest(refstring(user.c_str()), refstring(secret.c_str()), "example.net");
        engine->runscript("", refstring(path.c_str()));
        return out.bytes;
    }
    // Stores the text in ann's inbox through the mail store and returns the path of the stored
    // file, which run() takes as its message.
    std::string deliver(const std::string& text)
    {
        std::string source = t.sub("incoming" + std::to_string(++counter));
        writefile(source, text);
        refstring stored;
        int moved = 1;
        store.deliver(stored, refstring(source.c_str()), refstring(t.sub("mail").c_str()), "ann", "inbox", 0,
                      "<id@example>", &moved);
        EXPECT_FALSE(stored.isempty());
        return stored.c_str();
    }
    // Answers the limit in bytes as the store keeps it, without going through the engine.
    uint64_t quota(const char* user)
    {
        uint64_t q = 0;
        uint32_t when = 0;
        store.getusage(refstring(t.sub("mail").c_str()), user, "inbox", q, when);
        return q;
    }

    // Each row is name, password and owner; the root account has no owner.
    static constexpr const char* names[4][3] = {
        {"root", "rootpw", ""}, {"ann", "annpw", "root"}, {"sub", "subpw", "ann"}, {"bob", "bobpw", "root"}};
    // Members are destroyed in reverse order, so the directory goes last, after the store and the
    // engine that use it.
    testsupport::scratchdir t{"wdaccounts"};
    char cwd[4096] = "";
    mailstore store;
    std::unique_ptr<configfile> config;
    std::unique_ptr<scriptengine> engine;
    capture log, out;
    int counter = 0;
};

TEST_F(localactions, accountchanges)
{
    // Each print adds one digit, 0 for success and 1 for failure. Here adding works (0), the right
    // password works (0) and the wrong one does not (1), giving "001".
    EXPECT_EQ(run("adduser(carl, carlpw)\nprint($_ERROR)\nlogin(carl, carlpw)\nprint($_ERROR)\n"
                  "login(carl, wrong)\nprint($_ERROR)"),
              "001");
    EXPECT_TRUE(std::filesystem::is_directory(t.sub("mail/carl/inbox")));
    EXPECT_NE(readfile(t.sub("data/accounts")).find("carl:"), std::string::npos);
    // An existing name stays as it was.
    EXPECT_EQ(run("adduser(ann, other)\nprint($_ERROR)\nlogin(ann, annpw)\nprint($_ERROR)"), "10");
    // Without an owner: the administrator of the name's domain.
    EXPECT_EQ(run("adduser(dave@example.com, pw)\nprint($_ERROR)"), "0");
    stringlist subs;
    config->listsubaccounts(subs, "root@example.com");
    refstring first;
    ASSERT_TRUE(subs.popfront(first));
    EXPECT_STREQ(first.c_str(), "dave@example.com");
    // Names that cannot be a directory or a line of the file.
    EXPECT_EQ(run("adduser(\"../evil\", pw)\nprint($_ERROR)\nadduser(a:b, pw)\nprint($_ERROR)"), "11");

    // Only the first service named is set, but the web directories are made.
    EXPECT_EQ(run("moduser(ann, imap web)\nprint($_ERROR)"), "0");
    // The value 2 is IMAP alone. The word "web" adds no right, but the start page is copied into
    // public_html. No public_ftp appears, since FTP was not named.
    EXPECT_EQ(config->getrights("ann"), 2u);
    EXPECT_EQ(readfile(t.sub("home/ann/public_html/index.html")), "<p>start</p>\n");
    EXPECT_FALSE(std::filesystem::exists(t.sub("home/ann/public_ftp")));

    // The script gives the quota in megabytes and the store keeps bytes: 10 becomes 10485760.
    EXPECT_EQ(run("setquota(ann, 10)\nprint($_ERROR)"), "0");
    EXPECT_EQ(quota("ann"), 10u * 1048576u);
    // 4096 megabytes is 4294967296 bytes, exactly 2 to the power of 32. A 32-bit product would
    // wrap to 0, so this checks that the sum is done in 64 bits.
    EXPECT_EQ(run("setquota(ann, 4096)"), "");
    EXPECT_EQ(quota("ann"), 4096ull * 1048576u);

    EXPECT_EQ(run("setpass(ann, fresh)\nprint($_ERROR)\nlogin(ann, fresh)\nprint($_ERROR)"), "00");
    EXPECT_EQ(run("deluser(ann)\nprint($_ERROR)\nlogin(ann, fresh)\nprint($_ERROR)"), "01");
    EXPECT_FALSE(std::filesystem::exists(t.sub("mail/ann")));
    EXPECT_FALSE(std::filesystem::exists(t.sub("home/ann")));
    // The leading newline ties the match to the start of a line, so "ann:" inside another entry
    // does not count.
    EXPECT_EQ(readfile(t.sub("data/accounts")).find("\nann:"), std::string::npos);
    for (const char* missing : {"moduser(nobody, POP)", "setquota(nobody, 1)", "setpass(nobody, x)", "deluser(nobody)"})
        EXPECT_EQ(run(std::string(missing) + "\nprint($_ERROR)"), "1") << missing;

    // A user's own script does not know these actions.
    engine->setscript(refstring(t.path.c_str()), 1);
    // The brackets make an empty value visible. An action that is not known sets no error value at
    // all, unlike a refused one, which sets 1.
    EXPECT_EQ(run("deluser(bob)\nprint([$_ERROR])"), "[]");
    EXPECT_TRUE(config->userexists("bob"));
}

TEST_F(localactions, pagesactwiththerequestusersrights)
{
    // The rows run in order and build on each other. Row 12 changes sub's password to "newsub" and
    // row 13 ann's to "newann", and the rows after them log in with those. Moving a row can
    // therefore break later ones.
    struct row {
        const char* user;
        const char* secret;
        const char* action;
        const char* error;
    } rows[] = {
        {"ann", "wrong", "setpass(ann, x)", "1"},
        {"ann", "wrong", "login(ann, annpw)", "0"}, // a check, open to every page
        {"", "", "setpass(bob, x)", "1"},
        {"ann", "annpw", "setpass(root, x)", "1"},
        {"ann", "annpw", "deluser(bob)", "1"},
        {"ann", "annpw", "setquota(bob, 1)", "1"},
        {"ann", "annpw", "moduser(sub, FTP)", "1"}, // beyond ann's sub-account rights
        {"ann", "annpw", "adduser(eve, pw)", "1"},   // the owner would be root
        {"ann", "annpw", "moduser(sub, IMAP)", "0"},
        {"ann", "annpw", "setquota(sub, 5)", "0"},
        {"ann", "annpw", "adduser(eve, pw, ann)", "0"},
        {"ann", "annpw", "setpass(sub, newsub)", "0"},
        {"ann", "annpw", "setpass(ann, newann)", "0"},
        {"sub", "newsub", "setpass(ann, x)", "1"},
        {"ann", "newann", "deluser(sub)", "0"},
        {"root", "rootpw", "setpass(bob, newbob)", "0"},
    };
    for (const row& r : rows)
        EXPECT_EQ(page(r.user, r.secret, std::string(r.action) + "\nprint($_ERROR)"), r.error) << r.user << " " << r.action;
    // Error codes alone do not show that anything happened, so the end state is checked too: bob's
    // new password, sub gone, eve added under ann.
    EXPECT_EQ(config->checkpassword("bob", "newbob"), 1);
    EXPECT_FALSE(config->userexists("sub"));
    EXPECT_TRUE(config->userexists("eve"));
}

TEST_F(localactions, foldersandthecurrentmessage)
{
    std::string message = deliver("Subject: Hello\r\nMessage-ID: <m1@example>\r\n\r\nbody\r\n");
    // The user's folders are directories directly below this one, next to the inbox that deliver()
    // fills.
    std::string box = t.sub("mail/ann/");
    // A copy that cannot be stored leaves the message where it is.
    run("copy(Archive)\nmove(\"../x\")", message);
    EXPECT_EQ(messages(box + "Archive"), 1);
    EXPECT_TRUE(testsupport::exists(message));
    // A move that works stores the message in the new folder and removes the original, unlike the
    // failed one above.
    run("move(Junk)", message);
    EXPECT_EQ(messages(box + "Junk"), 1);
    EXPECT_FALSE(testsupport::exists(message));

    // From mail/ann the second name would lead to "escape" at the top of the scratch directory, so
    // that is where its absence is checked.
    run("create(a/b)\ncreate(\"../../escape\")");
    EXPECT_TRUE(std::filesystem::is_directory(box + "a/b"));
    EXPECT_FALSE(std::filesystem::exists(t.sub("escape")));
    std::string listed = run("list($v, \"*\")\nprint($v)");
    for (const char* name : {"Archive", "Junk", "a/b", "inbox"})
        EXPECT_NE(listed.find(name), std::string::npos) << listed;
    EXPECT_NE(listed.find("\r\n"), std::string::npos);
    // Only a/b may disappear. A delete without a folder name must not be taken for the mailbox
    // itself, so the inbox has to survive.
    run("delete(a/b)\ndelete(\"\")\nset $none = \"\"\ndelete($none)");
    EXPECT_FALSE(std::filesystem::exists(box + "a/b"));
    EXPECT_TRUE(std::filesystem::is_directory(box + "inbox"));

    std::string second = deliver("Subject: Two\r\nX-A: 1\r\n\r\nsecond body\r\n");
    // After raw, $b holds the stored message with its headers instead of the body alone.
    EXPECT_EQ(run("raw\nprint($b)", second), "Subject: Two\r\nX-A: 1\r\n\r\nsecond body\r\n");
    // save() takes headers and body and puts the blank line between them itself: "Subject: New"
    // with its CRLF, another CRLF, then "new body". The old X-A header is gone because the whole
    // file is replaced.
    run("save(\"Subject: New\\r\\n\", \"new body\")", second);
    EXPECT_EQ(readfile(second), "Subject: New\r\n\r\nnew body");
    // Without a message there is nothing to rewrite.
    EXPECT_EQ(run("save(x, y)"), "");

    // A page acts on its user's folders only when the password checks.
    page("ann", "wrong", "create(fromwrong)");
    EXPECT_FALSE(std::filesystem::exists(box + "fromwrong"));
    EXPECT_EQ(page("ann", "wrong", "list($v, \"*\")\nprint([$v])"), "[]");
    page("ann", "annpw", "create(fromright)");
    EXPECT_TRUE(std::filesystem::is_directory(box + "fromright"));
}

} // namespace
