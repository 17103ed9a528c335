// The keyword lines of the top level, group by group: prefix matching, value
// forms, lists and the on/off pairs.
#include <climits>
#include <cstdlib>
#include <functional>

#include "core/configparse.h"
#include "core/configtesthelp.h"

using namespace configtest;

namespace {

// Checks how the keyword lines of a configuration file turn into fields, symbols and table entries
// of a configfile. Most cases are rows of a name, a file's text and a check: the text is written
// to a scratch file, load reads it, and the check looks at the object through its fields or
// through helpers such as symbol, symbols and intable. Cases that need look-ups, nested files or
// exact problem texts build their own files and objects. The value checks and stripquotes are also
// called directly, without a configfile. The rows reuse one file name, so the text has to be
// written before the object loads it.
struct row {
    const char* name;
    const char* text; // the file's lines
    // runrows calls this without testing it, so a row has to supply a function; an empty one would
    // throw std::bad_function_call.
    std::function<void(configfile&)> check;
};

// Adds nothing to scratch, but gives these tests a suite name of their own and a type through
// which runrows can reach write.
class configkeywords : public scratch {};

// Problems name files by their real paths.
std::string real(const std::string& path)
{
    char buffer[PATH_MAX];
    // A path that cannot be resolved, such as that of a missing file, comes back as it was given.
    // Both branches yield a std::string, so the local buffer is copied before the function
    // returns.
    return realpath(path.c_str(), buffer) ? buffer : path;
}

// Loads each row's text as service 0. Quick mode is the default, so names such as relay.example in
// the rows are not looked up and the results do not depend on a resolver.
void runrows(configkeywords& t, const std::vector<row>& rows, int quick = 1)
{
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        // A new object for each row: values left by one row would otherwise hide a keyword that
        // the next row fails to set.
        configfile cf(refstring(t.write("wdmail.txt", r.text).c_str()));
        cf.load(0, quick);
        r.check(cf);
    }
}

} // namespace

TEST_F(configkeywords, Defaults)
{
    // The file is empty, so the values checked after the load come from load's own defaults and
    // not from a line.
    configfile cf(refstring(write("wdmail.txt", "").c_str()));
    EXPECT_STREQ(cf.SMTP_PORT.c_str(), ""); // nothing before the first load
    EXPECT_EQ(cf.MAXHOPS, 0);
    cf.load(2, 1);
    EXPECT_EQ(cf.SERVICE, 2);
    EXPECT_STREQ(cf.KEYFILE.c_str(), "../data/server.key");
    EXPECT_STREQ(cf.CAPATH.c_str(), "certs");
    EXPECT_STREQ(cf.SMTP_PORT.c_str(), "25");
    EXPECT_STREQ(cf.ADMIN_PORT.c_str(), "81");
    EXPECT_STREQ(cf.ROOT.c_str(), "root");
    EXPECT_EQ(cf.MAXHOPS, 25);
    EXPECT_EQ(cf.MAXSERVERS, 128);
    EXPECT_EQ(cf.STARTTLS, 1);
    EXPECT_EQ(cf.NOQMTP, 1);
    EXPECT_EQ(cf.NOTFTP, 1);
    EXPECT_EQ(cf.ANONYMOUS, 1);
    EXPECT_EQ(cf.ROTATELOGS, 31);
    // The field holds seconds while the keyword takes hours: the row "intervals scaled" turns 2
    // into 7200, so 14400 is a default of 4 hours.
    EXPECT_EQ(cf.HTTPCACHEINTERVAL, 14400);
    EXPECT_EQ(cf.RCPTDELAY, 1u);
    EXPECT_EQ(cf.LOGFILEFORMAT, 1);
    // This default lives in the symbol table and not in a field, which is why a bare PREFIX line
    // can replace it with an empty entry.
    EXPECT_EQ(symbol(cf, "/=PREFIX"), "mail.");
    EXPECT_STREQ(cf.DEFAULT.c_str(), ""); // quick: no host-name fall-back
}

