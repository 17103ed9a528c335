#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <algorithm>
#include <cstring>
#include <sys/resource.h>
#include <thread>
#include <vector>

#include "core/accountsfile.h"
#include "core/accounts_helpers.h"
#include "core/configfile.h"
#include "core/passwordcheck.h"
#include "core/userrecord.h"

namespace {

time_t fakenow = 0;
time_t fakeclock()
{
    return fakenow;
}

class accounts : public scratchconfig {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(scratchconfig::SetUp());
        path = dir + "/accounts";
        config->accountspath = path.c_str();
        fakenow = 0;
        setaccountsclock(fakeclock);
    }
    void TearDown() override
    {
        setaccountsclock(nullptr);
        scratchconfig::TearDown();
    }
    void loadfrom(const std::string& data)
    {
        writefile(path, data);
        config->loadaccounts(path.c_str());
    }
    std::vector<std::string> files()
    {
        std::vector<std::string> names;
        DIR* d = ::opendir(dir.c_str());
        while (dirent* e = d ? ::readdir(d) : nullptr)
            if (e->d_name[0] != '.')
                names.push_back(e->d_name);
        if (d)
            ::closedir(d);
        std::sort(names.begin(), names.end());
        return names;
    }

    std::string path;
};

TEST_F(accounts, goldenfilereadchangedsavedbytebybyte)
{
    loadfrom(readfile(fixturepath("golden_in.txt")));
    stringlist names;
    config->listusers(names);
    EXPECT_EQ(joined(names), "bob@sales|carl|dora|eve|fred|jane|zed");

    ASSERT_EQ(config->setpassword("jane", "secret"), 1);
    ASSERT_EQ(config->setaccountstate("dora", 1, 0, 0), 1);
    ASSERT_EQ(config->adduser("new@Dom", "pw", "root", "", "New Person"), 1);
    ASSERT_EQ(config->disableaccount("NEW@dom"), 1);

    fakenow = 900 * 3 + 10;
    ASSERT_EQ(config->saveaccounts(), 1);
    EXPECT_EQ(readfile(path), readfile(fixturepath("golden_out.txt")));
    EXPECT_EQ(readfile(path + "-BAK3"), readfile(fixturepath("golden_bak.txt")));
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // What was written reads back to the same file.
    config->loadaccounts(path.c_str());
    ASSERT_EQ(config->saveaccounts(), 1);
    EXPECT_EQ(readfile(path), readfile(fixturepath("golden_out.txt")));
}

TEST_F(accounts, fieldsofreadlines)
{
    loadfrom(readfile(fixturepath("golden_in.txt")));
    // Two fields: enabled, level 0, all rights, empty full name.
    EXPECT_EQ(config->getaccountstate("jane"), 1);
    EXPECT_EQ(config->getrights("jane"), 0xffffffffu);
    refstring text;
    EXPECT_EQ(config->getfullname(text, "jane"), 1);
    EXPECT_STREQ(text.c_str(), "");
    // Empty owner and alternate names do not stop the fields after them.
    uint32_t q1 = 0, q2 = 0;
    EXPECT_EQ(config->getquota("dora", q1, q2), 1);
    EXPECT_EQ(q1, 5u);
    EXPECT_EQ(q2, 6u);
    EXPECT_EQ(config->getrights("dora"), 0xffu);
    config->getfullname(text, "dora");
    EXPECT_STREQ(text.c_str(), "Dora D");
    EXPECT_EQ(config->getaccountstate("dora"), 0);
    // Every field of a full line, '|' read back as ':'.
    config->getfullname(text, "BOB@sales");
    EXPECT_STREQ(text.c_str(), "Bob B:ob");
    EXPECT_EQ(config->getlevel("bob@sales"), 2);
    EXPECT_EQ(config->getcatchall("bob@sales"), 1);
    EXPECT_EQ(config->getuserflags("bob@sales"), 1u);
    EXPECT_EQ(config->getsubrights("bob@sales"), 7u);
    EXPECT_EQ(config->getsubquota("bob@sales", q1, q2), 1);
    EXPECT_EQ(q1, 5u);
    EXPECT_EQ(q2, 6u);
    // An empty state field ends the scan after the password.
    uint32_t rights = config->getrights("carl");
    EXPECT_EQ(rights, 0xffffffffu);
    EXPECT_EQ(config->getlevel("carl"), 0);
    // Skipped: overlong, unsafe and empty names, and a name alone.
    EXPECT_EQ(config->userexists(std::string(256, 'x').c_str()), 0);
    EXPECT_EQ(config->userexists("../up"), 0);
    EXPECT_EQ(config->userexists("a/b"), 0);
    EXPECT_EQ(config->userexists("onlyname"), 0);
    // The later of two lines of one name wins; a last line without LF is read.
    EXPECT_EQ(config->getlevel("Eve"), 3);
    EXPECT_EQ(config->userexists("zed"), 1);
    EXPECT_EQ(config->getaccountstate("zed"), 8);
}

