// The resolver against a real name server (dnsmasq on a loopback address of
// its own, port 53 when we may bind it) and against a fake one that sends
// malformed replies.
#include "core/dnsresolver.h"

#include <arpa/inet.h>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "core/childprocess.h"
#include "platform/resolvconf.h"
#include "testsupport/dnsmasq.h"

namespace {

// dnsmasq serving a few records of the zone "test" over TCP: port 53 as the
// resolver's callers use it, another port when this process may not bind it
// (the resolver takes its port as an argument).
bool startrealserver(testsupport::dnsmasq& server)
{
    int p = static_cast<int>(getpid());
    return server.start(testsupport::ownloopback(53), {53, 20053 + p % 10000},
                        {"--mx-host=example.test,mx1.example.test,10", "--mx-host=example.test,mx2.example.test,20",
                         "--mx-host=example.test,mx3.example.test,20", "--host-record=mx1.example.test,192.0.2.11",
                         "--host-record=aonly.test,192.0.2.20,2001:db8::20", "--host-record=v6only.test,2001:db8::30",
                         "--host-record=1and1.example,192.0.2.77"});
}

class fakeserver {
public:
    bool start()
    {
        std::string script = std::string(WD_SOURCE_DIR) + "/tests/unit/core/fakedns.py";
        if (!process.start({"python3", script}))
            return false;
        port = process.readline(10);
        return !port.empty();
    }
    std::string port;
    childprocess process;
};

testsupport::dnsmasq* realserver = nullptr;
fakeserver* fake = nullptr;

class dnsenvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        realserver = new testsupport::dnsmasq;
        if (!startrealserver(*realserver)) {
            delete realserver;
            realserver = nullptr;
        }
        fake = new fakeserver;
        if (!fake->start()) {
            delete fake;
            fake = nullptr;
        }
    }
    void TearDown() override
    {
        delete realserver;
        delete fake;
        realserver = nullptr;
        fake = nullptr;
    }
};

[[maybe_unused]] const auto* registered = ::testing::AddGlobalTestEnvironment(new dnsenvironment);

std::string text(const char* answer)
{
    return answer ? answer : "(none)";
}

} // namespace

TEST(dnsresolver, notconnected)
{
    dnsresolver r;
    int32_t floor = -1;
    uint32_t ttl = 7;
    EXPECT_EQ(r.query("example.test", floor, ttl), nullptr);
    EXPECT_EQ(floor, -1);
    EXPECT_EQ(ttl, 7u);
    EXPECT_EQ(r.disconnect(), 1);
}

TEST(dnsresolver, realserverwalksmxpreferences)
{
    ASSERT_NE(realserver, nullptr) << "dnsmasq did not start";
    dnsresolver r;
    ASSERT_EQ(r.connect(realserver->address.c_str(), realserver->port.c_str()), 1);
    int32_t floor = -1;
    uint32_t ttl = 0;
    EXPECT_EQ(text(r.query("example.test", floor, ttl)), "mx1.example.test");
    EXPECT_EQ(floor, 10);
    EXPECT_EQ(ttl, 300u);
    std::string second = text(r.query("example.test", floor, ttl));
    EXPECT_TRUE(second == "mx2.example.test" || second == "mx3.example.test") << second;
    EXPECT_EQ(floor, 20);
    EXPECT_EQ(r.query("example.test", floor, ttl), nullptr);
    EXPECT_EQ(floor, 65535);
    EXPECT_EQ(r.connected, 1);
}

TEST(dnsresolver, realserveraddresswithoutmx)
{
    ASSERT_NE(realserver, nullptr) << "dnsmasq did not start";
    dnsresolver r;
    ASSERT_EQ(r.connect(refstring(realserver->address.c_str()), refstring(realserver->port.c_str())), 1);
    int32_t floor = -1;
    uint32_t ttl = 0;
    // No MX: the AAAA answer is skipped, the A answer is the result.
    EXPECT_EQ(text(r.query("aonly.test", floor, ttl)), "192.0.2.20");
    EXPECT_EQ(floor, 65535);
    EXPECT_EQ(ttl, 300u);
    // Case and a final dot do not matter.
    floor = -1;
    EXPECT_EQ(text(r.query("AOnly.Test.", floor, ttl)), "192.0.2.20");
}