TEST_F(configkeywords, Group1)
{
    std::vector<row> rows = {
        {"prefix match and turned slashes", "mailboxes c:\\mail\n",
         [](configfile& cf) {
             // The keyword matches regardless of case and by its first letters, so "mailboxes"
             // counts as MAILBOX. That one line also fills the other boxes, and the backslash
             // becomes a slash.
             EXPECT_STREQ(cf.MAILBOX.c_str(), "c:/mail");
             EXPECT_STREQ(cf.NEWSBOX.c_str(), "c:/mail");
             EXPECT_STREQ(cf.SYSTEMBOX.c_str(), "c:/mail");
         }},
        {"disabled line", "#MAILBOX x\n", [](configfile& cf) { EXPECT_STREQ(cf.MAILBOX.c_str(), ""); }},
        {"last line without line feed", "MAILBOX a\nQUEUE q", [](configfile& cf) {
             // This line is taken because a line feed ends it; QUEUE after it has none and stays
             // empty.
             EXPECT_STREQ(cf.MAILBOX.c_str(), "a");
             EXPECT_STREQ(cf.QUEUE.c_str(), "");
         }},
        {"quoted path, CR LF", "  MAILBOX \"d:/my mail\"  \r\n", [](configfile& cf) { EXPECT_STREQ(cf.MAILBOX.c_str(), "d:/my mail"); }},
        {"later NEWSBOX changes only NEWSBOX", "MAILBOX m\nNEWSBOX n\n", [](configfile& cf) {
             // MAILBOX first fills the whole group with m, SHAREDBOX included. The NEWSBOX line
             // then replaces its own value and must leave the others alone.
             EXPECT_STREQ(cf.MAILBOX.c_str(), "m");
             EXPECT_STREQ(cf.NEWSBOX.c_str(), "n");
             EXPECT_STREQ(cf.SHAREDBOX.c_str(), "m");
         }},
        {"NEWSBOX first fills the others", "NEWSBOX n\n", [](configfile& cf) {
             // The reverse order of the row above: no earlier line has set a box, so the value of
             // NEWSBOX spreads to the others.
             EXPECT_STREQ(cf.MAILBOX.c_str(), "n");
             EXPECT_STREQ(cf.SCRIPTBOX.c_str(), "n");
             EXPECT_STREQ(cf.SYSTEMBOX.c_str(), "n");
         }},
        {"SYMBOL stores as written", "SYMBOL ~Bob/=MAILBOX  c:/x/\"y\"  \n", [](configfile& cf) {
             // The look-up ignores case in the key. In the value the inner quotes stay, while the
             // blanks around it are dropped.
             EXPECT_EQ(symbol(cf, "~BOB/=mailbox"), "c:/x/\"y\"");
         }},
        {"ENABLEMAPS on, off", "ENABLEMAPS 1\nENABLEMAPS 1\nENABLEMAPS 0\n", [](configfile& cf) {
             // The count is checked and not just the presence, so a change in how repeated lines
             // or the 0 form are handled shows up here.
             EXPECT_EQ(symbols(cf, "/=ENABLEMAPS").size(), 1u);
         }},
        {"MAPS list", "MAPS a.example ,  b.example,,\n", [](configfile& cf) {
             // symbols gives the latest entry first, so a list written a, b reads back as b, a.
             // Blanks around the commas are trimmed and empty items add nothing.
             EXPECT_EQ(symbols(cf, "/=MAPS"), (std::vector<std::string>{"b.example", "a.example"}));
         }},
        {"LOCAL needs its blank", "LOCAL\tx.example\nLOCALGROUP g1, g2\n", [](configfile& cf) {
             // Neither line may set LOCAL: the first has a tab where a blank is needed, and the
             // second merely starts with the same letters.
             EXPECT_STREQ(cf.LOCAL.c_str(), "");
             EXPECT_EQ(symbols(cf, "/=LOCALGROUP"), (std::vector<std::string>{"g2", "g1"}));
             // A group is also stored under a key of its own, the list's key with a semicolon and
             // the group's name added.
             EXPECT_EQ(symbol(cf, "/=LOCALGROUP;g1"), "g1");
         }},
        {"LOCAL lowered", "LOCAL Corp.Example \n", [](configfile& cf) { EXPECT_STREQ(cf.LOCAL.c_str(), "corp.example"); }},
        {"DOMAIN in quick mode", "DOMAIN One.example , two.example,, \n", [](configfile& cf) {
             // The symbol keeps the name as written, One.example, while the PERMIT entries below
             // hold it in lower case.
             EXPECT_EQ(symbols(cf, "/=DOMAIN"), (std::vector<std::string>{"two.example", "One.example"}));
             EXPECT_TRUE(intable(cf.localdomains, "one.example"));
             EXPECT_TRUE(intable(cf.localdomains, "two.example"));
             // A domain adds its name and then "*." with the name. Read latest first, one.example
             // followed by two.example gives the wildcard of two, two, the wildcard of one, one.
             EXPECT_EQ(symbols(cf, "/=PERMIT"),
                       (std::vector<std::string>{"*.two.example", "two.example", "*.one.example", "one.example"}));
         }},
        {"DEFAULT in quick mode", "DEFAULT Example.COM\n", [](configfile& cf) {
             EXPECT_STREQ(cf.DEFAULT.c_str(), "example.com");
             EXPECT_TRUE(intable(cf.localdomains, "example.com"));
             // In quick mode DEFAULT makes the name local but permits nothing, unlike DOMAIN in
             // the row above.
             EXPECT_FALSE(hassymbol(cf, "/=PERMIT"));
         }},
        {"NEWSGROUPS", "NEWSGROUPS Comp.Lang, misc\n", [](configfile& cf) {
             EXPECT_TRUE(intable(cf.newsgroups, "comp.lang"));
             EXPECT_EQ(symbols(cf, "/=NEWSGROUPS").size(), 2u);
         }},
        {"ROUTE and GATEWAY", "ROUTE Far.Example  9 relay.example \nROUTE far.example 2\nGATEWAY GW.example.net\n",
         [](configfile& cf) {
             // Both lines mean the same key despite the different case, so the second replaces "9
             // relay.example" with "2" instead of adding an entry.
             EXPECT_EQ(tablevalue(cf.routes, "far.example"), "2");
             // GATEWAY is stored twice: as a route, found by the lower-case name, and as a symbol
             // in the spelling of the file.
             EXPECT_TRUE(intable(cf.routes, "gw.example.net"));
             EXPECT_EQ(symbol(cf, "/=GATEWAY"), "GW.example.net");
         }},
        {"SIZEEXEMPT is not split, EXEMPT is", "SIZEEXEMPT a, b \nEXEMPT c, d\n", [](configfile& cf) {
             // The comma stays inside the single SIZEEXEMPT entry, although the trailing blank is
             // cut. EXEMPT makes two entries from the same kind of text.
             EXPECT_EQ(symbols(cf, "/=SIZEEXEMPT"), (std::vector<std::string>{"a, b"}));
             EXPECT_EQ(symbols(cf, "/=EXEMPT"), (std::vector<std::string>{"d", "c"}));
         }},
        {"SMART forms", "SMART_PORT 2525 \nSMART relay.example\n", [](configfile& cf) {
             // SMART is also the beginning of SMART_PORT. With matching by first letters the
             // longer word has to be told apart first, or the port could end up as the host.
             EXPECT_STREQ(cf.SMART_HOST.c_str(), "relay.example");
             EXPECT_STREQ(cf.SMART_PORT.c_str(), "2525");
         }},
        {"empty PREFIX keeps no default", "PREFIX\n", [](configfile& cf) {
             // Presence is checked apart from the value, so an entry with empty text is not
             // confused with a missing one. The default "mail." must be gone.
             EXPECT_TRUE(hassymbol(cf, "/=PREFIX"));
             EXPECT_EQ(symbol(cf, "/=PREFIX"), "");
         }},
        {"off forms before bare words", "SMTPLOGIN\nNEW-FS 1\nLOGON-NT MYDOM \nNEWSLOGIN 0\n", [](configfile& cf) {
             EXPECT_EQ(cf.SMTPLOGIN, 1);
             EXPECT_EQ(cf.NEWFS, 1);
             EXPECT_EQ(cf.LOGONNT, 1);
             // A word other than 0 or 1 turns the flag on and is stored too. Its trailing blank is
             // kept here, unlike that of SIZEEXEMPT.
             EXPECT_EQ(symbol(cf, "/=LOGON-NT"), "MYDOM ");
             EXPECT_EQ(cf.NEWSLOGIN, 0);
         }},
        {"USERLEVEL", "USERLEVEL3 Gold Paying customers\nUSERLEVEL4 Silver\n", [](configfile& cf) {
             // The first word is the level's name and the rest its description. Without a rest, as
             // for level 4, the keyword itself serves as the description.
             EXPECT_EQ(symbol(cf, "/=USERLEVEL3"), "Gold");
             EXPECT_EQ(symbol(cf, "/=USERLEVEL3_DESC"), "Paying customers");
             EXPECT_EQ(symbol(cf, "/=USERLEVEL4_DESC"), "USERLEVEL4");
         }},
        {"intervals scaled", "NEWSINTERVAL 20\nHTTPCACHEINTERVAL 2\nPOPINTERVAL 99999999\nSEARCHINTERVAL x\n",
         [](configfile& cf) {
             // NEWSINTERVAL is given in minutes, 20 * 60 = 1200, and HTTPCACHEINTERVAL in hours, 2
             // * 3600 = 7200.
             EXPECT_EQ(cf.NEWSINTERVAL, 1200);
             EXPECT_EQ(cf.HTTPCACHEINTERVAL, 7200);
             // 99999999 minutes would be 5999999940 seconds, more than an int of 32 bits holds, so
             // the field stays at its default of 0.
             EXPECT_EQ(cf.POPINTERVAL, 0); // too many minutes: kept, never wraps
             EXPECT_EQ(cf.SEARCHINTERVAL, 0);
         }},
        {"ports", "SMTPS_PORT 4650\nSMTP_PORT 2525 \nFTPS_PORT 9900\nFTP_PORT 2121\n", [](configfile& cf) {
             // Ports are kept as text, which leaves room for a service name in place of a number.
             // The blank after 2525 is trimmed.
             EXPECT_STREQ(cf.SMTPS_PORT.c_str(), "4650");
             EXPECT_STREQ(cf.SMTP_PORT.c_str(), "2525");
             EXPECT_STREQ(cf.FTPS_PORT.c_str(), "9900");
             EXPECT_STREQ(cf.FTP_PORT.c_str(), "2121");
         }},
        {"roots, ROOT after USERROOT", "USERROOT u\nROOT admin\nCAFILE \"ca.pem\"\n", [](configfile& cf) {
             // The later ROOT line must not touch USERROOT, which an earlier line has set.
             EXPECT_STREQ(cf.USERROOT.c_str(), "u");
             EXPECT_STREQ(cf.ROOT.c_str(), "admin");
             EXPECT_STREQ(cf.CAFILE.c_str(), "ca.pem");
         }},
        {"dirlist and cgi pairs", "NODIRLIST 0\nNOUSERCGI\nALLCGI\nSTARTTLS 0\n", [](configfile& cf) {
             // NODIRLIST 0 is a double negative and turns the listing on; the bare NOUSERCGI turns
             // its field off.
             EXPECT_EQ(cf.DIRLIST, 1);
             EXPECT_EQ(cf.USERCGI, 0);
             EXPECT_EQ(cf.ALLCGI, 1);
             EXPECT_EQ(cf.STARTTLS, 0);
         }},
        {"DNS forms", "DNSALT 10.0.0.2\nDNS 10.0.0.1\n", [](configfile& cf) {
             // DNSALT stands first and begins with DNS, so this shows that neither line lands in
             // the other's field.
             EXPECT_STREQ(cf.DNS.c_str(), "10.0.0.1");
             EXPECT_STREQ(cf.DNSALT.c_str(), "10.0.0.2");
         }},
        {"choices", "LOGFILEFORMAT eclf \nROTATELOGS W\n", [](configfile& cf) {
             // The default is 1, so 0 shows that a word that does not match changes the field
             // instead of leaving it.
             EXPECT_EQ(cf.LOGFILEFORMAT, 0); // the untrimmed rest does not match
             EXPECT_EQ(cf.ROTATELOGS, 7);
         }},
        {"ROTATELOGS weekly is no choice", "ROTATELOGS weekly\n", [](configfile& cf) { EXPECT_EQ(cf.ROTATELOGS, 0); }},
        {"side-file paths", "ACCOUNTS ../data/accounts\nALIAS ..\\data\\aliases.txt\nVIRTUSERTABLE \"v.txt\"\n",
         [](configfile& cf) {
             EXPECT_STREQ(cf.accountspath.c_str(), "../data/accounts");
             EXPECT_STREQ(cf.aliaspath.c_str(), "../data/aliases.txt");
             EXPECT_STREQ(cf.virtuserpath.c_str(), "v.txt");
         }},
        {"FORWARD", "FORWARD\n", [](configfile& cf) { EXPECT_EQ(cf.FORWARD, 1); }},
    };
    runrows(*this, rows);
}