TEST_F(accounts, derivedentriesoftheaccounts)
{
    loadfrom(readfile(fixturepath("golden_in.txt")));
    refstring a = "bob@SALES";
    EXPECT_EQ(config->getvirtuser(a), 1);
    EXPECT_STREQ(a.c_str(), "Bob|Sales");
    a = "rob@sales";
    EXPECT_EQ(config->getvirtuser(a), 1);
    EXPECT_STREQ(a.c_str(), "bob@sales");
    a = "bobby@sales";
    EXPECT_EQ(config->getvirtuser(a), 1);
    a = "jane@sales"; // a global account adds nothing
    EXPECT_EQ(config->getvirtuser(a), 0);
    stringlist out;
    EXPECT_EQ(config->expandvirtuser(out, "nobody@sales", 1), 1);
    EXPECT_EQ(joined(out), "Bob|Sales");
    // The referral read from the file, in turn.
    refstring first, second;
    config->getreferral(first, "Bob@Sales");
    config->getreferral(second, "bob@sales");
    EXPECT_NE(std::string(first.c_str()), std::string(second.c_str()));
    EXPECT_TRUE(first.equals("ref1.example") || first.equals("ref2.example"));
}

TEST_F(accounts, backupsrotatebythequarterhour)
{
    loadfrom("jane:{MD5}abc\r\n");
    const time_t base = 1700000100;
    for (int quarter = 0; quarter < 11; quarter++) {
        fakenow = base + 900 * quarter;
        config->setaccountstate("jane", 1, quarter, 0);
        ASSERT_EQ(config->saveaccounts(), 1);
    }
    auto backup = [&](int quarter) {
        return readfile(path + "-BAK" + std::to_string((base + 900 * quarter) / 900 % 10));
    };
    // Ten files in turn; the eleventh quarter hour overwrote the first.
    EXPECT_NE(backup(0).find(":0:10:0:"), std::string::npos);
    for (int quarter = 1; quarter < 10; quarter++)
        EXPECT_NE(backup(quarter).find(":0:" + std::to_string(quarter) + ":0:"), std::string::npos) << quarter;
    // A second save within the same quarter hour writes the same file.
    fakenow += 899 - (fakenow % 900);
    config->setaccountstate("jane", 1, 4, 0);
    ASSERT_EQ(config->saveaccounts(), 1);
    EXPECT_NE(backup(10).find(":0:4:0:"), std::string::npos);
    std::vector<std::string> expected = {"accounts"};
    for (int i = 0; i < 10; i++)
        expected.push_back("accounts-BAK" + std::to_string(i));
    expected.push_back("accounts.lock");
    EXPECT_EQ(files(), expected);
}

TEST_F(accounts, interruptedsaveleavestheoldfilewhole)
{
    std::string old = "jane:{MD5}abc:0:0:0:::0:0:ffffffff::jane:0:ffffffff:0:0\r\n";
    loadfrom(old);
    for (int i = 0; i < 50; i++)
        config->adduser(("user" + std::to_string(i)).c_str(), "pw", "root", "", "");
    // The file size limit makes the write of the new file fail half-way.
    struct rlimit saved;
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    auto oldhandler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    small.rlim_cur = 512;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    int answer = config->saveaccounts();
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, oldhandler);

    EXPECT_EQ(answer, 0);
    EXPECT_EQ(readfile(path), old);
    std::vector<std::string> expected = {"accounts", "accounts.lock"};
    EXPECT_EQ(files(), expected); // no temporary file left behind
}

