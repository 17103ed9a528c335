// Session base: the shared tables (result cache, roaming table, DNS-name
// cache), name look-up, peer lists, login names, the thread body's order.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/configfile.h"
#include "core/dnsnamecache.h"
#include "core/resultcache.h"
#include "core/roaming.h"
#include "core/session.h"
#include "store/mailstore.h"

namespace {

// Tests the session base class through a subclass that records which hooks ran, and the tables
// that sessions of the process share. The fixture loads a small configuration, installs a fake
// clock and empties the tables, so a test starts from known contents and moves time by adding to
// fakenow. The cache and login tests call session methods directly on the test's own thread; the
// run-order test starts real threads and reads the record after join.
std::atomic<uint32_t> fakenow{1700000000};
uint32_t fakeclock()
{
    return fakenow.load();
}

// Each hook appends its name to calls, so one string comparison checks both which hooks ran and in
// what order.
class testsession : public session {
public:
    explicit testsession(configfile* c) : session(nullptr, c, 0, '\n') {}
    int onstart() override
    {
        calls += "start;";
        return startanswer;
    }
    int oninput() override
    {
        calls += "input;";
        // Counts down from 3 and answers 2, 1, 0; the 0 ends the input loop after three calls.
        return --inputs;
    }
    int ondone() override
    {
        calls += "done;";
        return 1;
    }
    int onclose() override
    {
        calls += "close;";
        return 1;
    }
    // Written on the session's thread and read by the test after join, so it needs no lock.
    std::string calls;
    int startanswer = 1;
    int inputs = 3;
};

class Session : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/wdsessionXXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        writeconfig("SEARCHINTERVAL 1\n");
        session::setclock(fakeclock);
        resultcacheempty();
        roamingempty();
        dnsnamecache::clear();
    }
    void TearDown() override
    {
        delete config;
        session::setclock(nullptr);
        { std::error_code ec; std::filesystem::remove_all(dir, ec); }
    }
    // Replaces the configuration and deletes the old object, so call it before making a session,
    // not while one still uses it. The file is truncated, so nothing of an earlier text carries
    // over.
    void writeconfig(const std::string& extra)
    {
        std::ofstream f(dir + "/wdmail.txt");
        f << "QUICK\nROTATELOGS x\nLOCAL example.test\n" << extra;
        f.close();
        delete config;
        config = new configfile((dir + "/wdmail.txt").c_str());
        config->load(0, 1);
    }
    std::string dir;
    configfile* config = nullptr;
};

TEST_F(Session, ResultCacheKeysOwnersAndLifetime)
{
    testsession s(config);
    // The file gives minutes, the loaded value is in seconds: 1 becomes 60.
    ASSERT_EQ(config->SEARCHINTERVAL, 60);
    s.addcache("KEY One", "Bob\\INBOX", "value 1");
    refstring v;
    EXPECT_EQ(s.getcache("key one", v), 1);
    EXPECT_STREQ(v.c_str(), "value 1");

    // Answered within its lifetime, never after it; a purge removes it.
    fakenow += 60;
    EXPECT_EQ(s.getcache("key one", v), 1);
    fakenow += 1;
    EXPECT_EQ(s.getcache("key one", v), 0);
    // A look-up refuses the stale entry but does not remove it, so it still takes up a place.
    EXPECT_EQ(resultcachecount(), 1u);
    session::purgecache();
    EXPECT_EQ(resultcachecount(), 0u);

    s.addcache("k2", "Bob\\INBOX", "v2");
    s.addcache("k3", "other", "v3");
    // Drops entries by owner, ignoring case, so k3 stays. It also marks the owner as changed.
    s.clearcache("BOB\\inbox");
    EXPECT_EQ(s.getcache("k2", v), 0);
    EXPECT_EQ(s.getcache("k3", v), 1);
    // Reading the mark clears it, so the second call answers 0. Reading changecount uses nothing
    // up.
    EXPECT_EQ(session::takechanged("bob\\INBOX"), 1);
    EXPECT_EQ(session::takechanged("bob\\INBOX"), 0);
    // Every watcher sees the change count move, however many there are.
    EXPECT_EQ(session::changecount("bob\\inbox"), 1u);
    // No entry of this owner is left, yet the count goes from 1 to 2: it follows the calls, not
    // the entries removed.
    s.clearcache("bob\\inbox");
    EXPECT_EQ(session::changecount("BOB\\INBOX"), 2u);
    EXPECT_EQ(session::changecount("nobody"), 0u);
}

