// The SMTP delivery queue against receiving MTAs on loopback (queuesink.py)
// with scripted replies per recipient, and a loopback name server (dnsmasq)
// for MX and address records.
#include "mail/queue/smtpqueue.h"

#include <gtest/gtest.h>

#include "mail/queue/queuetesthelp.h"
#include "testsupport/dnsmasq.h"

using namespace queuetest;

namespace {

// Loopback addresses of this process's own, so parallel tests do not meet.
std::string ownaddress(int last)
{
    int p = static_cast<int>(getpid());
    return "127.54." + std::to_string(1 + p % 250) + "." + std::to_string(last);
}

int count(const std::string& text, const std::string& what)
{
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

class smtpqueuetest : public ::testing::Test {
protected:
    void SetUp() override { smtpqueue::forgetroutes(); }

    // A runner whose deliveries and reports go to the sink.
    std::unique_ptr<smtpqueue> runner(const std::string& lines, const std::string& port)
    {
        configfile* c = q.configure(lines);
        auto r = std::make_unique<smtpqueue>(refstring(port.c_str()), &q.store, c);
        r->reporthost = "127.0.0.1";
        r->reportport = port.c_str();
        return r;
    }

    queuedir q;
    sink mta;
};

} // namespace

TEST_F(smtpqueuetest, repliesperrecipientinonetransaction)
{
    ASSERT_TRUE(mta.start(q.root + "/sink.log", {"--rcpt", "def@127.0.0.1=450", "--rcpt", "bad@127.0.0.1=550"}));
    auto r = runner("", mta.port);
    std::string base = q.addentry("GRP", {dueline("ok@127.0.0.1", 0, queuesmtp | queuegrouped),
                                          dueline("def@127.0.0.1", 0, queuesmtp | queuegrouped),
                                          dueline("bad@127.0.0.1")});
    r->run(0, 1, 1);
    std::string log = mta.transactions(2);
    // One MAIL, three RCPT, the message once; a refused-recipient report.
    EXPECT_EQ(count(log, "MAIL <sender@origin.test>"), 1) << log;
    EXPECT_NE(log.find("RCPT ok@127.0.0.1 250\nRCPT def@127.0.0.1 450\nRCPT bad@127.0.0.1 550\nDATA\n"
                       "Subject: test\nFrom: a@b\n\nBody line\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("MAIL <>\nRCPT sender@origin.test 250"), std::string::npos);
    EXPECT_NE(log.find("Subject: Message has been relayed beyond known realms"), std::string::npos);
    EXPECT_NE(log.find("  <bad@127.0.0.1> (recipent address not acceptable)"), std::string::npos);
    EXPECT_FALSE(exists(base));
    // The deferred recipient waits in an entry of its own.
    auto controls = listnames(q.queue, ".ctl");
    ASSERT_EQ(controls.size(), 1u);
    std::string other = q.queue + "/" + controls[0].substr(0, controls[0].size() - 4);
    auto lines = q.lines(other);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_STREQ(lines[0].recipient.c_str(), "def@127.0.0.1");
    EXPECT_EQ(lines[0].flags & queuegrouped, 0u);
    EXPECT_EQ(readfile(other), "Subject: test\r\nFrom: a@b\r\n\r\nBody line\r\n");
}

TEST_F(smtpqueuetest, permanentandtemporaryanswers)
{
    ASSERT_TRUE(mta.start(q.root + "/sink.log", {"--rcpt", "no@127.0.0.1=550", "--rcpt", "busy@127.0.0.1=451"}));
    auto r = runner("", mta.port);
    // 550 on a warn row: failed for good, with a failure report.
    std::string refused = q.addentry("REF", {dueline("no@127.0.0.1", 11)});
    // 451: tried again later, no report.
    std::string busy = q.addentry("BSY", {dueline("busy@127.0.0.1", 3)});
    r->run(0, 1, 1);
    EXPECT_FALSE(exists(refused));
    ASSERT_TRUE(exists(busy + ".ctl"));
    EXPECT_EQ(q.lines(busy).at(0).attempts, 4u);
    std::string log = mta.transactions(1);
    EXPECT_EQ(count(log, "Subject: Returned mail: Cannot send message - undeliverable"), 1) << log;
    EXPECT_NE(log.find("Final-Recipient: RFC822; no@127.0.0.1\nAction: failed"), std::string::npos);
    EXPECT_EQ(log.find("delivery delayed"), std::string::npos);
}

TEST_F(smtpqueuetest, finaldotanswers)
{
    struct row {
        const char* dot;
        bool queued;
    } rows[] = {{"451", true}, {"554", false}};
    for (const row& w : rows) {
        SCOPED_TRACE(w.dot);
        sink s;
        ASSERT_TRUE(s.start(q.root + "/dot" + w.dot + ".log", {"--dot", w.dot}));
        auto r = runner("", s.port);
        r->reportport = "1"; // reports are queued, not handed over
        std::string base = q.addentry(std::string("DOT") + w.dot, {dueline("x@127.0.0.1", 1)});
        r->run(0, 1, 1);
        EXPECT_EQ(exists(base + ".ctl"), w.queued);
        if (w.queued) {
            EXPECT_EQ(q.lines(base).at(0).attempts, 2u);
        }
        s.process.stop();
        for (const std::string& name : listnames(q.queue, ".ctl"))
            q.store.remove(refstring((q.queue + "/" + name.substr(0, name.size() - 4)).c_str()));
    }
}

TEST_F(smtpqueuetest, successreportwhenserverhasnodsn)
{
    ASSERT_TRUE(mta.start(q.root + "/sink.log", {}));
    auto r = runner("", mta.port);
    std::string base = q.addentry("SUC", {dueline("s@127.0.0.1", 0, queuesmtp | queuenotifysuccess)});
    r->run(0, 1, 1);
    EXPECT_FALSE(exists(base));
    std::string log = mta.transactions(2);
    EXPECT_NE(log.find("Action: delivered\nStatus: 2.0.0"), std::string::npos) << log;
    EXPECT_NE(log.find("Auto-Submitted: auto-generated (success)"), std::string::npos);
}

TEST_F(smtpqueuetest, smarthostexemptionsandallthroughsmarthost)
{
    ASSERT_TRUE(mta.start(q.root + "/sink.log", {"--rcpt", "b@far.test=550"}));
    // A pattern sends matching domains to the smart host on SMART_PORT.
    {
        auto r = runner("SMART_HOST 127.0.0.1\r\nSMART_PORT " + mta.port + "\r\nEXEMPT *.smart.test\r\n", "1");
        routerecord route;
        EXPECT_EQ(r->findroutes(refstring("mx.SMART.test "), route), smtpqueue::routedirect);
        ASSERT_EQ(route.hosts.size(), 1u);
        EXPECT_STREQ(route.hosts[0].second.c_str(), "127.0.0.1");
        std::string base = q.addentry("EXM", {dueline("a@x.smart.test")});
        r->run(0, 1, 1);
        EXPECT_FALSE(exists(base));
        EXPECT_NE(mta.transactions(1).find("RCPT a@x.smart.test 250"), std::string::npos);
    }
    // "*": every entry in one transaction, refused recipients reported.
    {
        auto r = runner("SMART_HOST 127.0.0.1\r\nSMART_PORT " + mta.port + "\r\nEXEMPT *\r\n", "1");
        r->reportport = mta.port.c_str();
        std::string base = q.addentry("ALL", {dueline("a@far.test"), dueline("b@far.test"), dueline("c@far.test"),
                                              dueline("p@far.test", 0, queueprint)});
        r->run(0, 1, 1);
        std::string log = mta.transactions(3);
        EXPECT_NE(log.find("RCPT a@far.test 250\nRCPT b@far.test 550\nRCPT c@far.test 250\nDATA"), std::string::npos)
            << log;
        EXPECT_EQ(log.find("p@far.test"), std::string::npos) << "the print line is not sent";
        EXPECT_NE(log.find("  <b@far.test> (recipent address not acceptable)"), std::string::npos);
        // The print line keeps the entry; the others are finished.
        auto lines = q.lines(base);
        ASSERT_EQ(lines.size(), 4u);
        EXPECT_EQ(lines[0].attempts, 256u);
        EXPECT_EQ(lines[1].attempts, 256u);
        EXPECT_EQ(lines[2].attempts, 256u);
        EXPECT_EQ(lines[3].attempts, 0u);
    }
}

namespace {

// A store whose entries are never removed: the state a crash (or another
// runner's claim) finds between giving the claim back and the removal.
class keepingstore : public mailstore {
public:
    mailstorebase* clone() override { return new keepingstore; }
    void remove(const refstring&) override {}
};

} // namespace

// Delivered lines are finished on disk before the claim is given back, so a
// second pass over the entry sends nothing again.
TEST_F(smtpqueuetest, deliveredlinesfinishedbeforeclaimisreturned)
{
    ASSERT_TRUE(mta.start(q.root + "/sink.log", {}));
    struct row {
        const char* name;
        std::string config, port;
    } rows[] = {
        {"schedule", "", mta.port},
        {"smarthost", "SMART_HOST 127.0.0.1\r\nSMART_PORT " + mta.port + "\r\nEXEMPT *\r\n", "1"},
    };
    size_t transactions = 0;
    for (const row& w : rows) {
        SCOPED_TRACE(w.name);
        keepingstore keeping;
        configfile* c = q.configure(w.config);
        smtpqueue r(refstring(w.port.c_str()), &keeping, c);
        std::string base = q.addentry(std::string("KEEP") + w.name,
                                      {dueline("one@127.0.0.1", 0, queuesmtp | queuegrouped), dueline("two@127.0.0.1")});
        r.run(0, 1, 1);
        transactions++;
        EXPECT_EQ(count(mta.transactions(transactions), "=====\n"), static_cast<int>(transactions));
        ASSERT_TRUE(exists(base + ".ctl"));
        auto lines = q.lines(base);
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[1].attempts, 256u) << "the line that carried the delivery is finished";
        r.run(0, 1, 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_EQ(count(readfile(mta.log), "=====\n"), static_cast<int>(transactions)) << "sent once";
        q.store.remove(refstring(base.c_str()));
    }
}

// dnsmasq on a loopback address of this process, port 53 (we may bind it
// as root) or another port given to the runner.
class dnstest : public smtpqueuetest {
protected:
    bool startdns(const std::vector<std::string>& records)
    {
        if (!dns.start(ownaddress(53), {53, 21053 + static_cast<int>(getpid()) % 10000}, records))
            return false;
        dnsaddress = dns.address;
        smtpqueue::dnsport = dns.port.c_str();
        return true;
    }
    void TearDown() override { smtpqueue::dnsport = "53"; }

    std::string dnsaddress;
    testsupport::dnsmasq dns;
};

TEST_F(dnstest, mailexchangersinorderwithcache)
{
    std::string up = ownaddress(1), down = ownaddress(2);
    ASSERT_TRUE(mta.start(q.root + "/sink.log", {"--bind", up}));
    ASSERT_TRUE(startdns({"--mx-host=mx.test," + down + ",10", "--mx-host=mx.test," + up + ",20",
                          "--host-record=aonly.test," + up}))
        << "dnsmasq did not start";
    auto r = runner("DNS " + dnsaddress + "\r\n", mta.port);
    // The first exchanger refuses the connection: the second takes it.
    std::string first = q.addentry("MX1", {dueline("a@mx.test")});
    // No MX: the address record.
    std::string second = q.addentry("MX2", {dueline("b@aonly.test")});
    r->run(0, 1, 1);
    EXPECT_FALSE(exists(first));
    EXPECT_FALSE(exists(second));
    std::string log = mta.transactions(2);
    EXPECT_NE(log.find("RCPT a@mx.test 250"), std::string::npos) << log;
    EXPECT_NE(log.find("RCPT b@aonly.test 250"), std::string::npos);
    routerecord cached;
    ASSERT_TRUE(smtpqueue::cachedroute(refstring("mx.test"), cached));
    EXPECT_STREQ(cached.host.c_str(), up.c_str());
    EXPECT_EQ(cached.preference, 20);
    EXPECT_EQ(cached.lifetime, 300u);

    // Within the lifetime the cache answers: no name server needed.
    dns.stop();
    std::string third = q.addentry("MX3", {dueline("c@mx.test")});
    r->run(0, 1, 1);
    EXPECT_FALSE(exists(third));
    EXPECT_NE(mta.transactions(3).find("RCPT c@mx.test 250"), std::string::npos);
}

TEST_F(dnstest, unknowndomainfailsandunreachableserverwaits)
{
    ASSERT_TRUE(mta.start(q.root + "/sink.log", {}));
    ASSERT_TRUE(startdns({"--mx-host=dead.test," + ownaddress(3) + ",10"})) << "dnsmasq did not start";
    auto r = runner("DNS " + dnsaddress + "\r\n", mta.port);
    std::string unknown = q.addentry("UNK", {dueline("a@nosuchdomain.test")});
    std::string dead = q.addentry("DEAD", {dueline("b@dead.test")});
    r->run(0, 1, 1);
    // No MX and no address, no smart host: permanent, reported.
    EXPECT_FALSE(exists(unknown));
    std::string log = mta.transactions(1);
    EXPECT_NE(log.find("Final-Recipient: RFC822; a@nosuchdomain.test\nAction: failed"), std::string::npos) << log;
    // Its only exchanger does not answer: tried again later.
    ASSERT_TRUE(exists(dead + ".ctl"));
    EXPECT_EQ(q.lines(dead).at(0).attempts, 1u);
}

TEST_F(dnstest, equalpreferencesallinonepassandnullmx)
{
    std::string up = ownaddress(1), down = ownaddress(2);
    ASSERT_TRUE(mta.start(q.root + "/sink.log", {"--bind", up}));
    // Both orders, since the server may answer in either.
    ASSERT_TRUE(startdns({"--mx-host=eq1.test," + down + ",10", "--mx-host=eq1.test," + up + ",10",
                          "--mx-host=eq2.test," + up + ",10", "--mx-host=eq2.test," + down + ",10",
                          "--mx-host=nomail.test,.,0"}))
        << "dnsmasq did not start";
    auto r = runner("DNS " + dnsaddress + "\r\n", mta.port);
    r->reporthost = up.c_str();
    std::string one = q.addentry("EQ1", {dueline("a@eq1.test")});
    std::string two = q.addentry("EQ2", {dueline("b@eq2.test")});
    std::string none = q.addentry("NUL", {dueline("c@nomail.test")});
    r->run(0, 1, 1);
    EXPECT_FALSE(exists(one));
    EXPECT_FALSE(exists(two));
    EXPECT_FALSE(exists(none));
    std::string log = mta.transactions(3);
    EXPECT_NE(log.find("RCPT a@eq1.test 250"), std::string::npos) << log;
    EXPECT_NE(log.find("RCPT b@eq2.test 250"), std::string::npos);
    EXPECT_NE(log.find("Final-Recipient: RFC822; c@nomail.test\nAction: failed"), std::string::npos);
    int downfirst = 0;
    for (const char* domain : {"eq1.test", "eq2.test"}) {
        SCOPED_TRACE(domain);
        routerecord cached;
        ASSERT_TRUE(smtpqueue::cachedroute(refstring(domain), cached));
        ASSERT_EQ(cached.hosts.size(), 2u);
        EXPECT_EQ(cached.hosts[0].first, 10);
        EXPECT_EQ(cached.hosts[1].first, 10);
        EXPECT_STREQ(cached.host.c_str(), up.c_str());
        downfirst += cached.hosts[0].second.equals(down.c_str());
    }
    EXPECT_EQ(downfirst, 1) << "one of the answers names the refusing host first";
}

// A name server that drops the question, or answers "server failure", says
// nothing about the domain: the entry waits instead of failing for good.
TEST_F(smtpqueuetest, nameserverfailingmidwaywaits)
{
    childprocess fakedns;
    ASSERT_TRUE(fakedns.start({"python3", sourcedir() + "/tests/unit/core/fakedns.py"}));
    std::string dnsport = fakedns.readline(10);
    ASSERT_FALSE(dnsport.empty());
    smtpqueue::dnsport = dnsport.c_str();
    auto r = runner("DNS 127.0.0.1\r\n", "1");
    for (const char* recipient : {"a@dropped.test", "a@servfail.test"}) {
        SCOPED_TRACE(recipient);
        std::string base = q.addentry("DROP", {dueline(recipient)});
        r->run(0, 1, 1);
        ASSERT_TRUE(exists(base + ".ctl"));
        EXPECT_EQ(q.lines(base).at(0).attempts, 1u);
        EXPECT_EQ(listnames(q.queue, ".ctl").size(), 1u) << "no failure report";
        std::remove((base + ".ctl").c_str());
        std::remove(base.c_str());
    }
    smtpqueue::dnsport = "53";
}

TEST_F(smtpqueuetest, finaldotfollowsthelastlineofthetext)
{
    ASSERT_TRUE(mta.start(q.root + "/sink.log", {}));
    auto r = runner("", mta.port);
    q.addentry("CRL", {dueline("a@127.0.0.1")}, "Subject: a\r\n\r\nends with its line end\r\n");
    q.addentry("NOL", {dueline("b@127.0.0.1")}, "Subject: b\r\n\r\nno line end");
    r->run(0, 1, 1);
    std::string log = mta.transactions(2);
    // No empty last line is added to a text that ends with CR LF.
    EXPECT_NE(log.find("\nends with its line end\nDOT 250\n"), std::string::npos) << log;
    EXPECT_NE(log.find("\nno line end\nDOT 250\n"), std::string::npos) << log;
}