TEST(dnsresolver, realserverunknownname)
{
    ASSERT_NE(realserver, nullptr) << "dnsmasq did not start";
    dnsresolver r;
    ASSERT_EQ(r.connect(realserver->address.c_str(), realserver->port.c_str()), 1);
    int32_t floor = -1;
    uint32_t ttl = 0;
    EXPECT_EQ(r.query("nosuchname.test", floor, ttl), nullptr);
    EXPECT_EQ(r.connected, 1);
    // Only an AAAA record: no MX host and no address.
    EXPECT_EQ(r.query("v6only.test", floor, ttl), nullptr);
    EXPECT_EQ(r.connected, 1);
    floor = -1;
    EXPECT_EQ(text(r.query("example.test", floor, ttl)), "mx1.example.test");
}

TEST(dnsresolver, fakeserverpreferenceorder)
{
    ASSERT_NE(fake, nullptr);
    dnsresolver r;
    ASSERT_EQ(r.connect("127.0.0.1", fake->port.c_str()), 1);
    int32_t floor = -1;
    uint32_t ttl = 0;
    EXPECT_EQ(text(r.query("order.test", floor, ttl)), "mx10.order.test");
    EXPECT_EQ(floor, 10);
    // The time to live of the last record read, not of the chosen one.
    EXPECT_EQ(ttl, 300u);
    // Among equal preferences the first in the reply.
    EXPECT_EQ(text(r.query("order.test", floor, ttl)), "first20.order.test");
    EXPECT_EQ(floor, 20);
    EXPECT_EQ(r.query("order.test", floor, ttl), nullptr);
    EXPECT_EQ(floor, 65535);
}

TEST(dnsresolver, fakeservernamesandrecordtypes)
{
    ASSERT_NE(fake, nullptr);
    dnsresolver r;
    ASSERT_EQ(r.connect("127.0.0.1", fake->port.c_str()), 1);
    int32_t floor = -1;
    uint32_t ttl = 0;
    // A label followed by a pointer to the question name, returned whole.
    EXPECT_EQ(text(r.query("labelptr.test", floor, ttl)), "mail.labelptr.test");
    EXPECT_EQ(floor, 5);
    // An A record after the MX record of an ANY answer does not replace it.
    floor = -1;
    EXPECT_EQ(text(r.query("anyaftermx.test", floor, ttl)), "mx.anyaftermx.test");
    EXPECT_EQ(floor, 10);
    EXPECT_EQ(ttl, 70u);
    // With several A records the last one read.
    floor = -1;
    EXPECT_EQ(text(r.query("aonly.test", floor, ttl)), "192.0.2.2");
    EXPECT_EQ(floor, 65535);
    EXPECT_EQ(ttl, 61u);
    // An error code for every type: none, the floor untouched, still connected.
    floor = -1;
    EXPECT_EQ(r.query("servfail.test", floor, ttl), nullptr);
    EXPECT_EQ(floor, -1);
    EXPECT_EQ(r.connected, 1);
    EXPECT_EQ(r.servfail, 1) << "a failed server is not a name without records";
}

TEST(dnsresolver, badnamesarerefusedbeforeaquery)
{
    ASSERT_NE(fake, nullptr);
    dnsresolver r;
    ASSERT_EQ(r.connect("127.0.0.1", fake->port.c_str()), 1);
    int32_t floor = -1;
    uint32_t ttl = 0;
    // The fake server closes on any name it does not know, so a query that
    // was sent would leave the resolver disconnected.
    for (std::string name : {std::string(""), std::string("."), std::string("a..test"), std::string(".test"),
                             std::string(64, 'a') + ".test", std::string(300, 'a'),
                             (std::string(60, 'a') + ".") + (std::string(60, 'b') + ".") +
                                 (std::string(60, 'c') + ".") + (std::string(60, 'd') + ".") +
                                 std::string(60, 'e')}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(r.query(name.c_str(), floor, ttl), nullptr);
        EXPECT_EQ(r.connected, 1);
    }
    EXPECT_EQ(floor, -1);
}

