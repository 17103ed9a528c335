// Parts of the sending actions that need no server: LDAP filter expansion,
// list file edits, refused names, host texts the LDAP client refuses, and a
// sender that cannot be reached.
#include <gtest/gtest.h>

#include <string>

#include "script/ldapconnection.h"
#include "script/scriptengine.h"
#include "script/smtpsender.h"
#include "testsupport/scratchdir.h"
#include "testsupport/scriptcapture.h"

namespace {

using testsupport::capture;
using testsupport::readfile;
using testsupport::writefile;

// The engine has no store here, so messages are plain files in the scratch directory, which is
// also where the scripts' file names are resolved.
class scriptsending : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = testsupport::makescratchdir("wdsending");
        ASSERT_FALSE(dir.empty());
        engine.setdebugsink(&log);
        engine.setstdoutsink(&out);
        // The 1 selects user mode, so these tests also show that list edits and file targets still
        // work there.
        engine.setscript(refstring(dir.c_str()), 1);
        message = dir + "/message.eml";
    }
    void TearDown() override { testsupport::removescratchdir(dir); }

    // Message and script are overwritten by each call, while list files stay, so a test can build
    // on its earlier runs. The From address is the one that addto( and delfrom( work with.
    void run(const std::string& from, const std::string& text)
    {
        writefile(message, "From: " + from + "\r\nSubject: s\r\n\r\nbody\r\n");
        std::string path = dir + "/script.wds";
        writefile(path, text);
        engine.loadmessage(refstring(message.c_str()), "u", "example.org", 1, 0);
        engine.runscript(refstring(message.c_str()), refstring(path.c_str()));
    }

    std::string dir, message;
    scriptengine engine{nullptr, nullptr};
    capture log, out;
};

TEST_F(scriptsending, filtervaluesareescaped)
{
    // Special characters in a value become a backslash and two hex digits: '*' is 2a, '(' 28, ')'
    // 29 and '\' 5c. Those written in the script keep their meaning, so "pre$v*" still ends in a
    // wildcard. Without the escapes, "x)(uid=*" would add a condition of its own to the filter.
    struct row {
        const char* value;
        const char* target;
        const char* expected;
    } rows[] = {
        {"a*b", "h, (cn=$v)", "h, (cn=a\\2ab)"},
        {"x)(uid=*", "h, (&(cn=$v)(objectClass=*))", "h, (&(cn=x\\29\\28uid=\\2a)(objectClass=*))"},
        {"back\\slash", "h, (cn=pre$v*)", "h, (cn=preback\\5cslash*)"},
        {"a(b", "h, cn=$v", "h, cn=a\\28b"},
        // A value standing for the host or for a whole filter stays.
        {"(cn=*)", "h, $v", "h, (cn=*)"},
        {"h:1*", "$v, (cn=x)", "h:1*, (cn=x)"},
        {"(|(cn=a)(cn=b))", "h, (&$v(sn=y))", "h, (&(|(cn=a)(cn=b))(sn=y))"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.target);
        engine.setvar("v", r.value);
        EXPECT_EQ(std::string(engine.expandfilter(r.target).c_str()), r.expected);
    }
    // The length is passed because the value holds a zero byte, which would otherwise end it after
    // "a".
    EXPECT_EQ(ldapconnection::escapefiltervalue("a\0b", 3), "a\\00b");
}

TEST_F(scriptsending, listfileedits)
{
    writefile(dir + "/list.txt", "ann@example.org\r\nxbob@example.orgx\n");
    run("Bob <bob@example.org>", "addto(list.txt)\naddto(list.txt)\n");
    // addto( does not look for duplicates, so two calls add two lines. Only the bare address is
    // written, without "Bob", and the old CRLF line comes back with a plain newline.
    EXPECT_EQ(readfile(dir + "/list.txt"), "ann@example.org\nxbob@example.orgx\nbob@example.org\nbob@example.org\n");
    // Removal works on the joined text: a longer entry is shortened too.
    run("Bob <bob@example.org>", "delfrom(list.txt)\n");
    // Both lines that held just the address are gone completely, with no empty lines left behind.
    EXPECT_EQ(readfile(dir + "/list.txt"), "ann@example.org\nxx\n");
    // A missing list is made with the one address.
    run("carol@example.org", "addto(new.txt)\n");
    EXPECT_EQ(readfile(dir + "/new.txt"), "carol@example.org\n");
}

TEST_F(scriptsending, refusednamesonlylog)
{
    run("bob@example.org",
        "addto(../list.txt)\ndelfrom(/etc/passwd/..)\nforward(file:../out.txt)\nattach(../../secret)\n"
        "forward(tolist:../l.txt)\nsend(bcclist:../l.txt, From: a, b)\n");
    EXPECT_EQ(engine.exitstatus, 0);
    // Four names cover the refusals looked for, because "../l.txt" is used by both forward( and
    // send(.
    for (const char* name : {"../list.txt", "../out.txt", "../../secret", "../l.txt"})
        EXPECT_NE(log.bytes.find(std::string("refused the file name '") + name + "'"), std::string::npos) << name;
    // The refused attach( must not leave a half-made attachment that a later send would carry.
    EXPECT_EQ(engine.sender->attachmentcount(), 0);
}

TEST_F(scriptsending, postfilewritesthebody)
{
    run("bob@example.org", "post(file:copy.txt)\nforward(file:whole.txt)\n");
    // post( writes only what follows the blank line, while forward( below keeps the header too.
    EXPECT_EQ(readfile(dir + "/copy.txt"), "body\r\n");
    EXPECT_EQ(readfile(dir + "/whole.txt"), "From: bob@example.org\r\nSubject: s\r\n\r\nbody\r\n");
}

TEST(ldapconnection, refusesunusablehosts)
{
    for (const char* host : {"", "a b", "h/x", "ldap://", "ldap:///", "ldap://h/\?\?\?\?!X-Unknown", "h?x"}) {
        SCOPED_TRACE(host);
        ldapconnection c;
        EXPECT_EQ(c.connect(host, ""), 0);
        EXPECT_FALSE(c.connected());
        std::vector<ldapentrylist> rows;
        // A search after a refused connect has to answer 0 as well, without a connection to use.
        EXPECT_EQ(c.search(rows, "", "", "", 1), 0);
    }
    ldapconnection c;
    // 99999 is beyond 65535, the highest TCP port.
    EXPECT_EQ(c.connect("h", "99999"), 0);
}

} // namespace
