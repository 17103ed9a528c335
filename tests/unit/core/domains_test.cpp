/*
 * Checks how a configfile answers questions about domains, routes, newsgroups, mailbox directories
 * and mailbox limits, and how an account name is hashed and split at its '@'. Each test starts
 * from the small set of tables that the fixture fills, adds accounts or symbols where it needs
 * them, and compares lookups with expected answers. Accounts are cleared through a static call and
 * not through the object, so teardown does that as a step of its own.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/accounts_helpers.h"
#include "core/configfile.h"

namespace {

class domains : public ::testing::Test {
protected:
    void SetUp() override
    {
        config = std::make_unique<configfile>(refstring("missing-config.txt"));
        prepareconfig(*config);
        config->set(&configsettings::MAILBOX, "/srv/mail");
        config->set(&configsettings::USERROOT, "/srv/home");
        config->MBOXLIMIT = 1000;
        // "both" goes into the local domains and into the routes, so that the tests can tell which
        // table wins.
        config->localdomains.insert("here", "");
        config->localdomains.insert("both", "");
        config->localdomains.insert("10.0.0.1", "");
        config->routes.insert("both", "");
        config->routes.insert("r9", "9 relay.example");
        config->routes.insert("r12", "12");
        config->routes.insert("gw", "");
        config->newsgroups.insert("local.test", "");
        config->newsgroups.insert("alt.test", "");
    }
    void TearDown() override
    {
        config.reset();
        configfile::clearaccounts();
    }
    std::unique_ptr<configfile> config;
};

TEST_F(domains, localdomainsandroutes)
{
    // The route wins for "both": islocaldomain answers 0 although the name is in that table. The
    // class follows the route's value: "9 relay.example" gives 1, "12" gives 4, an empty value 0.
    // A full address such as "user@here" is not cut down to its domain and matches nothing.
    struct row {
        const char* domain;
        int local;
        int route;
        int routeclass;
    } rows[] = {
        {"here", 1, 0, 0},   {"HERE", 1, 0, 0}, {"both", 0, 1, 0},  {"r9", 0, 1, 1},
        {"r12", 0, 1, 4},    {"gw", 0, 1, 0},   {"none", 0, 0, 0},  {"10.0.0.1", 1, 0, 0},
        {"user@here", 0, 0, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.domain);
        EXPECT_EQ(config->islocaldomain(r.domain), r.local);
        EXPECT_EQ(config->isroute(r.domain), r.route);
        EXPECT_EQ(config->getrouteclass(r.domain), r.routeclass);
    }
    stringlist list;
    // The list comes back sorted, not in insertion order, and it includes "both" even though
    // islocaldomain answers 0 for it.
    EXPECT_EQ(config->listlocaldomains(list), 1);
    EXPECT_EQ(joined(list), "10.0.0.1|both|here");
    stringlist groups;
    EXPECT_EQ(config->listnewsgroups(groups), 1);
    EXPECT_EQ(joined(groups), "alt.test|local.test");
}

TEST_F(domains, namehashandfanout)
{
    EXPECT_EQ(namehash16("abc"), 0x07E3u);
    // The letters agree with the two bytes of the hash, counting from a as 0: 0x07 is 7, 'h', and
    // 0xE3 is 227, which modulo 26 leaves 19, 't'.
    EXPECT_STREQ(fanoutletters("abc").c_str(), "ht");
    EXPECT_EQ(namehash16(""), 0u);
    // The hash stays within 12 bits for long names and for bytes above 0x7f, which are negative
    // where char is signed.
    for (const char* name : {"a-very-long-account-name@some.example", "\xff\xfe\xfd", "x"})
        EXPECT_LE(namehash16(name), 0x0FFFu) << name;
    // The split is at the last '@'; without one the whole name is the local part.
    EXPECT_STREQ(localpartof("a@b@c").c_str(), "a@b");
    EXPECT_STREQ(domainpartof("a@b@c").c_str(), "c");
    EXPECT_STREQ(localpartof("plain").c_str(), "plain");
    EXPECT_STREQ(domainpartof("plain").c_str(), "");
}

TEST_F(domains, mailboxandrootdirectories)
{
    config->adduser("abc", "pw", "", "", "");
    // Flag 1 selects the hashed directory: plain@sales has an account without it and stays in the
    // bare root.
    config->setuserflags("abc", 1);
    config->adduser("ann@sales", "pw", "", "", "");
    config->setuserflags("ann@sales", 1);
    config->adduser("plain@sales", "pw", "", "", "");
    config->adduser("zed@other", "pw", "", "", "");
    config->setuserflags("zed@other", 1);
    config->symbols->insert("~other/=mailbox", "/domain/mail");
    config->symbols->insert("~bob/=mailbox", "/bob/mail");
    config->symbols->insert("~bob/=userroot", "/bob/home");

    std::string ann = std::string("/srv/mail/sales/") + fanoutletters("ann@sales").c_str()[0] + "/" +
                      fanoutletters("ann@sales").c_str()[1];
    // substr(9) cuts "/srv/mail" off, leaving the part that both trees share. zed@other has a
    // domain symbol for the mailbox only, so its root still takes the hashed path.
    struct row {
        const char* user;
        std::string mailbox;
        std::string root;
    } rows[] = {
        {"abc", "/srv/mail/_global/h/t", "/srv/home/_global/h/t"},
        {"ABC", "/srv/mail/_global/h/t", "/srv/home/_global/h/t"}, // one directory whatever the case
        {"nobody", "/srv/mail", "/srv/home"},
        {"ann@sales", ann, "/srv/home" + ann.substr(9)},
        {"ANN@Sales", ann, "/srv/home" + ann.substr(9)},
        {"plain@sales", "/srv/mail", "/srv/home"},
        {"zed@other", "/domain/mail", "/srv/home/other" + std::string("/") + fanoutletters("zed@other").c_str()[0] +
                                           "/" + fanoutletters("zed@other").c_str()[1]},
        {"Bob", "/bob/mail", "/bob/home"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.user);
        refstring out;
        EXPECT_EQ(config->getmailboxdir(out, r.user), 1);
        EXPECT_EQ(std::string(out.c_str()), r.mailbox);
        EXPECT_EQ(config->getuserrootdir(out, r.user), 1);
        EXPECT_EQ(std::string(out.c_str()), r.root);
    }
}

TEST_F(domains, mailboxlimits)
{
    // A user's own symbol beats the domain's, and MBOXLIMIT applies when neither exists.
    config->symbols->insert("~sales/=mboxlimit", "500");
    config->symbols->insert("~vip@sales/=mboxlimit", "9000");
    config->symbols->insert("~sales/=mboxlimit", "700"); // newest wins
    EXPECT_EQ(config->getmboxlimit("x@sales"), 700u);
    EXPECT_EQ(config->getmboxlimit("VIP@sales"), 9000u);
    EXPECT_EQ(config->getmboxlimit("x@other"), 1000u);
    // A name without '@' never reads a domain's value.
    EXPECT_EQ(config->getmboxlimit("vip"), 1000u);
}

} // namespace
