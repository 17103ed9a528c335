// The POP3 and IMAP clients and the IMAP sender against Debian's Dovecot,
// run unprivileged on free loopback ports with a throw-away CA.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "mail/smtp/smtptesthelp.h"
#include "script/imapclient.h"
#include "script/imapsender.h"
#include "script/pop3client.h"

namespace {

using smtptest::child;
using testsupport::scratchdir;
using testsupport::sourcedir;
using testsupport::writefile;

// A double quote and a backslash both have to be escaped inside an IMAP quoted string, so a login
// that succeeds also shows that the password survives the way it is sent.
const std::string password = "pw\"q\\x";
// The body has a line with a lone dot and one that starts with two dots. POP3 ends a message with
// a lone dot and doubles leading ones, so comparing the fetched text with this string checks that
// stuffing is undone. The encoded subject is for the decoding check.
const std::string first = "From: Ann <ann@example.org>\r\nTo: bob@example.org\r\nSubject: =?utf-8?q?caf=C3=A9?=\r\n"
                          "\r\nfirst body\r\n.\r\n..two dots\r\n";
const std::string second = "From: carl@example.org\r\nTo: bob@example.org\r\nSubject: second\r\n\r\nsecond body\r\n";

// A Dovecot holding the two messages for alice (and bob, referred to alice).
struct dovecot {
    // Declared before the process, so it is destroyed after it: the server's directory outlives
    // the child.
    scratchdir dir{"wddovecottest"};
    child proc;
    std::string pop3, imap, folder;