TEST_F(configkeywords, Group2To5)
{
    std::vector<row> rows = {
        {"NOPOPS turns nothing off", "NOPOPS\nNOIMAPS 1\n", [](configfile& cf) {
             // Here an extra letter prevents the match, unlike "mailboxes" for MAILBOX: NOPOPS is
             // not taken as NOPOP.
             EXPECT_EQ(cf.NOPOP, 0);
             EXPECT_EQ(cf.NOIMAP, 0);
         }},
        {"bare, 1 and two blanks all set", "NOPOP  0\nNOIMAP 1\nNOSMTP\n", [](configfile& cf) {
             // The off form is the keyword, one blank and 0. With two blanks the rest is not that
             // form, so the line counts as on.
             EXPECT_EQ(cf.NOPOP, 1);
             EXPECT_EQ(cf.NOIMAP, 1);
             EXPECT_EQ(cf.NOSMTP, 1);
         }},
        {"off forms", "NOQMTP 0\nNOTFTP 0\nNOANONYMOUS\n", [](configfile& cf) {
             // All three fields default to 1, so a 0 here can come only from the lines.
             EXPECT_EQ(cf.NOQMTP, 0);
             EXPECT_EQ(cf.NOTFTP, 0);
             EXPECT_EQ(cf.ANONYMOUS, 0);
         }},
        {"VERIFY both orders", "VERIFY to FROM\n", [](configfile& cf) {
             // The two words are searched for in any order and case; a line with neither, as in
             // the next row, leaves both fields at 0.
             EXPECT_EQ(cf.VERIFYFROM, 1);
             EXPECT_EQ(cf.VERIFYTO, 1);
         }},
        {"VERIFY neither", "VERIFY sender\n", [](configfile& cf) {
             EXPECT_EQ(cf.VERIFYFROM, 0);
             EXPECT_EQ(cf.VERIFYTO, 0);
         }},
        {"a number line that holds no whole number keeps the value",
         "MAXSERVERS  12abc\nTIMEOUT -5\nVERBOSE\nHTTPTIMEOUT 9  \nMAXHOPS 30\nMAXHOPS lots\nRELAY\n",
         [](configfile& cf) {
             // The leading 12 of "12abc" is not used: a value is taken whole or not at all, and
             // the default stays.
             EXPECT_EQ(cf.MAXSERVERS, 128);
             EXPECT_EQ(cf.TIMEOUT, 300);
             EXPECT_EQ(cf.VERBOSE, 0);
             EXPECT_EQ(cf.HTTPTIMEOUT, 9);
             // The spoilt second line falls back to the 30 of the line before it and not to the
             // default of 25.
             EXPECT_EQ(cf.MAXHOPS, 30);
             EXPECT_EQ(cf.RELAY, 1);
         }},
        {"unsigned numbers", "SIZELIMIT 1000\nSIZELIMIT letters\nRCPTDELAY\nMBOXLIMIT 99999999999\nRCPTLIMIT 4294967295\n",
         [](configfile& cf) {
             EXPECT_EQ(cf.SIZELIMIT, 1000u); // a line without a number keeps the value
             EXPECT_EQ(cf.RCPTDELAY, 1u);
             // 99999999999 is above 4294967295, the largest value of 32 bits, so the field stays
             // 0. The next check shows that the largest value itself is accepted.
             EXPECT_EQ(cf.MBOXLIMIT, 0u);
             EXPECT_EQ(cf.RCPTLIMIT, UINT32_MAX);
         }},
        {"PROXY port and target", "PROXY 8080  inner.example:80 \nPROXY 9090\n", [](configfile& cf) {
             // A forward needs a port and a target. 8080 goes into the list and its target under a
             // key made with the port; 9090 has no target and leaves no entry.
             EXPECT_EQ(symbols(cf, "_proxy"), (std::vector<std::string>{"8080"}));
             EXPECT_EQ(symbol(cf, "_proxy_8080"), "inner.example:80");
         }},
        {"PROXYPERMIT also passes PROXY", "PROXYPERMIT 10.1.1.1 second\nPROXYEXCLUDE bad.example\n",
         [](configfile& cf) {
             // The line also begins with PROXY, so it is handled as both: the first word counts as
             // the port of a forward, and the whole rest is stored for PROXYPERMIT.
             EXPECT_EQ(symbol(cf, "_proxy"), "10.1.1.1");
             EXPECT_EQ(symbol(cf, "/=PROXYPERMIT"), "10.1.1.1 second");
             EXPECT_EQ(symbol(cf, "/=PROXYEXCLUDE"), "bad.example");
         }},
        {"SSI", "SSI .SHTML\n", [](configfile& cf) {
             // The field keeps the suffix as written, but the MIME entry is found under the
             // lower-case suffix. Naming a suffix leaves SSIALL at 0; a bare SSI line sets it.
             EXPECT_STREQ(cf.SSI.c_str(), ".SHTML");
             EXPECT_EQ(cf.SSIALL, 0);
             EXPECT_EQ(symbol(cf, "MIME.shtml"), "text/html");
         }},
        {"SSI everywhere", "SSI\n", [](configfile& cf) { EXPECT_EQ(cf.SSIALL, 1); }},
        {"MAPMIME, MAPCGI, ISAPI", "MAPMIME .Foo \"text/x-foo\"\nMAPCGI .PL \"c:/perl/perl.exe\"\nISAPI .dll x.so\n",
         [](configfile& cf) {
             // A mapping is stored twice: under the lower-case suffix with the quotes removed, and
             // as the raw text of the line under the keyword.
             EXPECT_EQ(symbol(cf, "mime.foo"), "text/x-foo");
             EXPECT_EQ(symbol(cf, "/=MAPMIME"), ".Foo \"text/x-foo\"");
             EXPECT_EQ(symbol(cf, ".pl"), "c:/perl/perl.exe");
             EXPECT_EQ(symbol(cf, "/=ISAPI"), ".dll x.so");
         }},
        {"proxy and referral texts", "HTTP_PROXY \"up.example:3128\"\nBYPASSPROXY a.example\nREFERRAL r1, r2\nLANG en\n",
         [](configfile& cf) {
             EXPECT_STREQ(cf.HTTP_PROXY.c_str(), "up.example:3128");
             EXPECT_EQ(symbol(cf, "/=BYPASSPROXY"), "a.example");
             // REFERRAL stays one text, comma included; it is not split as MAPS or EXEMPT are.
             EXPECT_STREQ(cf.REFERRAL.c_str(), "r1, r2");
             EXPECT_STREQ(cf.LANG.c_str(), "en");
         }},
        {"ORDER of the proxy", "ORDER PROXYEXCLUDE PROXYPERMIT\nORDER PROXYEXCLUDE PROXYPERMIT\nORDER PROXYPERMIT PROXYEXCLUDE\n",
         [](configfile& cf) { EXPECT_EQ(symbols(cf, "/=PROXYEXCLUDEFIRST").size(), 1u); }},
    };
    runrows(*this, rows);
}