TEST_F(accounts, savewaitsforanotherwriter)
{
    loadfrom("jane:{MD5}abc\r\n");
    // Another process holds the writer's lock: the save must not wait forever.
    int fd = ::open((path + ".lock").c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    pid_t child = ::fork();
    if (child == 0) {
        int cfd = ::open((path + ".lock").c_str(), O_RDWR);
        ::flock(cfd, LOCK_EX);
        ::sleep(1);
        ::_exit(0);
    }
    ::usleep(200000);
    // The lock goes after a second; the save then proceeds.
    EXPECT_EQ(config->saveaccounts(), 1);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(fd);
    EXPECT_NE(readfile(path).find("jane:{MD5}abc:"), std::string::npos);
}

TEST_F(accounts, withoutapathnothingissaved)
{
    config->accountspath = refstring();
    EXPECT_EQ(config->saveaccounts(), 0);
    // A missing file leaves the table as it was.
    loadfrom("jane:{MD5}abc\r\n");
    config->loadaccounts((dir + "/gone").c_str());
    EXPECT_EQ(config->userexists("jane"), 1);
}

TEST(userrecord, linesscannedlikethefile)
{
    struct row {
        const char* line;
        int ok;
        const char* name;
        int state;
        uint32_t quota1;
        uint32_t rights;
    } rows[] = {
        {"# comment:x", 0, "", 0, 0, 0xffffffffu},
        {"a:b", 1, "a", 0, 0, 0xffffffffu},
        {"a:b:", 1, "a", 0, 0, 0xffffffffu},
        {"a:b:1:2:3:o:alt:7:8:1f", 1, "a", 1, 7, 0x1f},
        {"a:b:x:2", 1, "a", 0, 0, 0xffffffffu},         // non-numeric ends the scan
        {"a:b:-1:0:0:::9", 1, "a", -1, 9, 0xffffffffu}, // signed written, unsigned read
        {"a:b:2:0:0:::12abc:5", 1, "a", 2, 12, 0xffffffffu},
        {"a :b", 1, "a", 0, 0, 0xffffffffu}, // trailing blanks dropped
        {"a", 0, "", 0, 0, 0xffffffffu},
        {"x\x01y:b", 0, "", 0, 0, 0xffffffffu},
        {"..:b", 0, "", 0, 0, 0xffffffffu},
        {".:b", 0, "", 0, 0, 0xffffffffu},
        {"a\\b:b", 0, "", 0, 0, 0xffffffffu},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.line);
        refstring name;
        userrecord rec;
        ASSERT_EQ(parseaccountline(r.line, std::strlen(r.line), name, rec), r.ok);
        if (!r.ok)
            continue;
        EXPECT_STREQ(name.c_str(), r.name);
        EXPECT_EQ(rec.state, r.state);
        EXPECT_EQ(rec.quota1, r.quota1);
        EXPECT_EQ(rec.rights, r.rights);
    }
    // A password longer than 255 characters skips the line; the alternate
    // names have no limit.
    std::string longpw = "a:" + std::string(256, 'p');
    refstring name;
    userrecord rec;
    EXPECT_EQ(parseaccountline(longpw.data(), longpw.size(), name, rec), 0);
    std::string longalt = "a:b:0:0:0:o:" + std::string(1000, 'n') + ":4";
    ASSERT_EQ(parseaccountline(longalt.data(), longalt.size(), name, rec), 1);
    EXPECT_EQ(rec.altnames.length(), 1000u);
    EXPECT_EQ(rec.quota1, 4u);
}

TEST(userrecord, textfieldscannotforgelines)
{
    userrecord rec;
    rec.password = "abc";
    rec.fullname = "Eve\r\nroot:{cleartext}x";
    refstring line = formataccountline("eve", rec, false);
    EXPECT_STREQ(line.c_str(), "eve:{MD5}abc:0:0:0:::0:0:ffffffff::Eve  root|{cleartext}x:0:ffffffff:0:0\r\n");
}