    dovecot()
    {
        // The seeding order fixes the numbering the tests rely on: message 1 is `first`, message 2
        // is `second`.
        writefile(dir.sub("1.eml"), first);
        writefile(dir.sub("2.eml"), second);
        EXPECT_TRUE(proc.start({"/usr/bin/python3", sourcedir() + "/tests/protocol/dovecotpeer.py", "--user",
                                "alice:" + password, "--user", "bob:" + password + ":nologin=y host=127.0.0.1 port={imap} user=alice",
                                "--seed", dir.sub("1.eml"), "--seed", dir.sub("2.eml"), "--folder", "parent/child"}));
        // The helper reports on one line: POP3 port, IMAP port, then its folder. If the line is
        // empty or short the extraction fails and the later strings stay empty, which is what up()
        // looks at.
        std::istringstream words(proc.readline());
        words >> pop3 >> imap >> folder;
        // The system trust store of this process is the throw-away CA.
        setenv("SSL_CERT_FILE", (folder + "/ca.pem").c_str(), 1);
    }
    bool up() const { return !imap.empty(); }
};

TEST(pop3client, tlsloginfetchanddelete)
{
    dovecot d;
    ASSERT_TRUE(d.up());
    pop3client p;
    // Set before open(), because the switch to TLS takes place while the connection is being
    // opened.
    p.starttlsflag = 1;
    ASSERT_EQ(p.open("127.0.0.1", d.pop3.c_str(), "", 0), 1);
    EXPECT_TRUE(p.tlsactive());
    ASSERT_EQ(p.login("alice", password.c_str()), 1);
    ASSERT_EQ(p.count(), 2);
    EXPECT_EQ(p.messagesize(1), first.size());
    // Messages are numbered from 1 to count(), so with two stored both 0 and 3 are out of range
    // and give size 0.
    EXPECT_EQ(p.messagesize(0), 0u);
    EXPECT_EQ(p.messagesize(3), 0u);
    EXPECT_EQ(p.fetch(3), -1);
    // Raw mode with the carriage returns kept is what allows a byte-for-byte comparison with the
    // seeded text.
    p.raw = 1;
    p.keepcr = 1;
    ASSERT_EQ(p.fetch(1), 1);
    EXPECT_EQ(std::string(p.body(), p.bodylength()), first);
    EXPECT_EQ(std::string(p.to().c_str()), "bob@example.org");
    p.raw = 0;
    p.keepcr = 0;
    p.decodewordsflag = 1;
    ASSERT_EQ(p.fetchheaders(2), 1);
    // Fetching only the headers must not leave headersonly set, or a later fetch() would lose its
    // body.
    EXPECT_EQ(p.headersonly, 0u);
    EXPECT_EQ(std::string(p.subject().c_str()), "second");
    // POP3 only marks the message here; the server removes it when the session ends properly. That
    // is why the count of 1 is checked after a disconnect and a new login.
    EXPECT_EQ(p.deletemessage(1), 1);
    p.disconnect();

    ASSERT_EQ(p.open("127.0.0.1", d.pop3.c_str(), "", 0), 1);
    ASSERT_EQ(p.login("alice", password.c_str()), 1);
    EXPECT_EQ(p.count(), 1);
    p.disconnect();

    // Last: the server delays later logins after a failed one.
    ASSERT_EQ(p.open("127.0.0.1", d.pop3.c_str(), "", 0), 1);
    EXPECT_EQ(p.login("alice", "wrong"), -1);
    // A failed login does not reset the count, which still holds the 1 from the session before.
    EXPECT_EQ(p.count(), 1);
    p.disconnect();

    // 127.0.0.2 is not the address the certificate names: STLS fails.
    pop3client other;
    other.starttlsflag = 1;
    EXPECT_EQ(other.open("127.0.0.2", d.pop3.c_str(), "", 0), -1);
    EXPECT_FALSE(other.isconnected());
}

TEST(imapclient, foldersfetchsortreferralandappend)
{
    dovecot d;
    ASSERT_TRUE(d.up());
    imapclient c;
    c.starttlsflag = 1;
    ASSERT_EQ(c.open("127.0.0.1", d.imap.c_str(), "", 0), 1);
    EXPECT_TRUE(c.tlsactive());
    EXPECT_EQ(c.sortoffered, 1);
    ASSERT_EQ(c.login("alice", password.c_str()), 1);
    ASSERT_EQ(c.selectfolder("INBOX"), 1);
    ASSERT_EQ(c.count(), 2);
    EXPECT_EQ(c.messagesize(2), second.size());
    uint32_t uid1 = c.uid(1), uid2 = c.uid(2);
    EXPECT_GT(uid2, uid1);
    c.decodewordsflag = 1;
    ASSERT_EQ(c.fetch(1), 1);
    EXPECT_EQ(std::string(c.subject().c_str()), "caf\xc3\xa9");
    EXPECT_EQ(c.currentid(), uid1);
    refstring flags;
    c.flags(flags);
    EXPECT_NE(std::string(flags.c_str()).find("\\Seen"), std::string::npos);
    // Without raw and keepcr the body comes back with its CRLF line end turned into a bare
    // newline.
    EXPECT_EQ(c.fetchbyuid(uid2), 1);
    EXPECT_EQ(std::string(c.body()), "second body\n");

    // Ascending order would put "café" before "second"; reversed, the first sorted entry is the
    // second message.
    ASSERT_EQ(c.sort("REVERSE SUBJECT", ""), 1);
    EXPECT_EQ(c.sorteduid(1), uid2);
    EXPECT_EQ(c.count(), 2);

    ASSERT_EQ(c.listfolders("*"), 1);
    std::vector<std::string> names;
    refstring name;
    // nextfolder() returns zero once at the end of the list and then starts over, so the extra
    // call after the loop yields a folder again.
    while (c.nextfolder(name))
        names.push_back(name.c_str());
    // The server may list folders in any order, so the names are sorted before comparing.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"INBOX", "parent/child"}));
    EXPECT_EQ(c.nextfolder(name), 1);

    // Deleting only flags the message and expunge() removes it. The folder is selected again to
    // get the new count from the server.
    EXPECT_EQ(c.deletemessage(1), 1);
    EXPECT_EQ(c.expunge(), 1);
    ASSERT_EQ(c.selectfolder("INBOX"), 1);
    EXPECT_EQ(c.count(), 1);
    c.disconnect();

    // bob is referred to alice on the same server, TLS kept.
    imapclient r;
    r.starttlsflag = 1;
    ASSERT_EQ(r.open("127.0.0.1", d.imap.c_str(), "", 0), 1);
    ASSERT_EQ(r.login("bob", password.c_str()), 1);
    EXPECT_TRUE(r.tlsactive());
    // After the referral the client carries the name it was sent to. The count of 1 below is
    // alice's mailbox after the expunge above.
    EXPECT_EQ(std::string(r.username.c_str()), "alice");
    ASSERT_EQ(r.selectfolder("INBOX"), 1);
    EXPECT_EQ(r.count(), 1);
    r.disconnect();

    // APPEND of a raw message into a folder; read back whole.
    imapsender s;
    // With rawmessage set, the body argument carries the whole message, headers included, and the
    // other arguments stay empty.
    s.rawmessage = 1;
    ASSERT_EQ(s.open("127.0.0.1", d.imap.c_str(), "", 0), 1);
    ASSERT_EQ(s.login("alice", password.c_str()), 1);
    s.setfolder("parent/child");
    EXPECT_EQ(s.send("", "", "", "", first.data(), first.size(), "", "", "", ""), 1);
    EXPECT_GT(s.appenduid, 0u);
    EXPECT_GT(s.appendvalidity, 0u);
    s.disconnect();
    imapclient back;
    ASSERT_EQ(back.open("127.0.0.1", d.imap.c_str(), "", 0), 1);
    ASSERT_EQ(back.login("alice", password.c_str()), 1);
    ASSERT_EQ(back.selectfolder("parent/child"), 1);
    ASSERT_EQ(back.count(), 1);
    back.raw = 1;
    back.keepcr = 1;
    ASSERT_EQ(back.fetch(1), 1);
    EXPECT_EQ(std::string(back.body(), back.bodylength()), first);
    refstring seen;
    back.flags(seen);
    EXPECT_NE(std::string(seen.c_str()).find("\\Seen"), std::string::npos);
    // "parent" exists only as part of the path of "parent/child": it was not in the list above and
    // cannot be selected.
    EXPECT_EQ(back.selectfolder("parent"), -1);
    back.disconnect();

    // Last: the server delays later logins after a failed one.
    imapclient wrong;
    ASSERT_EQ(wrong.open("127.0.0.1", d.imap.c_str(), "", 0), 1);
    EXPECT_EQ(wrong.login("alice", "wrong"), -1);
}

} // namespace