TEST_F(configkeywords, LookupsAndQuick)
{
    std::string path = write("wdmail.txt", "DEFAULT Example.com\n"
                                           "DOMAIN sales.example, nowhere.example\n"
                                           "GATEWAY gw.example.net\n"
                                           "PROXYPERMIT proxy.example.org\n"
                                           "QUICK\n"
                                           "DOMAIN shop.example\n");
    configfile cf(refstring(path.c_str()));
    // Quick mode is off at the start, so names are looked up until the QUICK line. The place of
    // that line in the file decides which names get addresses.
    cf.load(0, 0);
    // A name that resolves enters the tables along with its address: DEFAULT and DOMAIN in
    // localdomains, GATEWAY in routes.
    EXPECT_TRUE(intable(cf.localdomains, "192.0.2.10"));
    EXPECT_TRUE(intable(cf.localdomains, "192.0.2.40"));
    EXPECT_TRUE(intable(cf.routes, "192.0.2.20"));
    auto permit = symbols(cf, "/=PERMIT");
    EXPECT_NE(std::find(permit.begin(), permit.end(), "192.0.2.10"), permit.end());
    EXPECT_NE(std::find(permit.begin(), permit.end(), "192.0.2.40"), permit.end());
    // nowhere.example has no address. A failed look-up must not leave the all-zero address behind
    // as a permitted one.
    EXPECT_EQ(std::count(permit.begin(), permit.end(), "0.0.0.0"), 0);
    // The name is stored before its address, and the latest entry comes first.
    EXPECT_EQ(symbols(cf, "/=PROXYPERMIT"), (std::vector<std::string>{"192.0.2.30", "proxy.example.org"}));
    // After QUICK: no look-up, but the name entries are still made.
    EXPECT_TRUE(intable(cf.localdomains, "shop.example"));
    EXPECT_FALSE(intable(cf.localdomains, "192.0.2.60"));
    EXPECT_NE(std::find(permit.begin(), permit.end(), "*.shop.example"), permit.end());
    // Quick from the file: no host-name fall-back for LOCAL.
    EXPECT_STREQ(cf.LOCAL.c_str(), "");
}