TEST(dnsresolver, malformedrepliesdroptheconnection)
{
    ASSERT_NE(fake, nullptr);
    for (const char* name : {"wrongid.test", "question.test", "notreply.test", "truncated.test", "short.test",
                             "loop.test", "outside.test", "overrun.test", "longname.test", "unknown.test"}) {
        SCOPED_TRACE(name);
        dnsresolver r;
        ASSERT_EQ(r.connect("127.0.0.1", fake->port.c_str()), 1);
        int32_t floor = -1;
        uint32_t ttl = 0;
        EXPECT_EQ(r.query(name, floor, ttl), nullptr);
        EXPECT_EQ(floor, -1);
        EXPECT_EQ(r.connected, 0);
        EXPECT_EQ(r.handle, -1);
        // A query after the drop answers none at once.
        EXPECT_EQ(r.query("order.test", floor, ttl), nullptr);
    }
}

TEST(dnsresolver, connectfailure)
{
    int port;
    {
        listensocket l("127.0.0.1", "0", 0, '\n');
        port = l.port;
    }
    dnsresolver r;
    EXPECT_EQ(r.connect("127.0.0.1", std::to_string(port).c_str()), -10061);
}

TEST(dnsresolver, systemnameservers)
{
    std::string first = "unset", second = "unset";
    bool readable = systemnameservers(first, second);
    refstring primary("p"), alternate("a");
    getsystemnameservers(primary, alternate);
    if (readable) {
        EXPECT_STREQ(primary.c_str(), first.c_str());
        EXPECT_STREQ(alternate.c_str(), second.c_str());
    } else {
        EXPECT_STREQ(primary.c_str(), "p");
        EXPECT_STREQ(alternate.c_str(), "a");
    }
}

// The system's look-ups (getaddrinfo) and name servers (resolv.conf) with
// dnsmasq as the machine's name server: this test program runs again in a
// mount namespace of its own whose /etc/resolv.conf names it.
TEST(dnsresolver, systemlookupsthroughtheconfiguredserver)
{
    if (const char* expected = getenv("WD_DNS_CHILD_SERVER")) {
        refstring primary("p"), alternate("a");
        getsystemnameservers(primary, alternate);
        EXPECT_STREQ(primary.c_str(), expected);
        EXPECT_STREQ(alternate.c_str(), "");
        // A name that begins with a digit is looked up, not taken as an address.
        EXPECT_STREQ(resolvehost("1and1.example").c_str(), "192.0.2.77");
        sockaddr_in a{};
        EXPECT_EQ(resolvesockaddr("1and1.example", a), 1);
        EXPECT_EQ(ntohl(a.sin_addr.s_addr), 0xc000024du);
        EXPECT_STREQ(resolvehost("nosuchname.test").c_str(), "0.0.0.0");
        return;
    }
    if (!realserver || realserver->port != "53")
        GTEST_SKIP() << "dnsmasq is not on port 53";
    if (geteuid() != 0 || access("/usr/bin/unshare", X_OK) != 0)
        GTEST_SKIP() << "no mount namespace for a resolv.conf of our own";
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    self[n] = 0;
    std::string conf = "/tmp/wdresolv" + std::to_string(getpid()) + ".conf";
    std::ofstream(conf) << "# test\nnameserver " << realserver->address << "\noptions timeout:2 attempts:1\n";
    setenv("WD_DNS_CHILD_SERVER", realserver->address.c_str(), 1);
    childprocess child({"/usr/bin/unshare", "-m", "/bin/sh", "-c",
                        "mount --bind \"$1\" /etc/resolv.conf && exec \"$2\" "
                        "--gtest_filter=dnsresolver.systemlookupsthroughtheconfiguredserver",
                        "sh", conf, self},
                       true);
    unsetenv("WD_DNS_CHILD_SERVER");
    std::string output = child.readall(120);
    child.wait(10);
    bool passed = output.find("[  PASSED  ] 1 test") != std::string::npos;
    bool failed = output.find("[  FAILED  ]") != std::string::npos;
    unlink(conf.c_str());
    if (!passed && !failed)
        GTEST_SKIP() << "the namespace could not be set up:\n" << output;
    EXPECT_TRUE(passed) << output;
}