TEST_F(Session, ResultCacheKeepsNoLargeAnswerAndCapsTheTotal)
{
    testsession s(config);
    refstring v;
    std::string big(resultcachemaxvalue + 1, 'x');
    s.addcache("big", "o", big.c_str());
    EXPECT_EQ(s.getcache("big", v), 0);
    std::string value(resultcachemaxvalue, 'y');
    uint64_t fits = resultcachemaxtotal / value.size();
    // The division rounds down, so fits values stay within the total; five more are offered to
    // show that the cap holds.
    for (uint64_t i = 0; i < fits + 5; i++)
        s.addcache(refstring(("k" + std::to_string(i)).c_str()), "o", value.c_str());
    EXPECT_LE(resultcachebytes(), resultcachemaxtotal);
    EXPECT_EQ(resultcachecount(), fits);
    // Replacing an entry does not count it twice.
    s.addcache("k0", "o", "small");
    // The new value has 5 bytes and takes the place of one full value. The total counts values,
    // not keys.
    EXPECT_EQ(resultcachebytes(), (fits - 1) * value.size() + 5);
    resultcacheempty();
    EXPECT_EQ(resultcachebytes(), 0u);
}

TEST_F(Session, ResultCacheOffWithoutSearchInterval)
{
    writeconfig("");
    testsession s(config);
    s.addcache("k", "o", "v");
    refstring v;
    EXPECT_EQ(s.getcache("k", v), 0);
    EXPECT_EQ(resultcachecount(), 0u);
}

TEST_F(Session, OndoneSweepsRoamingEntriesOlderThan900Seconds)
{
    testsession s(config);
    uint32_t t = fakenow += 100000; // far from any earlier sweep
    roamingadd("10.0.0.1", t - 901);
    roamingadd("10.0.0.2", t - 900);
    // Named with session:: because testsession overrides ondone, and its version just records the
    // call.
    s.session::ondone();
    uint32_t when;
    EXPECT_EQ(roamingfind("10.0.0.1", when), 0);
    EXPECT_EQ(roamingfind("10.0.0.2", when), 1);
    // The next sweep only after 60 seconds.
    roamingadd("10.0.0.3", t - 5000);
    // 30 seconds after a sweep the old entry survives; at 30 + 31 = 61 the next ondone sweeps
    // again.
    fakenow += 30;
    s.session::ondone();
    EXPECT_EQ(roamingfind("10.0.0.3", when), 1);
    fakenow += 31;
    s.session::ondone();
    EXPECT_EQ(roamingfind("10.0.0.3", when), 0);
}

TEST_F(Session, DnsNameCacheExpiresAndIsBounded)
{
    uint32_t t = fakenow;
    dnsnamecache::store("10.1.1.1", "Host.Example", t);
    refstring name;
    EXPECT_EQ(dnsnamecache::find("10.1.1.1", name, t + 10), 1);
    EXPECT_STREQ(name.c_str(), "host.example");
    // At exactly ttl the name is gone, unlike the result cache, which still answers at its limit.
    EXPECT_EQ(dnsnamecache::find("10.1.1.1", name, t + dnsnamecache::ttl), 0);

    for (uint32_t i = 0; i < dnsnamecache::maxentries + 10; i++)
        dnsnamecache::store(refstring(std::to_string(i).c_str()), "h", t);
    EXPECT_LE(dnsnamecache::count(), dnsnamecache::maxentries);
}

TEST_F(Session, LookupNameUsesCacheAndNamesLoopback)
{
    testsession s(config);
    EXPECT_STREQ(s.lookupname("127.0.0.1", 1).c_str(), "localhost");
    // Stamped from fakenow, the clock given to the sessions, so the entry is still fresh when
    // looked up.
    dnsnamecache::store("192.0.2.7", "cached.example", fakenow);
    EXPECT_STREQ(s.lookupname("192.0.2.7", 1).c_str(), "cached.example");
}

TEST_F(Session, PeerInList)
{
    writeconfig("SYMBOL /=PERMIT 10.2.*\nSYMBOL /=PERMIT friend.example\nSYMBOL /=PERMIT *.trusted.example\n");
    testsession s(config);
    s.peeraddress = "10.2.3.4";
    s.peerhostname = "10.2.3.4";
    EXPECT_EQ(s.peerinlist("/=PERMIT", ""), 1);
    EXPECT_EQ(s.peerinlist("/=NOSUCH", ""), 0);
    s.peeraddress = "192.0.2.1";
    s.peerhostname = "FRIEND.example";
    EXPECT_EQ(s.peerinlist("/=PERMIT", ""), 1);
    // Neither address nor name is on the list now, so the two calls after this one depend on the
    // name passed as an argument.
    s.peerhostname = "192.0.2.1";
    EXPECT_EQ(s.peerinlist("/=PERMIT", ""), 0);
    EXPECT_EQ(s.peerinlist("/=PERMIT", "mx.trusted.example"), 1);
    // The dot in the pattern counts: this name ends in trusted.example but not in
    // .trusted.example.
    EXPECT_EQ(s.peerinlist("/=PERMIT", "badtrusted.example"), 0);
}