TEST_F(configkeywords, BindResolvesAlsoInQuickModeAndNeverWidens)
{
    // The load is quick, yet BIND has to be resolved, because the listeners need an address and
    // not a name.
    configfile good(refstring(write("good.txt", "BIND bindhost\n").c_str()));
    good.load(0, 1);
    EXPECT_STREQ(good.BIND.c_str(), "127.0.0.2");

    configfile bad(refstring(write("bad.txt", "LOGD bad.log\nBIND nosuch.invalid\n").c_str()));
    bad.load(0, 1);
    EXPECT_STREQ(bad.BIND.c_str(), "nosuch.invalid"); // not "0.0.0.0": that would bind every interface
    // An ASSERT, because the next line reads element 0 and an empty list would be read out of
    // bounds.
    ASSERT_EQ(bad.problems().size(), 1u);
    EXPECT_NE(bad.problems()[0].find(":2: BIND nosuch.invalid: the address does not resolve"), std::string::npos);
}

TEST_F(configkeywords, HostNameFallbacks)
{
    // localhost counts as no usable name, so a full load puts the host's own name in its place.
    configfile cf(refstring(write("wdmail.txt", "DEFAULT localhost\n").c_str()));
    cf.load(0, 0);
    refstring fq = hostfqdn();
    // Without this, an empty host name would let the comparison of DEFAULT pass by matching empty
    // with empty.
    ASSERT_FALSE(fq.isempty());
    EXPECT_STREQ(cf.DEFAULT.c_str(), fq.c_str());
    EXPECT_STREQ(cf.LOCAL.c_str(), hostdomain().c_str());
    refstring lowered = fq;
    lowered.lower();
    EXPECT_TRUE(intable(cf.localdomains, lowered.c_str()));

    // Values given in the file win over both fall-backs, even in a full load.
    configfile set(refstring(write("set.txt", "DEFAULT mail.example\nLOCAL example \n").c_str()));
    set.load(0, 0);
    EXPECT_STREQ(set.DEFAULT.c_str(), "mail.example");
    EXPECT_STREQ(set.LOCAL.c_str(), "example");
}

