// Scoped sections: the keys that <VHOST, <VUSER and <VDIR sections write and
// that getsymbol finds.
#include <sstream>

#include "core/configtesthelp.h"

using namespace configtest;

namespace {

std::string fixture(const char* name)
{
    std::ifstream in(std::string(WD_SOURCE_DIR) + "/tests/unit/core/fixtures/config/" + name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class configsections : public scratch {
public:
    void SetUp() override
    {
        scratch::SetUp();
        write("aliases.txt", fixture("aliases.txt"));
        path = write("wdweb.txt", fixture("sections.txt"));
    }
    std::string path;
};

using strings = std::vector<std::string>;

} // namespace

TEST_F(configsections, KeysOfTheFixture)
{
    configfile cf(refstring(path.c_str()));
    cf.load(2, 0);

    // Lines inside sections never reach the plain settings.
    EXPECT_STREQ(cf.MAILBOX.c_str(), "c:/mail");
    EXPECT_STREQ(cf.WWWROOT.c_str(), "");

    struct {
        const char* key;
        const char* value;
    } rows[] = {
        {"www.example.com/=WWWROOT", "c:/sites/www"},
        {"WWW.Example.COM/=mailbox", "d:/hostmail"},
        {"www.example.com/=INDEX", "default.htm"},
        {"www.example.com/=USERCGI", "1"}, // off form of NOUSERCGI, host-only key
        {"www.example.com~bob/=FTPROOT", "/ftp/bob"},
        {"www.example.com~bob/=USERCGI", "0"},
        {"www.example.com~bob/private/=ALLOW", "HEAD+GET+POST"},
        {"www.example.com~bob/open/=DIRLIST", "1"},
        {"www.example.comcaz/=MAILBOX", "m/caz"}, // after ALIAS the alias is the user part
        {"~BOB/=MAILBOX", "c:/mail/Bob"},
        {"~bob/=SIZELIMIT", "1234567890123456789"}, // short word: 19 characters
        {"~sales.example/=MAILBOX", "/mail/sales"},
    };
    for (auto& r : rows)
        EXPECT_EQ(symbol(cf, r.key), r.value) << r.key;

    EXPECT_EQ(symbols(cf, "www.example.com/=INDEX"), (strings{"default.htm", "index.html"}));
    EXPECT_EQ(symbols(cf, "www.example.com~bob/open/=ALLOW"), (strings{"GET"}));
    // AUTH users expanded through the aliases file, under both keys.
    EXPECT_EQ(symbols(cf, "www.example.com~bob/private/=AUTH"), (strings{"ann", "bob"}));
    EXPECT_EQ(symbols(cf, "www.example.com~~bob/private/=MAUTH"), (strings{"ann", "bob"}));
    EXPECT_EQ(symbols(cf, "www.example.com~~bob/private/=XAUTH"), (strings{"nobody"}));
    // PERMIT in a section: the name and its address, looked up before lock 0.
    EXPECT_EQ(symbols(cf, "www.example.com~bob/private/=PERMIT"), (strings{"192.0.2.50", "allowed.example"}));
    // Top-level PERMIT lines come after DEFAULT's entries.
    EXPECT_EQ(symbols(cf, "/=PERMIT"),
              (strings{"192.0.2.50", "allowed.example", "10.0.0.0/8", "192.0.2.10", "*.example.com", "example.com"}));
    // ALIAS in a user section of a host.
    EXPECT_EQ(tablevalue(cf.virtusers, "carol@www.example.com"), "caz");

    refstring missing("~nobody/=MAILBOX");
    EXPECT_EQ(cf.getsymbol(missing), 0);
    EXPECT_TRUE(missing.isempty());
}

TEST_F(configsections, SecondOpeningTagIsIgnored)
{
    configfile cf(refstring(write("nest.txt", "<VHOST a.example>\n<VHOST b.example>\nWWWROOT x\n</VHOST>\n"
                                              "WWWROOT y\n<VDIR /d>\n<VDIR /e>\nINDEX i\n</VDIR>\n")
                                .c_str()));
    cf.load(2, 1);
    EXPECT_EQ(symbol(cf, "a.example/=WWWROOT"), "x");
    EXPECT_FALSE(hassymbol(cf, "b.example/=WWWROOT"));
    EXPECT_FALSE(hassymbol(cf, "/=WWWROOT")); // "WWWROOT y" is top level in pass 2 but no section key there
    EXPECT_EQ(symbol(cf, "/d/=INDEX"), "i");
}

TEST_F(configsections, SymbolLinesKeepTheirText)
{
    configfile cf(refstring(write("sym.txt", "SYMBOL ~bob/=MAILBOX c:/mail/bob\n<VUSER bob>\nMAILBOX c:\\x\n</VUSER>\n").c_str()));
    cf.load(0, 1);
    EXPECT_EQ(symbols(cf, "~bob/=mailbox"), (strings{"c:/x", "c:/mail/bob"}));
}

TEST_F(configsections, AccessOrderAndEmptyValues)
{
    configfile cf(refstring(write("order.txt", "<VDIR /a>\nORDER EXCLUDE PERMIT\nEXCLUDE\nNOAUTH\nREFERRAL\n</VDIR>\n"
                                               "ORDER EXCLUDE PERMIT\nORDER PERMIT EXCLUDE\n")
                                .c_str()));
    cf.load(2, 1);
    EXPECT_TRUE(hassymbol(cf, "/a/=EXCLUDEFIRST"));
    EXPECT_FALSE(hassymbol(cf, "/=EXCLUDEFIRST"));
    EXPECT_FALSE(hassymbol(cf, "/a/=EXCLUDE")); // an empty PERMIT or EXCLUDE adds nothing
    EXPECT_EQ(symbols(cf, "/a/=AUTH"), (strings{""}));
    EXPECT_EQ(symbols(cf, "~/a/=MAUTH"), (strings{""}));
    EXPECT_TRUE(hassymbol(cf, "/=REFERRAL")); // S2 of a directory-only section is empty
}