TEST(passwords, storedformsandchecks)
{
    refstring digest = md5hex(refstring("secret"));
    EXPECT_STREQ(digest.c_str(), "5ebe2294ecd0e0f08eab7690d2a6ee69");
    refstring upperdigest = digest;
    upperdigest.upper();
    struct row {
        refstring stored;
        const char* given;
        int expected;
    } rows[] = {
        {"{MD5}" + digest, "secret", 1},
        {"{md5}" + digest, "secret", 1},
        {"{MD5}" + upperdigest, "secret", 1},
        {digest, "secret", 1}, // a bare value is a digest
        {"{MD5}" + digest, "Secret", 0},
        {"{MD5}" + digest + "0", "secret", 0},
        {"{cleartext}Secret", "Secret", 1},
        {"{CLEARTEXT}Secret", "Secret", 1},
        {"{cleartext}Secret", "secret", 0}, // exact: case matters
        {"{cleartext}Secret", "Secret ", 0},
        {"{SHA}abc", "abc", 0},
        {"{crypt}abc", "abc", 0},
        {"{MD5}" + md5hex(refstring("")), "", 0}, // never an empty password
        {"{MD5}", "", 0},
        {"{MD5}", "x", 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::string(r.stored.c_str()) + " / " + r.given);
        EXPECT_EQ(matchstoredpassword(r.stored, r.given), r.expected);
    }
    EXPECT_STREQ(storedpassword("{cleartext}x").c_str(), "{cleartext}x");
    EXPECT_STREQ(storedpassword("secret").c_str(), ("{MD5}" + digest).c_str());
}

TEST_F(accounts, passwordchecksfollowtherecord)
{
    ASSERT_EQ(config->adduser("jane@sales", "secret", "root", "", ""), 1);
    EXPECT_EQ(config->checkpassword("Jane@Sales", "secret"), 1);
    EXPECT_EQ(config->checkpassword("Jane@Sales", "wrong"), 0);
    EXPECT_EQ(config->checkpassword("nobody", "secret"), 0);
    config->setaccountstate("jane@sales", 0, 0, 0); // disabled
    EXPECT_EQ(config->checkpassword("jane@sales", "secret"), 0);
    config->setaccountstate("jane@sales", 2, 0, 0); // mailing list
    EXPECT_EQ(config->checkpassword("jane@sales", "secret"), 1);
    // Setting an empty password is refused; the old one stays.
    EXPECT_EQ(config->setpassword("jane@sales", ""), 0);
    EXPECT_EQ(config->checkpassword("jane@sales", "secret"), 1);
    EXPECT_EQ(config->checkpassword("jane@sales", ""), 0);
    // An account created without a password cannot log in at all.
    ASSERT_EQ(config->adduser("list", "", "root", "", ""), 1);
    EXPECT_EQ(config->checkpassword("list", ""), 0);
    refstring stored;
    config->getpassword(stored, "list");
    EXPECT_STREQ(stored.c_str(), "{MD5}");
    // System logins replace the table; without a system account: no.
    config->LOGONNT = 1;
    EXPECT_EQ(config->checkpassword("jane@sales", "secret"), 0);
}

// A text field over 255 characters ends the reader's scan of its line: a
// long password made the account vanish at the next reload and save, a long
// full name reset the fields after it (the fan-out flag moved the mailbox).
TEST_F(accounts, valuesthefilecannotholdnevermakeitlose)
{
    EXPECT_EQ(config->adduser(std::string(256, 'n').c_str(), "pw", "", "", ""), 0);
    EXPECT_EQ(config->adduser(std::string(255, 'n').c_str(), "pw", "", "", ""), 1);
    ASSERT_EQ(config->adduser("jane", "secret", "root", "", std::string(300, 'J').c_str()), 1);
    ASSERT_EQ(config->setuserflags("jane", 1), 1);
    ASSERT_EQ(config->setsubrights("jane", 0x3), 1);
    EXPECT_EQ(config->setpassword("jane", ("{cleartext}" + std::string(245, 'p')).c_str()), 0);
    EXPECT_EQ(config->adduser("kim", ("{cleartext}" + std::string(245, 'p')).c_str(), "", "", ""), 0);
    EXPECT_EQ(config->setpassword("jane", ("{cleartext}" + std::string(244, 'p')).c_str()), 1);

    ASSERT_EQ(config->saveaccounts(), 1);
    configfile::clearaccounts();
    config->loadaccounts(path.c_str());
    EXPECT_EQ(config->checkpassword("jane", std::string(244, 'p').c_str()), 1);
    EXPECT_EQ(config->getuserflags("jane"), 1u);
    EXPECT_EQ(config->getsubrights("jane"), 0x3u);
    refstring full;
    config->getfullname(full, "jane");
    EXPECT_EQ(std::string(full.c_str()), std::string(255, 'J'));
    EXPECT_EQ(config->userexists(std::string(255, 'n').c_str()), 1);
}