TEST_F(configkeywords, IncludeNestingAndCycles)
{
    // This closes the loop: outer.txt includes middle.txt, that includes inner.txt, and inner.txt
    // names outer.txt again. The repeated include is skipped, and reading goes on with the section
    // tag, which this file leaves open.
    write("inner.txt", "MAILBOX inner\nINCLUDE outer.txt\n<VHOST web.example>\n");
    write("middle.txt", "INCLUDE inner.txt\nQUEUE middle\n");
    // The missing file does not stop the reading. MAXHOPS 7 still falls inside the open section
    // and is ignored; RELAY follows the closing tag and is taken.
    std::string outer = write("outer.txt", "INCLUDE middle.txt\nINCLUDE missing.txt\nMAXHOPS 7\n</VHOST>\nRELAY\n");
    configfile cf(refstring(outer.c_str()));
    cf.load(0, 1);
    EXPECT_STREQ(cf.MAILBOX.c_str(), "inner");
    // The section opened in inner.txt covers QUEUE and MAXHOPS until the
    // closing tag in the including file.
    EXPECT_STREQ(cf.QUEUE.c_str(), "");
    EXPECT_EQ(cf.MAXHOPS, 25);
    EXPECT_EQ(cf.RELAY, 1);

    // A file that includes itself is read once.
    configfile self(refstring(write("self.txt", "INCLUDE self.txt\nMAXHOPS 3\n").c_str()));
    self.load(0, 1);
    EXPECT_EQ(self.MAXHOPS, 3);
}

TEST_F(configkeywords, StrayClosingTagSkipsUntilOpened)
{
    // It is as if the number of open sections fell to -1: MAXHOPS is skipped because the number is
    // not 0, and the opening tag brings it back to 0, so RELAY counts as top level.
    configfile cf(refstring(write("wdmail.txt", "</VDIR>\nMAXHOPS 5\n<VDIR x>\nRELAY\n").c_str()));
    cf.load(0, 1);
    EXPECT_EQ(cf.MAXHOPS, 25);
    EXPECT_EQ(cf.RELAY, 1);
}

TEST(configstripquotes, Forms)
{
    // Quotes are removed only if the text starts with one; then a quote at the very end goes too.
    // So end" is unchanged, and in "in"ner" the inner quote stays because the last one is the
    // closing quote.
    struct {
        const char* in;
        const char* out;
    } rows[] = {{"\"a b\"", "a b"}, {"\"open", "open"}, {"end\"", "end\""}, {"\"", ""}, {"\"in\"ner\"", "in\"ner"}, {"", ""}};
    for (auto& r : rows) {
        refstring out;
        stripquotes(out, refstring(r.in));
        EXPECT_STREQ(out.c_str(), r.out) << r.in;
    }
}