TEST_F(Session, PrefixLoginWithoutAccounts)
{
    testsession s(config);
    // No such account: the login stays as it is.
    EXPECT_STREQ(s.prefixlogin("bob", "", "mail.example.com").c_str(), "bob");
    EXPECT_STREQ(s.resolvelogin("bob", "secret").c_str(), "bob");
}

TEST_F(Session, PrefixLoginTakesTheDomainFromTheHostName)
{
    struct row {
        const char* config; // extra configuration lines
        const char* password;
        const char* host;
        const char* expected;
    };
    const row rows[] = {
        {"", "", "mail.example.com", "bob@example.com"},
        {"", "", "FTP.example.com", "bob@example.com"},
        {"", "", "imap.example.com", "bob@example.com"},
        {"", "", "example.com", "bob@example.com"},
        {"", "", "mail.other.example", "bob"}, // no such account
        {"", "pw", "pop.example.com", "bob@example.com"},
        {"", "wrong", "pop.example.com", "bob"},
        {"PREFIX mx.\n", "", "mx.example.com", "bob@example.com"},
        {"PREFIX mx.\n", "", "mail.example.com", "bob@example.com"},
        // An empty PREFIX takes every host name as it stands.
        {"PREFIX\n", "", "mail.example.com", "bob@mail.example.com"},
        {"PREFIX\n", "", "www.example.com", "bob"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::string(r.config) + r.host);
        writeconfig(r.config);
        ASSERT_EQ(config->adduser("bob@example.com", "pw", "root", "", ""), 1);
        ASSERT_EQ(config->adduser("bob@mail.example.com", "pw", "root", "", ""), 1);
        testsession s(config);
        EXPECT_STREQ(s.prefixlogin("bob", r.password, r.host).c_str(), r.expected);
    }

    // resolvelogin: the host name the client used, then the login itself,
    // then each local domain.
    writeconfig("DOMAIN example.com\n");
    ASSERT_EQ(config->adduser("bob@example.com", "pw", "root", "", ""), 1);
    testsession s(config);
    // Neither this host name nor plain bob leads to an account, so the answer comes from DOMAIN.
    s.localhostname = "host.nowhere.example";
    EXPECT_STREQ(s.resolvelogin("bob", "pw").c_str(), "bob@example.com");
    EXPECT_STREQ(s.resolvelogin("bob", "wrong").c_str(), "bob");
    s.localhostname = "mail.example.com";
    EXPECT_STREQ(s.resolvelogin("bob", "").c_str(), "bob@example.com");
}

TEST_F(Session, RunOrderCountersAndStoreClone)
{
    // The count covers the whole process, so the test compares with its value at the start.
    int before = session::livesessions();
    {
        mailstore listenerstore;
        session* s = new testsession(config);
        EXPECT_EQ(session::livesessions(), before + 1);
        EXPECT_EQ(s->store, nullptr);
        delete s;

        // A session works on its own clone of the listener's store and
        // deletes it (the sanitizer build sees a leak otherwise).
        struct storesession : session {
            storesession(mailstore* st, configfile* c) : session(st, c, 0, '\n') {}
        };
        auto* withstore = new storesession(&listenerstore, config);
        EXPECT_NE(withstore->store, nullptr);
        EXPECT_NE(withstore->store, &listenerstore);
        delete withstore;
    }
    EXPECT_EQ(session::livesessions(), before);

    testsession a(config);
    a.setbusy(1);
    ASSERT_TRUE(a.start());
    a.join();
    EXPECT_EQ(a.calls, "start;input;input;input;done;");
    EXPECT_EQ(a.flags & netsocket::busyflag, 0u);
    EXPECT_EQ(a.threadstarted.load(), 1);

    // onstart answering 0: no input, still ondone.
    testsession b(config);
    b.startanswer = 0;
    ASSERT_TRUE(b.start());
    b.join();
    EXPECT_EQ(b.calls, "start;done;");

    // A stop request ends the input loop; onclose runs once.
    testsession c(config);
    c.inputs = 1000000;
    // Asked for before the start: onstart still runs, then the body goes to onclose and ondone
    // without taking any of the million inputs.
    session::stopallsessions();
    ASSERT_TRUE(c.start());
    c.join();
    // The request applies to the whole process and would end later sessions too. It is withdrawn
    // after join, or the running loop might miss it.
    session::resetstop();
    EXPECT_EQ(c.calls, "start;close;done;");
    c.closeonce();
    c.close();
    EXPECT_EQ(c.calls, "start;close;done;");
    EXPECT_EQ(session::activethreads(), 0);
}

TEST_F(Session, SessionNumbersIncrease)
{
    testsession a(config), b(config);
    // Numbers are given at construction and a is built before b, so no other session may be
    // created in between.
    EXPECT_EQ(b.sessionnumber, a.sessionnumber + 1);
    EXPECT_EQ(a.tracelevel, 0);
    EXPECT_EQ(a.timeout, 300);
}

} // namespace