// Saves from several threads that all wait for another writer of the file:
// when it lets go, the file must end with every change, never with an older
// snapshot written after a newer one.
TEST_F(accounts, concurrentsaveskeepeverychange)
{
    constexpr int writers = 8;
    for (int i = 0; i < writers; i++)
        ASSERT_EQ(config->adduser(("u" + std::to_string(i)).c_str(), "pw", "", "", ""), 1);
    int fd = ::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < writers; i++) {
        // One after another, so each snapshot holds the changes before it;
        // the waits of the writers fall at different moments.
        threads.emplace_back([&, i] {
            config->setquota(("u" + std::to_string(i)).c_str(), 7, 0);
            if (config->saveaccounts() != 1)
                failures++;
        });
        if (i + 1 < writers)
            ::usleep(30000);
    }
    // Let go just before the newest snapshot's next try: it is written
    // first and every older one comes after it.
    ::usleep(92000);
    ::close(fd);
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(failures.load(), 0);
    configfile::clearaccounts();
    config->loadaccounts(path.c_str());
    for (int i = 0; i < writers; i++) {
        uint32_t q1 = 0, q2 = 0;
        ASSERT_EQ(config->getquota(("u" + std::to_string(i)).c_str(), q1, q2), 1);
        EXPECT_EQ(q1, 7u) << "u" << i;
    }
}

// Another process (the administration pages) saves the same file between
// this process's read and its save: each save takes in what the other
// saved, so the changes of both survive, removals included.
TEST_F(accounts, twoprocessessavingkeepbothchanges)
{
    loadfrom("jane:{MD5}abc\r\nbob:{MD5}abc\r\nold:{MD5}abc\r\n");
    int ready[2], go[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(go), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Its own table, read before the other's save.
        config->setquota("bob", 5, 5);
        config->adduser("carl", "pw", "root", "", "Carl");
        char c = 'r';
        (void)!::write(ready[1], &c, 1);
        (void)!::read(go[0], &c, 1);
        ::_exit(config->saveaccounts() == 1 ? 0 : 1);
    }
    char c;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    config->setquota("jane", 9, 9);
    config->deleteuser("old");
    ASSERT_EQ(config->saveaccounts(), 1);
    ASSERT_EQ(::write(go[1], &c, 1), 1);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    for (int fd : {ready[0], ready[1], go[0], go[1]})
        ::close(fd);

    // And back: this process saves again after the other's save.
    config->adduser("dora", "pw", "root", "", "Dora");
    ASSERT_EQ(config->saveaccounts(), 1);

    configfile::clearaccounts();
    config->loadaccounts(path.c_str());
    uint32_t q1 = 0, q2 = 0;
    ASSERT_EQ(config->getquota("jane", q1, q2), 1);
    EXPECT_EQ(q1, 9u);
    ASSERT_EQ(config->getquota("bob", q1, q2), 1);
    EXPECT_EQ(q1, 5u);
    EXPECT_EQ(config->userexists("carl"), 1);
    EXPECT_EQ(config->userexists("dora"), 1);
    EXPECT_EQ(config->userexists("old"), 0);
}

