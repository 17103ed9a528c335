/*
 * Checks two kinds of host matching: the list of hosts that bypass the proxy, and the patterns
 * that decide which clients may use it. The two differ in strictness: a bypass item matches any
 * host that ends with it, while a permission pattern needs the whole name, the whole domain or an
 * address form. The admission tests load small configuration files and so also cover how permit
 * and exclude patterns are combined.
 */
#include "webnews/proxy/bypassmatch.h"
#include "webnews/proxy/proxypermission.h"

#include <gtest/gtest.h>

#include "../../core/configtesthelp.h"

namespace {

TEST(bypassmatch, itemsSuffixesAndTheEndOfTheList)
{
    struct { const char* host; const char* list; bool match; } cases[] = {
        {"www.example.com", "example.com", true},         // domain suffix
        {"WWW.Example.COM", " example.com ", true},       // case and blanks
        {"badexample.com", "example.com", true},          // merely ends the same way
        {"example.com", "example.com", true},             // whole host
        {"example.com", "www.example.com", false},        // longer item
        {"intranet", "other, intranet", true},            // dotless: whole host
        {"myintranet", "intranet", false},
        {"host.b", "a.x,, host.b", false},                // an empty item ends the list
        {"host.b", "", false},
        {"x.y", "a.b,\tx . y", true},                     // white space inside an item goes
    };
    for (const auto& c : cases)
        EXPECT_EQ(bypassmatch(c.host, c.list), c.match) << c.host << " / " << c.list;

    std::string rest;
    // White space goes from inside the item as well as around it, and the remainder starts at the
    // next item without its leading blanks.
    EXPECT_EQ(nextlistitem("a b ,  c,d", ',', rest), "ab");
    EXPECT_EQ(rest, "c,d");
    EXPECT_EQ(nextlistitem("last", ',', rest), "last");
    EXPECT_EQ(rest, "");
}

TEST(proxypermission, patternForms)
{
    // Address and name belong to one client, and a pattern may match either. The domain is what
    // follows the first dot, "lan.example" here, so "example" alone does not match.
    refstring ip("192.168.1.20"), name("pc7.lan.example");
    struct { const char* pattern; int match; } cases[] = {
        {"192.168.1.20", 1}, {"192.168.1.*", 1}, {"192.168.2.*", 0}, {"PC7.lan.example", 1},
        {"lan.example", 1},  {"*.LAN.example", 1}, {"example", 0},    {"", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(proxypatternmatches(refstring(c.pattern), ip, name), c.match) << c.pattern;
    // A dotless name has an empty domain, which no pattern names.
    EXPECT_EQ(proxypatternmatches(refstring(""), ip, refstring("pc7")), 0);
}

class proxyadmission : public configtest::scratch {};

TEST_F(proxyadmission, permitExcludeAndOrder)
{
    struct { const char* text; const char* address; int admitted; } cases[] = {
        {"", "127.0.0.1", 0}, // nobody without a permit pattern
        {"PROXYEXCLUDE 10.*\n", "127.0.0.1", 0},
        {"PROXYPERMIT 10.*\n", "10.0.0.5", 1},
        {"PROXYPERMIT 10.*\n", "11.0.0.5", 0},
        {"PROXYPERMIT 10.*\nPROXYEXCLUDE 10.0.0.5\n", "10.0.0.5", 0},
        {"PROXYPERMIT 10.*\nPROXYEXCLUDE 10.0.0.5\n", "10.0.0.6", 1},
        // Exclude first: a matching permit wins.
        {"ORDER PROXYEXCLUDE PROXYPERMIT\nPROXYPERMIT 10.0.0.5\nPROXYEXCLUDE 10.*\n", "10.0.0.5", 1},
        {"ORDER PROXYEXCLUDE PROXYPERMIT\nPROXYPERMIT 10.0.0.5\nPROXYEXCLUDE 10.*\n", "10.0.0.6", 0},
    };
    for (const auto& c : cases) {
        // Each row gets its own configfile object, so no pattern carries over from the row before.
        configfile cf(refstring(write("wdweb.txt", c.text).c_str()));
        cf.load(2, 1);
        // The address also stands in for the client's name, so only address patterns are tested
        // here.
        EXPECT_EQ(proxyclientadmitted(&cf, refstring(c.address), refstring(c.address)), c.admitted)
            << c.text << c.address;
    }
}

} // namespace