TEST(dnsresolver, everymailexchangerinpreferenceorder)
{
    ASSERT_NE(fake, nullptr);
    std::vector<std::pair<uint16_t, refstring>> all;
    uint32_t ttl = 7;
    {
        dnsresolver idle;
        EXPECT_EQ(idle.queryallmx("order.test", all, ttl), -1);
    }
    dnsresolver r;
    ASSERT_EQ(r.connect("127.0.0.1", fake->port.c_str()), 1);
    auto listed = [&] {
        std::string s;
        for (const auto& [preference, host] : all)
            s += std::to_string(preference) + " " + host.c_str() + ";";
        return s;
    };
    // Sorted by preference, equal ones in the order of the reply, the A
    // record skipped, the smallest time to live of the MX records.
    EXPECT_EQ(r.queryallmx("unsorted.test", all, ttl), 4);
    EXPECT_EQ(listed(), "10 a10.unsorted.test;10 second10.unsorted.test;20 b20.unsorted.test;30 c30.unsorted.test;");
    EXPECT_EQ(ttl, 70u);
    EXPECT_EQ(r.queryallmx("order.test", all, ttl), 3);
    EXPECT_EQ(listed(), "10 mx10.order.test;20 first20.order.test;20 second20.order.test;");
    // A null MX is the empty host.
    EXPECT_EQ(r.queryallmx("nullmx.test", all, ttl), 1);
    EXPECT_EQ(listed(), "0 ;");
    // No MX records, an error code, a bad name: none, still connected.
    ttl = 7;
    for (const char* name : {"aonly.test", "servfail.test", "a..test"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(r.queryallmx(name, all, ttl), 0);
        EXPECT_TRUE(all.empty());
        EXPECT_EQ(r.connected, 1);
        EXPECT_EQ(r.servfail, std::string(name) == "servfail.test" ? 1 : 0);
    }
    EXPECT_EQ(ttl, 7u);
    for (const char* name : {"loop.test", "wrongid.test", "overrun.test"}) {
        SCOPED_TRACE(name);
        dnsresolver bad;
        ASSERT_EQ(bad.connect("127.0.0.1", fake->port.c_str()), 1);
        EXPECT_EQ(bad.queryallmx(name, all, ttl), -1);
        EXPECT_TRUE(all.empty());
        EXPECT_EQ(bad.connected, 0);
    }
    if (realserver) {
        dnsresolver real;
        ASSERT_EQ(real.connect(realserver->address.c_str(), realserver->port.c_str()), 1);
        ASSERT_EQ(real.queryallmx("example.test", all, ttl), 3);
        EXPECT_STREQ(all[0].second.c_str(), "mx1.example.test");
        EXPECT_EQ(all[1].first, 20);
        EXPECT_EQ(all[2].first, 20);
        EXPECT_EQ(ttl, 300u);
    }
}

TEST(dnsresolver, addressandreverserecords)
{
    ASSERT_NE(realserver, nullptr) << "dnsmasq did not start";
    dnsresolver r;
    std::vector<refstring> found;
    EXPECT_EQ(r.queryrecords("aonly.test", dnsresolver::typea, found), -1);
    ASSERT_EQ(r.connect(realserver->address.c_str(), realserver->port.c_str()), 1);
    // The A record only (not the AAAA one), then the name of its PTR record.
    ASSERT_EQ(r.queryrecords("aonly.test", dnsresolver::typea, found), 1);
    EXPECT_STREQ(found[0].c_str(), "192.0.2.20");
    ASSERT_EQ(r.queryrecords("20.2.0.192.in-addr.arpa", dnsresolver::typeptr, found), 1);
    EXPECT_STREQ(found[0].c_str(), "aonly.test");
    EXPECT_EQ(r.queryrecords("nosuchname.test", dnsresolver::typea, found), 0);
    EXPECT_EQ(r.queryrecords("v6only.test", dnsresolver::typea, found), 0);
    EXPECT_EQ(r.connected, 1);
}