TEST_F(accounts, statesrightsandquotas)
{
    ASSERT_EQ(config->adduser("root", "pw", "", "", ""), 1);
    ASSERT_EQ(config->adduser("ann", "pw", "root", "jd,  janed , x", "Ann"), 1);
    ASSERT_EQ(config->adduser("bob", "pw", "ROOT", "", ""), 1);
    EXPECT_EQ(config->adduser("../evil", "pw", "", "", ""), 0);
    EXPECT_EQ(config->adduser("a/b", "pw", "", "", ""), 0);
    EXPECT_EQ(config->adduser("", "pw", "", "", ""), 0);

    // The administration view swaps 0 and 1 of the stored state.
    struct row {
        int set;
        int stored;
    } states[] = {{0, 1}, {1, 0}, {2, 2}, {8, 8}};
    for (const row& r : states) {
        SCOPED_TRACE(r.set);
        ASSERT_EQ(config->setaccountstate("ann", r.set, 3, 1), 1);
        EXPECT_EQ(config->getaccountstate("ann"), r.set);
        EXPECT_EQ(config->getlevel("ann"), 3);
        EXPECT_EQ(config->getcatchall("ann"), 1);
    }
    config->disableaccount("ann");
    EXPECT_EQ(config->getaccountstate("ann"), 0);
    EXPECT_EQ(config->setaccountstate("nobody", 1, 0, 0), 0);
    EXPECT_EQ(config->getaccountstate("nobody"), 0);

    // Rights: the ROOT name itself and ROOT followed by '@' have all, compared exactly.
    config->setrights("root", 1);
    EXPECT_EQ(config->getrights("root"), 0xffffffffu);
    EXPECT_EQ(config->getrights("root@"), 0xffffffffu);
    EXPECT_EQ(config->getrights("Root"), 1u);
    EXPECT_EQ(config->getrights("nobody"), 0xffffffffu);
    config->setsubrights("ann", 0);
    config->setrights("ann", 3);
    EXPECT_EQ(config->getsubrights("ann"), 3u);
    config->setsubrights("ann", 5);
    config->setrights("ann", 6);
    EXPECT_EQ(config->getrights("ann"), 6u);
    EXPECT_EQ(config->getsubrights("ann"), 5u);

    uint32_t q1 = 99, q2 = 99;
    config->setquota("ann", 10, 20);
    config->getsubquota("ann", q1, q2);
    EXPECT_EQ(q1, 10u);
    EXPECT_EQ(q2, 20u);
    config->setsubquota("ann", 1, 0);
    config->setquota("ann", 30, 40);
    config->getsubquota("ann", q1, q2);
    EXPECT_EQ(q1, 1u);
    EXPECT_EQ(q2, 40u);
    EXPECT_EQ(config->getquota("nobody", q1, q2), 0);
    EXPECT_EQ(q1, 1u);

    stringlist alts;
    EXPECT_EQ(config->listaltnames(alts, "ANN"), 1);
    EXPECT_EQ(joined(alts), "jd|janed|x");
    EXPECT_EQ(config->listaltnames(alts, "nobody"), 0);
    stringlist subs;
    config->listsubaccounts(subs, "root");
    EXPECT_EQ(joined(subs), "ann|bob");
    refstring full;
    config->getfullname(full, "bob");
    EXPECT_STREQ(full.c_str(), "bob");
    EXPECT_EQ(config->deleteuser("BOB"), 1);
    EXPECT_EQ(config->deleteuser("bob"), 0);
    config->setuserflags("ann", 1);
    EXPECT_EQ(config->getuserflags("ann"), 1u);
    config->NEWFS = 1;
    config->adduser("fan", "pw", "", "", "");
    EXPECT_EQ(config->getuserflags("fan"), 1u);
}

TEST(referrals, roundrobinoveralist)
{
    std::atomic<uint32_t> counter{0};
    std::string picks;
    for (int i = 0; i < 4; i++)
        picks += pickroundrobin("a,b,c", counter).c_str();
    EXPECT_EQ(picks, "bcab");
    EXPECT_STREQ(pickroundrobin("", counter).c_str(), "");
    EXPECT_STREQ(pickroundrobin("only", counter).c_str(), "only");
    counter = 0;
    EXPECT_STREQ(pickroundrobin("a,  b , ", counter).c_str(), "b");
    EXPECT_STREQ(pickroundrobin("a,  b , ", counter).c_str(), "a");
}