TEST(configchecks, NumbersAndPorts)
{
    // The rows sit on the edges: 2147483647 is taken and one more is refused, -0 counts as 0 while
    // -5 is negative, and blanks may follow a number but not divide it.
    struct {
        const char* value;
        const char* why; // "" when taken
        uint64_t number;
    } numbers[] = {
        {"0", "", 0},
        {"128", "", 128},
        {"+7", "", 7},
        {"10 \t", "", 10},
        {"2147483647", "", 2147483647},
        {"2147483648", "too large (at most 2147483647)", 0},
        {"99999999999999999999999", "too large (at most 2147483647)", 0},
        {"", "no number", 0},
        {"lots", "not a number", 0},
        {"four", "not a number", 0},
        {"12abc", "not a number", 0},
        {"1 2", "not a number", 0},
        {"10 # ten", "not a number (a '#' after a value is part of the value)", 0},
        {"-5", "a negative number", 0},
        {"-0", "", 0},
        {"-", "not a number", 0},
    };
    for (auto& row : numbers) {
        SCOPED_TRACE(row.value);
        // A value that no row expects as its number, so the check below can tell that a refused
        // text left n untouched.
        uint64_t n = 42;
        EXPECT_EQ(configtext::checknumber(row.value, INT32_MAX, n), row.why);
        // An empty reason means the number was taken. For the other rows the number column is not
        // used.
        EXPECT_EQ(n, *row.why ? 42u : row.number);
    }

    // A value that holds a '#' gets a hint added to this text, so the reasons below are built by
    // concatenation.
    const std::string notaport = "not a port (a number from 1 to 65535 or a service name)";
    struct {
        const char* value;
        std::string why;
    } ports[] = {
        {"2525", ""},
        {"65535", ""},
        {"smtp", ""},
        {"99999", notaport},
        {"0", notaport},
        {"36l43", notaport},
        {"36225   # moved off 2525", notaport + " (a '#' after a value is part of the value)"},
        {"-25", notaport},
    };
    for (auto& row : ports) {
        SCOPED_TRACE(row.value);
        EXPECT_EQ(configtext::checkport(row.value), row.why);
    }

    // Both ends belong to the range, and the low port may equal the high one.
    for (const char* good : {"42200-42299", "1-1", "65535-65535"})
        EXPECT_EQ(configtext::checkportrange(good), "") << good;
    // Refused are a single port, a reversed range, ends outside 1 to 65535, and blanks around the
    // dash. Just the presence of a reason is checked here.
    for (const char* wrong : {"50000", "50000-40000", "0-10", "1-65536", "a-b", "-", "10-20-30", "10 - 20"})
        EXPECT_NE(configtext::checkportrange(wrong), "") << wrong;
}

// Each mistake is named with the file, the line and why, and changes what
// the Part says and no more.
TEST_F(configkeywords, MistakesAreNamedWithFileAndLine)
{
    // The same text is spelled out in NumbersAndPorts; if the message changes, both copies have to
    // change.
    const std::string notaport = "not a port (a number from 1 to 65535 or a service name)";
    // A reason often has two parts, what is wrong with the value and what applies instead. The
    // limit 35791394 for NEWSINTERVAL is 2147483647 / 60 rounded down, the most minutes whose
    // seconds fit an int; its default of 15 minutes is read back as 900.
    struct {
        const char* line;
        std::string why;
        // May be null where the message is the whole test; the loop looks before it calls.
        std::function<void(configfile&)> check;
    } rows[] = {
        {"SMTP_PORT 99999", notaport + "; SMTP does not listen",
         [](configfile& cf) { EXPECT_STREQ(cf.SMTP_PORT.c_str(), "99999"); }},
        {"IMAP_PORT 36l43", notaport + "; IMAP does not listen", nullptr},
        {"SMTP_PORT 36225   # moved off 2525",
         notaport + " (a '#' after a value is part of the value); SMTP does not listen", nullptr},
        {"SMART_PORT 0", notaport, nullptr},
        {"HTTP_PORT 80x", notaport, nullptr}, // no web listener in the mail file
        {"MAXSERVERS lots", "not a number; MAXSERVERS takes its default, 128",
         [](configfile& cf) { EXPECT_EQ(cf.MAXSERVERS, 128); }},
        {"MAXSERVRES 10", "no such keyword; the line is ignored", nullptr},
        {"MAXDEQUEUE four", "not a number; MAXDEQUEUE takes its default, 4",
         [](configfile& cf) { EXPECT_EQ(cf.MAXDEQUEUE, 4); }},
        // Where 0 stands for a default or for none, the message says which.
        {"POPINTERVAL -5", "a negative number; POPINTERVAL takes its default, 0 (every 15 minutes)",
         [](configfile& cf) { EXPECT_EQ(cf.POPINTERVAL, 0); }},
        {"NEWSINTERVAL 99999999999", "too large (at most 35791394); NEWSINTERVAL takes its default, 15",
         [](configfile& cf) { EXPECT_EQ(cf.NEWSINTERVAL, 900); }},
        {"SIZELIMIT 10MB", "not a number; SIZELIMIT takes its default, 0 (no limit)", nullptr},
        // A port keyword without a value: what the empty value means.
        {"SMTP_PORT", "no port; SMTP listens on its default port 25",
         [](configfile& cf) { EXPECT_STREQ(cf.SMTP_PORT.c_str(), ""); }},
        {"SMTPS_PORT", "no port; no SMTP connection starts with TLS", nullptr},
        {"SMART_PORT", "no port; mail goes to the smart host on port 25", nullptr},
        {"PROXY 8025", "no target HOST:PORT after the port; nothing is forwarded", nullptr},
        {"PROXY 0 mail.example:25", notaport + "; nothing is forwarded",
         [](configfile& cf) { EXPECT_FALSE(hassymbol(cf, "_proxy")); }},
        {"PASVPORTS 50000-40000", "not a range LOW-HIGH of ports from 1 to 65535; passive connections take any free port",
         nullptr},
        {"ROTATELOGS weekly", "not one of d, w, m; no log files are written", nullptr},
        {"LOGFILEFORMAT common", "not one of clf, eclf, iis, eiis, heiis; clf is used", nullptr},
        {"AUTH root", "taken only inside a <VHOST, <VUSER or <VDIR section; the line is ignored", nullptr},
        {"INCLUDE missing.txt", "no such file; the line is ignored", nullptr},
        {"BIND nowhere.invalid", "the address does not resolve; the listeners will not bind", nullptr},
        {"</VDIR>", "closes no section; the lines after it count as in a section until one opens", nullptr},
    };
    for (auto& row : rows) {
        SCOPED_TRACE(row.line);
        // The comment and the blank line put the tested line third. They count towards the line
        // number but cause no problem themselves.
        std::string file = write("wdmail.txt", std::string("# the file\n\n") + row.line + "\n");
        configfile cf(refstring(file.c_str()));
        cf.load(0, 1);
        // The whole list is compared, so a second message for the same line fails as well as a
        // wrong one.
        EXPECT_EQ(cf.problems(), std::vector<std::string>{real(file) + ":3: " + row.line + ": " + row.why});
        if (row.check)
            row.check(cf);
    }

    // A spoilt value after a good line keeps that line's value.
    {
        std::string file = write("wdmail.txt", "MAXSERVERS 50\nMAXSERVERS lots\n");
        configfile cf(refstring(file.c_str()));
        cf.load(0, 1);
        EXPECT_EQ(cf.problems(), std::vector<std::string>{real(file) +
                                                          ":2: MAXSERVERS lots: not a number; MAXSERVERS keeps 50 "
                                                          "from an earlier line"});
        EXPECT_EQ(cf.MAXSERVERS, 50);
    }

    // Inside a section, and in an included file: that file's name and line.
    std::string inc = write("more.txt", "RELAY\nNOSUCHTHING 1\n");
    std::string file = write("wdweb.txt", "<VDIR /x>\nAUTH root\nSMTP_PORT 25\n</VDIR>\nINCLUDE more.txt\n");
    configfile cf(refstring(file.c_str()));
    cf.load(2, 1);
    EXPECT_EQ(cf.problems(), (std::vector<std::string>{real(file) + ":3: SMTP_PORT 25: not taken inside a section; "
                                                                    "the line is ignored",
                                                       real(inc) + ":2: NOSUCHTHING 1: no such keyword; the line is "
                                                                   "ignored"}));
}

