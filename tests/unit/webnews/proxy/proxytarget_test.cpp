/*
 * Checks which destinations the proxy may reach. Addresses are first sorted into internal and
 * public; public ones are open, and internal ones need a PROXYTARGET value that names the host or
 * the address. CONNECT requests are further held to a list of ports. The configuration tests write
 * a file, load it and then ask about single targets.
 */
#include "webnews/proxy/proxytarget.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "../../core/configtesthelp.h"

namespace {

uint32_t addr(const char* dotted)
{
    in_addr a{};
    inet_pton(AF_INET, dotted, &a);
    return ntohl(a.s_addr);
}

TEST(proxytarget, closedRangesAndTheirEdges)
{
    struct { const char* address; int internal; } cases[] = {
        {"127.0.0.1", 1},      {"127.255.255.254", 1}, {"0.0.0.0", 1},        {"0.255.1.1", 1},
        {"169.254.1.1", 1},    {"10.0.0.1", 1},        {"172.16.0.1", 1},     {"172.31.255.255", 1},
        {"172.32.0.1", 0},     {"172.15.255.255", 0},  {"192.168.5.5", 1},    {"192.169.0.1", 0},
        {"100.64.0.1", 1},     {"100.127.255.255", 1}, {"100.128.0.1", 0},    {"224.0.0.1", 1},
        {"239.255.255.255", 1}, {"8.8.8.8", 0},        {"93.184.216.34", 0},  {"11.0.0.1", 0},
        // The rest of the special-purpose registry and the blocks' neighbours.
        {"198.18.0.1", 1},     {"198.19.255.255", 1},  {"198.17.255.255", 0}, {"198.20.0.0", 0},
        {"240.0.0.1", 1},      {"255.255.255.254", 1}, {"255.255.255.255", 1}, {"192.0.0.8", 1},
        {"192.0.2.1", 1},      {"198.51.100.7", 1},    {"203.0.113.9", 1},    {"192.88.99.1", 1},
        {"192.31.196.1", 1},   {"192.52.193.1", 1},    {"192.175.48.1", 1},   {"192.0.3.1", 0},
        {"203.0.114.1", 0},    {"223.255.255.255", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(isinternaladdress(addr(c.address)), c.internal) << c.address;
    EXPECT_EQ(isownaddress(addr("127.0.0.1")), 1);
}

class proxytargetconfig : public configtest::scratch {};

TEST_F(proxytargetconfig, proxytargetValuesOpenNamedTargetsOnly)
{
    // The key is repeated on purpose: all three values count, and a later line does not replace an
    // earlier one.
    configfile cf(refstring(write("wdweb.txt", "SYMBOL /=PROXYTARGET 127.0.0.2\n"
                                               "SYMBOL /=PROXYTARGET 10.1.*\n"
                                               "SYMBOL /=PROXYTARGET intranet.example\n")
                                .c_str()));
    cf.load(2, 1);
    // The hosts "a" and "x" match no value, so in those rows the address alone decides. Text that
    // is not an address is refused.
    struct { const char* host; const char* dotted; int allowed; } cases[] = {
        {"example.com", "93.184.216.34", 1},    // public: open
        {"a", "127.0.0.2", 1},                  // named address
        {"a", "127.0.0.3", 0},                  // loopback, not named
        {"a", "10.1.2.3", 1},                   // pattern
        {"a", "10.2.2.3", 0},
        {"INTRANET.example", "192.168.1.1", 1}, // named host, any case
        {"other.example", "192.168.1.1", 0},
        {"x", "not-an-address", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(proxytargetallowed(&cf, refstring(c.host), refstring(c.dotted)), c.allowed) << c.dotted;

    // With no PROXYTARGET value loopback stays closed, also under the name localhost.
    configfile none(refstring(write("empty.txt", "").c_str()));
    none.load(2, 1);
    EXPECT_EQ(proxytargetallowed(&none, refstring("localhost"), refstring("127.0.0.1")), 0);
}

TEST_F(proxytargetconfig, connectPortsDefaultAndList)
{
    // Without a CONNECTPORTS value 443 is open and 25 is not.
    configfile none(refstring(write("empty.txt", "").c_str()));
    none.load(2, 1);
    EXPECT_EQ(connectportallowed(&none, refstring("443")), 1);
    EXPECT_EQ(connectportallowed(&none, refstring("25")), 0);

    configfile cf(refstring(write("wdweb.txt", "SYMBOL /=CONNECTPORTS 443, 8443\n").c_str()));
    cf.load(2, 1);
    EXPECT_EQ(connectportallowed(&cf, refstring("8443")), 1);
    EXPECT_EQ(connectportallowed(&cf, refstring("443")), 1);
    // Ports are compared whole: 844 is the start of 8443 and 44 the start of 443, yet neither is
    // allowed.
    EXPECT_EQ(connectportallowed(&cf, refstring("844")), 0);
    EXPECT_EQ(connectportallowed(&cf, refstring("44")), 0);
}

} // namespace