TEST(accountsload, configurationloadreadsthesidefiles)
{
    std::string dir = makescratchdir();
    ASSERT_FALSE(dir.empty());
    writefile(dir + "/accounts", "jane@sales:{MD5}abc:0:0:1:::0:0:ffffffff::Jane:0:ffffffff:0:0\r\n");
    writefile(dir + "/aliases.txt", "staff: jane@sales\n");
    writefile(dir + "/mail.txt", "ACCOUNTS " + dir + "/accounts\nALIAS " + dir + "/aliases.txt\n");
    {
        configfile config((dir + "/mail.txt").c_str());
        config.load(0, 1);
        EXPECT_EQ(config.userexists("JANE@sales"), 1);
        stringlist out;
        EXPECT_NE(config.expandalias(out, "staff@here", 1), 0);
        EXPECT_EQ(joined(out), "jane|sales");
        stringlist catchall;
        EXPECT_EQ(config.expandvirtuser(catchall, "who@sales", 1), 1);
        EXPECT_EQ(joined(catchall), "jane|sales");
        // A save and a changed file are seen by the next load.
        ASSERT_EQ(config.adduser("bob", "pw", "", "", ""), 1);
        ASSERT_EQ(config.saveaccounts(), 1);
        config.deleteuser("bob");
        config.load(0, 1);
        EXPECT_EQ(config.userexists("bob"), 1);
    }
    configfile::clearaccounts();
    removescratchdir(dir);
}

} // namespace

namespace {

// Every configuration object notices a changed accounts file on its own and
// rebuilds the entries it derives from it, not only the first to reload.
TEST(accountsreload, everyobjectrebuildsitsderivedentries)
{
    std::string dir = makescratchdir();
    ASSERT_FALSE(dir.empty());
    writefile(dir + "/accounts", "jane@sales:{MD5}abc:0:0:1:::0:0:ffffffff::Jane:0:ffffffff:0:0\r\n");
    writefile(dir + "/mail.txt", "ACCOUNTS " + dir + "/accounts\n");
    {
        configfile mail((dir + "/mail.txt").c_str()), queue((dir + "/mail.txt").c_str());
        mail.load(0, 1);
        queue.load(1, 1);
        writefile(dir + "/accounts", "jane@sales:{MD5}abc:0:0:1:::0:0:ffffffff::Jane:0:ffffffff:0:0\r\n"
                                     "bob@shop:{MD5}abc:0:0:1:::0:0:ffffffff::Bob:0:ffffffff:0:0\r\n");
        mail.load(0, 1);
        queue.load(1, 1);
        for (configfile* c : {&mail, &queue}) {
            refstring a = "bob@shop";
            EXPECT_EQ(c->getvirtuser(a), 1);
        }
    }
    configfile::clearaccounts();
    removescratchdir(dir);
}

// The administration pages change the file at once while sessions reload on
// a timer: a login that fails looks at the file again before it answers.
TEST(accountsreload, failedloginrereadsachangedfile)
{
    std::string dir = makescratchdir();
    ASSERT_FALSE(dir.empty());
    auto accounts = [&](const char* password) {
        writefile(dir + "/accounts", std::string("jane@sales:{cleartext}") + password +
                                         ":0:0:1:::0:0:ffffffff::Jane:0:ffffffff:0:0\r\n");
    };
    accounts("old");
    writefile(dir + "/mail.txt", "ACCOUNTS " + dir + "/accounts\nQUICK\n");
    {
        configfile config((dir + "/mail.txt").c_str());
        config.load(0, 1);
        EXPECT_EQ(config.checkpassword("jane@sales", "old"), 1);
        accounts("new"); // same size: the stamp's times tell
        EXPECT_EQ(config.checkpassword("jane@sales", "new"), 1);
        EXPECT_EQ(config.checkpassword("jane@sales", "old"), 0);
        // A file that vanished keeps the table as it was.
        ::unlink((dir + "/accounts").c_str());
        EXPECT_EQ(config.checkpassword("jane@sales", "new"), 1);
        EXPECT_EQ(config.checkpassword("jane@sales", "other"), 0);
    }
    configfile::clearaccounts();
    removescratchdir(dir);
}

} // namespace