TEST_F(configkeywords, WhatIsTakenIsNoMistake)
{
    // Keywords match by their first letters; comments, blank lines, the other
    // services' log keys, the lines of pass 2 and an empty port of another
    // file's service are fine; so is a file whose last line is a comment
    // without a line feed.
    std::string file = write("wdmail.txt",
                             "# comment\n; comment\n\n   \nNNTP_PORTT 36999\nSMTP_PORT smtp\nHTTP_PORT\n"
                             "MAXSERVERS 10  \nPERMIT *\nORDER EXCLUDE PERMIT\nINDEX index.html\nLOGQ q.log\n"
                             "LOGW w.log\nPROXYPERMIT 127.0.0.1\nPROXY 8025 mail.example:25\nPASVPORTS 42200-42299\n"
                             "ROTATELOGS m\n<VHOST web.example>\n<VUSER bob>\nMAILBOX x\nAUTH bob\n</VUSER>\n</VHOST>\n"
                             "  # the end");
    configfile cf(refstring(file.c_str()));
    cf.load(0, 1);
    EXPECT_EQ(cf.problems(), std::vector<std::string>{});
    // The misspelt NNTP_PORTT is not just tolerated: it matches by its first letters and sets the
    // port.
    EXPECT_STREQ(cf.NNTP_PORT.c_str(), "36999");
}

// A last line without a line feed is not used, and said with its file and
// line, in the file itself and in an included one; a comment or blanks
// there are no line.
TEST_F(configkeywords, LastLineWithoutLineFeedIsSaid)
{
    std::string inc = write("more.txt", "RELAY\nSYMBOL /=EXCLUDE 127.0.0.1");
    std::string blanks = write("blanks.txt", "RELAY\n  \r");
    // The included files are read first, so their messages come first. A carriage return alone
    // does not end the last line, and the message leaves it out.
    std::string file = write("wdweb.txt", "INCLUDE more.txt\nINCLUDE blanks.txt\nDIRLIST\r\nHTTP_PORT 8090\r");
    configfile cf(refstring(file.c_str()));
    cf.load(2, 1);
    const std::string why = ": no line feed ends it, so the line is not used (end the file with one)";
    EXPECT_EQ(cf.problems(), (std::vector<std::string>{real(inc) + ":2: SYMBOL /=EXCLUDE 127.0.0.1" + why,
                                                       real(file) + ":4: HTTP_PORT 8090" + why}));
    EXPECT_FALSE(hassymbol(cf, "/=EXCLUDE"));
    // The unfinished line is not used even though its value is a good port, so the default stays.
    EXPECT_STREQ(cf.HTTP_PORT.c_str(), "80");
    // The line before it ends with CR LF, which is a full line end, so it is taken.
    EXPECT_EQ(cf.DIRLIST, 1);
}
