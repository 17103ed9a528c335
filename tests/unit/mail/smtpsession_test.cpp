// The SMTP session over loopback: a listener made here serves sessions to a
// raw client (exact reply texts), and to swaks, Python's smtplib and
// openssl s_client. Mailboxes and the queue are checked on disk.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <regex>

#include "core/configfile.h"
#include "core/listener.h"
#include "core/session.h"
#include "mail/smtpsession.h"
#include "mail/smtptesthelp.h"
#include "mail/store/mailstore.h"

using namespace smtptest;

namespace {

// Runs a real listener on loopback and checks the SMTP session behind it, by exact reply texts and
// by the files left in mailboxes and queue. testlistener makes an smtpsession for a connection;
// rawclient talks to it line by line, while some tests use swaks, smtplib or openssl instead. The
// fixture's start writes and loads a configuration, adds the accounts and opens the listener, so
// it has to come before any client. Tests that inspect delivered mail call settle first, because
// session threads may still be at work.
class testlistener : public listener {
public:
    // Port "0" leaves the choice of a free port to the system; the fixture reads the real one from
    // server->port once the listener is up.
    testlistener(mailstore* s, configfile* c) : listener("127.0.0.1", "0", 0, s, c, 0) {}
    session* newconnection() override { return new smtpsession(store, config, flags.load(), '\n'); }
};

// A raw SMTP client: sends lines and reads whole replies.
class rawclient {
public:
    explicit rawclient(int port)
    {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // A read gives up after 10 seconds, so a server that stays silent makes the test fail on a
        // missing reply instead of hanging it.
        timeval tv{10, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(fd);
            // With fd at -1 the destructor closes nothing and later reads fail at once, so a
            // refused connection shows up as empty replies.
            fd = -1;
        }
    }
    ~rawclient()
    {
        if (fd >= 0)
            ::close(fd);
    }
    // The result is dropped on purpose, and the negation keeps the compiler from warning about it.
    // A failed write shows up as a wrong or missing reply.
    void send(const std::string& text) { (void)!::write(fd, text.data(), text.size()); }
    std::string line()
    {
        std::string l;
        char c;
        // Reads one byte at a time so that nothing after the LF is taken from the socket; the
        // client has no buffer to keep it in. The line keeps its CR LF, which the exact
        // comparisons rely on. On a timeout or close it returns what it has, perhaps "".
        while (::read(fd, &c, 1) == 1) {
            l += c;
            if (c == '\n')
                break;
        }
        return l;
    }
    // All lines of one reply.
    std::string reply()
    {
        std::string all;
        // The bound of 100 lines keeps a server that never ends its reply from holding the test.
        for (int i = 0; i < 100; ++i) {
            std::string l = line();
            all += l;
            // A dash as the fourth character means that more lines follow: "250-SIZE 1000" goes
            // on, "250 HELP" ends. A line under four characters, such as the empty one after a
            // close, ends the reply too and keeps l[3] in range.
            if (l.size() < 4 || l[3] != '-')
                break;
        }
        return all;
    }
    std::string talk(const std::string& command)
    {
        // Because CR LF is added here, message texts passed to talk end in a plain "."; the added
        // CR LF completes the end of data.
        send(command + "\r\n");
        return reply();
    }
    bool closedbypeer()
    {
        char c;
        // Only an orderly close reads as 0. A timeout or an error gives -1 and counts as not
        // closed.
        return ::read(fd, &c, 1) == 0;
    }
    int fd;
};

std::vector<std::string> listdir(const std::string& dir)
{
    std::vector<std::string> names;
    // A directory that cannot be opened gives an empty list, so messages() also works for a user
    // whose inbox was never created.
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.')
                names.push_back(e->d_name);
        closedir(d);
    }
    // The order matters to the callers: a name sorts before the same name with ".ctl", so in a
    // queue with one entry q[0] is the message and q[1] its control file.
    std::sort(names.begin(), names.end());
    return names;
}

class smtpsessiontest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // One key pair serves the whole suite, which saves generating an RSA key for each test. If
        // that fails, havecert stays false and only the tests that assert it stop; the others
        // still run.
        certdir = makedir();
        havecert = makecertificate(certdir);
    }
    static void TearDownTestSuite() { removetree(certdir); }

    void SetUp() override
    {
        dir = makedir();
        ASSERT_FALSE(dir.empty());
        mkdir((dir + "/data").c_str(), 0700);
        mkdir((dir + "/mail").c_str(), 0700);
        mkdir((dir + "/queue").c_str(), 0700);
        mkdir((dir + "/users").c_str(), 0700);
        // The alias has one local and one remote target, so a single recipient leads both to a
        // mailbox and to the queue.
        writefile(dir + "/data/aliases.txt", "staff: alice, bob@remote.test\n");
    }
    void TearDown() override
    {
        // The listener has to be gone before its mailboxes and queue are removed from under it.
        stop();
        removetree(dir);
    }

    // Starts a listener on a configuration of the base lines plus `extra`.
    void start(const std::string& extra = "")
    {
        // A test may call start several times, as RelayRules does for each of its rows. The old
        // listener must go before the configuration and store it points to are replaced.
        stop();
        std::string text = "QUICK\n"
                           "DEFAULT example.test\n"
                           "DOMAIN other.test\n"
                           "ROUTE routed.test 0\n"
                           "MAILBOX " + dir + "/mail\n"
                           "USERROOT " + dir + "/users\n"
                           "QUEUE " + dir + "/queue\n"
                           "ALIAS " + dir + "/data/aliases.txt\n"
                           "KEYFILE " + certdir + "/server.key\n"
                           "CERTFILE " + certdir + "/server.crt\n"
                           "DNS 127.0.0.1\n" +
                           extra;
        writefile(dir + "/data/wdmail.txt", text);
        config = std::make_unique<configfile>((dir + "/data/wdmail.txt").c_str());
        config->load(0, 1);
        // Called on the class and not on the new object, so the account list is not tied to one
        // configuration. Clearing it first keeps the accounts of an earlier start out.
        configfile::clearaccounts();
        config->adduser("alice", "secret", "", "", "");
        // AuthLogin relies on these accounts: carol's password holds a blank, and dave is disabled
        // below. Being disabled stops dave's login but not the delivery of mail to him.
        config->adduser("carol", "two words", "", "", "");
        config->adduser("dave", "davepw", "", "", "");
        config->setaccountstate("dave", 0, 0, 0);
        store = std::make_unique<mailstore>();
        // The listener gets plain pointers and does not own the store or the configuration, so
        // both are made before it and must outlive it.
        server = std::make_unique<testlistener>(store.get(), config.get());
        ASSERT_TRUE(server->listening());
        ASSERT_EQ(server->start(20), 1);
        port = server->port;
        // Delivery reports are sent through this same listener. The port is new at each start, so
        // it is set again here, once it is known.
        smtpsession::setreportport(std::to_string(port).c_str());
    }
    void stop()
    {
        // The reverse order of start: the server goes first because it still holds pointers to the
        // other two.
        server.reset();
        store.reset();
        config.reset();
    }

    std::string inbox(const std::string& user) { return dir + "/mail/" + user + "/inbox"; }
    // Message files (ten digits) of a user's inbox.
    std::vector<std::string> messages(const std::string& user)
    {
        // The length and the missing dot pick out the messages: a control file adds ".ctl" to the
        // ten characters and so drops out. The paths come back complete and in sorted order.
        std::vector<std::string> out;
        for (const std::string& n : listdir(inbox(user)))
            if (n.size() == 10 && n.find('.') == std::string::npos)
                out.push_back(inbox(user) + "/" + n);
        return out;
    }
    // Waits until the last session has finished its work.
    void settle()
    {
        // Waits at most 100 times 20 ms, about 2 seconds, and then goes on even if a session is
        // still active.
        for (int i = 0; i < 100 && session::activethreads() > 0; ++i)
            usleep(20000);
    }

    static std::string certdir;
    static bool havecert;
    std::string dir;
    std::unique_ptr<configfile> config;
    std::unique_ptr<mailstore> store;
    std::unique_ptr<testlistener> server;
    int port = 0;
};

std::string smtpsessiontest::certdir;
bool smtpsessiontest::havecert = false;

TEST_F(smtpsessiontest, CommandStateMachineAndReplyTexts)
{
    // STARTTLS 0 switches the command off, which is why the table expects "500 UNKNOWN!" for it.
    // The limit of 1000 is there to show that a SIZE of 999999 is ignored after HELO.
    start("SIZELIMIT 1000\nSTARTTLS 0\n");
    rawclient c(port);
    std::string greeting = c.reply();
    EXPECT_TRUE(std::regex_search(greeting, std::regex("^220 localhost\\(127\\.0\\.0\\.1\\) ESMTP Harrowin-MAIL "
                                                       "Mar 31 2000/20:40:03; \\w{3}, \\d\\d \\w{3} \\d{4} "
                                                       "\\d\\d:\\d\\d:\\d\\d GMT\r\n$")))
        << greeting;
    // The rows run in order on one connection, and a reply depends on the state the earlier rows
    // left. MAIL fails before HELO, a second HELO or MAIL fails, DATA fails while no recipient is
    // accepted, and ETRN fails inside a transaction until RSET ends it. "noopy" passes, so a
    // command is matched by its beginning and without regard to case.
    struct row {
        const char* command;
        const char* reply;
    } rows[] = {
        {"MAIL FROM:<ann@remote.test>", "500 UNKNOWN!\r\n"},
        {"NOOP", "250 ... OK\r\n"},
        {"noopy", "250 ... OK\r\n"},
        {"HELP", "250 ... OK\r\n"},
        {"VRFY alice", "502 ... NOT IMPLEMENTED\r\n"},
        {"EXPN staff", "502 ... NOT IMPLEMENTED\r\n"},
        {"HELO client.test", "250 localhost Hello localhost, welcome!\r\n"},
        {"HELO again", "500 UNKNOWN!\r\n"},
        {"RCPT TO:<alice@example.test>", "500 UNKNOWN!\r\n"},
        // HELO, not EHLO: the SIZE parameter is not read.
        {"MAIL FROM:<ann@remote.test> SIZE=999999", "250 <ann@remote.test>... Sender ok\r\n"},
        {"DATA", "500 UNKNOWN!\r\n"},
        {"MAIL FROM:<ann@remote.test>", "500 UNKNOWN!\r\n"},
        {"RCPT TO:<nobody@example.test>", "501 <nobody@example.test>... Recipient address bad\r\n"},
        {"RCPT TO:<x@remote.test>", "551 <x@remote.test>... Can't relay from 'localhost'\r\n"},
        {"RCPT TO:<alice@example.test>", "250 <alice@example.test>... Recipient ok\r\n"},
        {"RCPT TO: <Alice@Other.test>", "250 <Alice@Other.test>... Recipient ok\r\n"},
        {"ETRN routed.test", "500 UNKNOWN!\r\n"},
        {"RSET", "250 ... OK\r\n"},
        {"ETRN routed.test", "250 OK, queuing for node routed.test started\r\n"},
        {"ETRN remote.test", "458 Unable to queue messages for node remote.test\r\n"},
        {"STARTTLS", "500 UNKNOWN!\r\n"},
        {"QUIT", "221 localhost closing connection\r\n"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.command);
        EXPECT_EQ(c.talk(r.command), r.reply);
    }
    EXPECT_TRUE(c.closedbypeer());
    // ETRN left a remote-run request in the queue directory.
    bool request = false;
    // The length test keeps the offset n.size() - 4 from wrapping around on short names.
    for (const std::string& n : listdir(dir + "/queue"))
        if (n.size() > 4 && n.substr(n.size() - 4) == ".rmq")
            request = readfile(dir + "/queue/" + n).find("routed.test") != std::string::npos;
    EXPECT_TRUE(request);
}

TEST_F(smtpsessiontest, EhloAnnouncesExtensionsAndSizeLimit)
{
    start("SIZELIMIT 1000\nSMTPLOGIN\n");
    rawclient c(port);
    c.reply();
    // The whole list is one reply, and only its last line has a blank after the code. Both AUTH
    // spellings are expected under SMTPLOGIN, and SIZE carries the configured limit.
    EXPECT_EQ(c.talk("EHLO client.test"), "250-localhost(127.0.0.1) Hello localhost(127.0.0.1), welcome!\r\n"
                                          "250-SIZE 1000\r\n250-PIPELINING\r\n250-8BITMIME\r\n250-VERP\r\n"
                                          "250-DSN\r\n250-AUTH=LOGIN\r\n250-AUTH LOGIN\r\n250-ETRN\r\n"
                                          "250-STARTTLS\r\n250 HELP\r\n");
    EXPECT_EQ(c.talk("MAIL FROM:<ann@remote.test> SIZE=1001"), "552 <ann@remote.test>... Size too big\r\n");
    // The number is larger than 64 bits can hold. It has to count as too big and must not wrap
    // round to a small value that would pass.
    EXPECT_EQ(c.talk("MAIL FROM:<ann@remote.test> SIZE=99999999999999999999999"),
              "552 <ann@remote.test>... Size too big\r\n");
    // The limit itself is allowed: 1000 passes where 1001 failed. This also shows that a refused
    // MAIL leaves no sender behind, since a second MAIL in a transaction would get 500.
    EXPECT_EQ(c.talk("MAIL FROM:<ann@remote.test> SIZE=1000"), "250 <ann@remote.test>... Sender ok\r\n");
    // With SMTPLOGIN a remote recipient asks for a login.
    EXPECT_EQ(c.talk("RCPT TO:<x@remote.test>"), "553 Authorization required to access this domain 'remote.test'\r\n");
}

TEST_F(smtpsessiontest, LocalDeliveryAddsMessageIdAndDateAndWritesStatusFile)
{
    start();
    rawclient c(port);
    c.reply();
    c.talk("EHLO client.test");
    c.talk("MAIL FROM:<ann@remote.test>");
    c.talk("RCPT TO:<alice@example.test>");
    EXPECT_EQ(c.talk("DATA"), "354 Enter mail, end with \".\" on a line by itself\r\n");
    // The header has neither Message-ID nor Date, so the session must add both. The closing "."
    // gets its CR LF from talk.
    std::string r = c.talk("Subject: hello\r\nX-Test: 1\r\n\r\nbody line\r\n..leading dot\r\n.");
    EXPECT_TRUE(std::regex_match(r, std::regex("250 [0-9A-F]{8}\\.[0-9A-F]{8}@localhost Message accepted for delivery\r\n")))
        << r;
    // The id starts behind "250 " at offset 4 and runs to the next blank. The same id must come
    // back in the Received line and in the Message-ID.
    std::string id = r.substr(4, r.find(' ', 4) - 4);
    c.talk("QUIT");
    settle();

    std::vector<std::string> m = messages("alice");
    ASSERT_EQ(m.size(), 1u);
    std::string text = readfile(m[0]);
    // rfind with position 0 can match only at the very start, so a result of 0 means that the file
    // begins with these two lines, Return-Path before Received.
    EXPECT_EQ(text.rfind("Return-Path: <ann@remote.test>\r\nReceived: from localhost ([127.0.0.1]) by localhost "
                         "with id " + id + "; ", 0),
              0u)
        << text;
    // The added lines follow the client's own header lines and do not go before them.
    EXPECT_NE(text.find("Subject: hello\r\nX-Test: 1\r\nMessage-ID: <" + id + ">\r\nDate: "), std::string::npos)
        << text;
    // The body is stored as it was sent, with the leading dot still doubled, so the file is in
    // wire form.
    EXPECT_NE(text.find(" GMT\r\n\r\nbody line\r\n..leading dot\r\n"), std::string::npos) << text;
    EXPECT_TRUE(exists(m[0] + ".ctl"));
    // The one local recipient: the queue file was moved in, nothing stays behind.
    EXPECT_TRUE(listdir(dir + "/queue").empty());
}

TEST_F(smtpsessiontest, SmugglingSequencesDoNotEndTheData)
{
    start();
    rawclient c(port);
    c.reply();
    c.talk("HELO client.test");
    c.talk("MAIL FROM:<ann@remote.test>");
    c.talk("RCPT TO:<alice@example.test>");
    c.talk("DATA");
    // A dot ended by a bare LF, and a dot after a bare-LF line: data, not ends.
    c.send("Subject: s\r\n\r\nfirst\r\n.\nMAIL FROM:<evil@remote.test>\r\nbare\n.\r\nRCPT TO:<x@remote.test>\r\n"
           "last\r\n.\r\n");
    // All of the text above must yield a single reply. If one of the odd dots had ended the data,
    // the MAIL or RCPT line after it would be answered as a command, and the NOOP below would read
    // that reply instead of its own.
    std::string r = c.reply();
    EXPECT_EQ(r.substr(0, 4), "250 ") << r;
    // Nothing of the smuggled commands was answered.
    EXPECT_EQ(c.talk("NOOP"), "250 ... OK\r\n");
    c.talk("QUIT");
    settle();
    std::vector<std::string> m = messages("alice");
    ASSERT_EQ(m.size(), 1u);
    std::string text = readfile(m[0]);
    // A bare LF is stored as CR LF, and a dot alone on its line is doubled: ".\n" becomes
    // "..\r\n". Without the doubling, the repaired line end would turn the dot into a real end of
    // data when the file is sent on.
    EXPECT_NE(text.find("first\r\n..\r\nMAIL FROM:<evil@remote.test>\r\nbare\r\n..\r\nRCPT TO:<x@remote.test>\r\n"
                        "last\r\n"),
              std::string::npos)
        << text;
    // The stored wire form holds no end of data and no bare LF.
    EXPECT_EQ(text.find("\r\n.\r\n"), std::string::npos);
    // Looks for an LF with some character other than CR before it.
    EXPECT_EQ(std::regex_search(text, std::regex("[^\r]\n")), false);
}

TEST_F(smtpsessiontest, EndOfDataAndRefusals)
{
    start("SIZELIMIT 2000\nMAXHOPS 25\n");
    rawclient c(port);
    c.reply();
    c.talk("HELO client.test");
    // Opens a transaction and answers the reply to DATA. No RSET is needed between the messages:
    // whether one was accepted or refused, its end also ends the transaction, so the next MAIL is
    // allowed.
    auto envelope = [&] {
        c.talk("MAIL FROM:<ann@remote.test>");
        c.talk("RCPT TO:<alice@example.test>");
        return c.talk("DATA");
    };
    // Nothing stored.
    envelope();
    // The end of data comes as the very first line, so there is no message to store.
    EXPECT_EQ(c.talk("."), "452 Storage failure\r\n");
    // 24 Received lines and ours make 25 hops.
    envelope();
    std::string hops;
    for (int i = 0; i < 24; ++i)
        hops += "Received: from x\r\n";
    // Reaching the limit is enough for the refusal: 24 lines sent plus the session's own make 25,
    // which equals MAXHOPS.
    EXPECT_EQ(c.talk(hops + "\r\nbody\r\n."), "554 Max hops (25) exceeded\r\n");
    // Received lines in the body do not count.
    envelope();
    // The same 24 lines, now behind the empty line that ends the header.
    EXPECT_EQ(c.talk("Subject: x\r\n\r\n" + hops + ".").substr(0, 4), "250 ");
    // A message longer than the limit is read to its end, then refused.
    envelope();
    // The body of 3000 bytes passes the limit of 2000. The session has to read on to the final
    // dot, or the rest of the text would be taken for commands and the NOOP below would get the
    // wrong reply.
    EXPECT_EQ(c.talk("Subject: big\r\n\r\n" + std::string(3000, 'x') + "\r\n."), "552 ... Size too big\r\n");
    EXPECT_EQ(c.talk("NOOP"), "250 ... OK\r\n");
    c.talk("QUIT");
    settle();
    // Of the four messages only the one with the Received lines in its body is delivered. The
    // refused ones must leave nothing in the queue directory either.
    EXPECT_EQ(messages("alice").size(), 1u);
    EXPECT_TRUE(listdir(dir + "/queue").empty());
}

TEST_F(smtpsessiontest, LongDataLinesArriveWhole)
{
    start();
    rawclient c(port);
    c.reply();
    c.talk("HELO client.test");
    c.talk("MAIL FROM:<ann@remote.test>");
    c.talk("RCPT TO:<alice@example.test>");
    c.talk("DATA");
    // 20000 bytes in one line, a "." inside it at a piece boundary.
    std::string longline(20000, 'y');
    // Index 8191 is byte 8192 of the line. A dot in the middle of a line must be neither doubled
    // nor taken for the end, even if a piece read from the network starts or ends there.
    longline[8191] = '.';
    EXPECT_EQ(c.talk("Subject: long\r\n\r\n" + longline + "\r\n.").substr(0, 4), "250 ");
    c.talk("QUIT");
    settle();
    std::vector<std::string> m = messages("alice");
    ASSERT_EQ(m.size(), 1u);
    // Comparing the whole line with both its line ends shows that it was not split, cut or given
    // an extra dot.
    EXPECT_NE(readfile(m[0]).find("\r\n\r\n" + longline + "\r\n"), std::string::npos);
}

TEST_F(smtpsessiontest, RemoteRecipientsGoIntoOneQueueEntry)
{
    // RELAY lets this client name recipients in foreign domains; without it they would get 551.
    start("RELAY\n");
    rawclient c(port);
    c.reply();
    c.talk("EHLO client.test");
    EXPECT_EQ(c.talk("MAIL FROM:<ann@example.test> BODY=8BITMIME RET=FULL ENVID=abc"),
              "250 <ann@example.test>... Sender ok\r\n");
    EXPECT_EQ(c.talk("RCPT TO:<b1@remote.test> NOTIFY=SUCCESS ORCPT=rfc822;b1@remote.test"),
              "250 <b1@remote.test>... Recipient ok\r\n");
    c.talk("RCPT TO:<b2@remote.test>");
    c.talk("RCPT TO:<r@routed.test>");
    c.talk("RCPT TO:<alice@example.test>");
    c.talk("DATA");
    // The date far ahead is what makes the second field of the control lines non-zero, as checked
    // below.
    EXPECT_EQ(c.talk("Subject: q\r\nDeferred-Delivery: Thu, 01 Jan 2037 00:00:00 +0000\r\n\r\nhi\r\n.").substr(0, 4),
              "250 ");
    c.talk("QUIT");
    settle();
    EXPECT_EQ(messages("alice").size(), 1u);
    std::vector<std::string> q = listdir(dir + "/queue");
    // Three remote recipients share one message file and one control file. Alice's copy is in her
    // inbox and adds nothing here.
    ASSERT_EQ(q.size(), 2u);
    EXPECT_EQ(q[0] + ".ctl", q[1]);
    EXPECT_NE(readfile(dir + "/queue/" + q[0]).find("\r\n\r\nhi\r\n"), std::string::npos);
    std::string ctl = readfile(dir + "/queue/" + q[1]);
    // Sorted recipients; three domains: nothing grouped; the route sets 0x10.
    std::vector<std::string> lines;
    std::stringstream ss(ctl);
    for (std::string l; std::getline(ss, l);)
        lines.push_back(l);
    ASSERT_EQ(lines.size(), 3u) << ctl;
    // The captured fields are the deferred time, the flags and the recipient. The sender, the
    // ENVID "abc" and the b1 address after it are expected on all three lines, not just on that of
    // b1.
    std::regex form("0000000000:(\\d{10}):\\d{10}:\\d{10}:(\\d{10}):\\d{10}:ann@example\\.test:([^:]+):[^:]+:abc:"
                    "b1@remote\\.test");
    const char* rcpts[] = {"b1@remote.test", "b2@remote.test", "r@routed.test"};
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(lines[i]);
        std::smatch mm;
        ASSERT_TRUE(std::regex_search(lines[i], mm, form));
        EXPECT_NE(mm[1].str(), "0000000000");  // the deferred time
        unsigned long flags = std::stoul(mm[2].str());
        // Only the third recipient lies in the ROUTE domain, so only its line has 0x10 on top of
        // 0x07, which makes 0x17.
        EXPECT_EQ(flags & 0xff, i == 2 ? 0x17u : 0x07u);
        EXPECT_EQ(flags >> 24, 1u);
        EXPECT_EQ(mm[3].str(), rcpts[i]);
    }
}

TEST_F(smtpsessiontest, OneDomainGroupsQueueLines)
{
    start("RELAY\n");
    rawclient c(port);
    c.reply();
    c.talk("HELO client.test");
    c.talk("MAIL FROM:<ann@example.test>");
    c.talk("RCPT TO:<b1@remote.test>");
    c.talk("RCPT TO:<b2@remote.test>");
    c.talk("RCPT TO:<b3@remote.test>");
    c.talk("DATA");
    c.talk("Subject: q\r\n\r\nhi\r\n.");
    c.talk("QUIT");
    settle();
    std::vector<std::string> q = listdir(dir + "/queue");
    ASSERT_EQ(q.size(), 2u);
    std::stringstream ss(readfile(dir + "/queue/" + q[1]));
    std::vector<unsigned long> flags;
    // A control line starts with ten-digit fields, each followed by a colon. Four of them take 4 *
    // 11 = 44 characters, so the flags, the fifth field, are the ten characters from offset 44.
    for (std::string l; std::getline(ss, l);)
        flags.push_back(std::stoul(l.substr(44, 10)));
    ASSERT_EQ(flags.size(), 3u);
    // All three recipients are in remote.test. The bit 0x40 stands on the lines that another line
    // of the same domain follows, and the last line lacks it, which marks the end of the group.
    EXPECT_EQ(flags[0], 0x1000040u);
    EXPECT_EQ(flags[1], 0x1000040u);
    EXPECT_EQ(flags[2], 0x1000000u);
}

TEST_F(smtpsessiontest, RelayRules)
{
    // A null reply means that the recipient is not tried in that row; a row with both null tries
    // the routed domain instead. PERMIT and EXCLUDE match the client by address, by a pattern such
    // as 127.0.0.* or, as the rows with localhost show, by host name.
    struct row {
        const char* config;
        const char* remote;  // reply to a remote recipient
        const char* local;   // reply to a local one
    } rows[] = {
        {"", "551 <x@remote.test>... Can't relay from 'localhost'\r\n", "250 <alice@example.test>... Recipient ok\r\n"},
        {"RELAY\n", "250 <x@remote.test>... Recipient ok\r\n", "250 <alice@example.test>... Recipient ok\r\n"},
        {"SYMBOL /=PERMIT 127.0.0.*\n", "250 <x@remote.test>... Recipient ok\r\n", nullptr},
        // EXCLUDE wins over PERMIT unless EXCLUDEFIRST; a local recipient still passes.
        {"SYMBOL /=PERMIT 127.0.0.1\nSYMBOL /=EXCLUDE localhost\n",
         "551 <x@remote.test>... Can't relay from 'localhost'\r\n", "250 <alice@example.test>... Recipient ok\r\n"},
        {"SYMBOL /=PERMIT 127.0.0.1\nSYMBOL /=EXCLUDE localhost\nSYMBOL /=EXCLUDEFIRST 1\n",
         "250 <x@remote.test>... Recipient ok\r\n", nullptr},
        {"RELAY\nSYMBOL /=EXCLUDE 127.0.0.1\n", "551 <x@remote.test>... Can't relay from 'localhost'\r\n", nullptr},
        {"SMTPLOGIN\n", "553 Authorization required to access this domain 'remote.test'\r\n", nullptr},
        // A route domain needs no relay permission.
        {"", nullptr, nullptr},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.config);
        // Each row gets a new listener and configuration. The client is local to the loop body, so
        // it is gone before the next start takes the old listener down.
        start(r.config);
        rawclient c(port);
        c.reply();
        c.talk("HELO client.test");
        c.talk("MAIL FROM:<ann@remote.test>");
        if (r.remote) {
            EXPECT_EQ(c.talk("RCPT TO:<x@remote.test>"), r.remote);
        }
        if (r.local) {
            EXPECT_EQ(c.talk("RCPT TO:<alice@example.test>"), r.local);
        }
        if (!r.remote && !r.local) {
            EXPECT_EQ(c.talk("RCPT TO:<r@routed.test>"), "250 <r@routed.test>... Recipient ok\r\n");
        }
        c.talk("QUIT");
    }
}

TEST_F(smtpsessiontest, RecipientLimitCountsAcrossMessages)
{
    start("RCPTLIMIT 2\n");
    rawclient c(port);
    c.reply();
    c.talk("HELO client.test");
    c.talk("MAIL FROM:<ann@remote.test>");
    EXPECT_EQ(c.talk("RCPT TO:<alice@example.test>"), "250 <alice@example.test>... Recipient ok\r\n");
    // Refused by the relay step: not counted.
    EXPECT_EQ(c.talk("RCPT TO:<x@remote.test>").substr(0, 4), "551 ");
    EXPECT_EQ(c.talk("RSET"), "250 ... OK\r\n");
    c.talk("MAIL FROM:<ann@remote.test>");
    EXPECT_EQ(c.talk("RCPT TO:<alice@example.test>"), "250 <alice@example.test>... Recipient ok\r\n");
    EXPECT_EQ(c.talk("RCPT TO:<alice@example.test>"), "551 ... Too many recipients\r\n");
}

TEST_F(smtpsessiontest, AliasesExpandToLocalAndRemoteTargets)
{
    start();
    rawclient c(port);
    c.reply();
    c.talk("HELO client.test");
    c.talk("MAIL FROM:<ann@remote.test>");
    EXPECT_EQ(c.talk("RCPT TO:<staff@example.test>"), "250 <staff@example.test>... Recipient ok\r\n");
    c.talk("DATA");
    EXPECT_EQ(c.talk("Subject: team\r\n\r\nhi\r\n.").substr(0, 4), "250 ");
    c.talk("QUIT");
    settle();
    EXPECT_EQ(messages("alice").size(), 1u);
    std::vector<std::string> q = listdir(dir + "/queue");
    ASSERT_EQ(q.size(), 2u);
    // The colons on both sides make sure that the address is a whole field of the control line and
    // not part of another.
    EXPECT_NE(readfile(dir + "/queue/" + q[1]).find(":bob@remote.test:"), std::string::npos);
}

TEST_F(smtpsessiontest, ForwardFileRedirectsLocalMail)
{
    start("RELAY\n");
    mkdir((dir + "/users/carol").c_str(), 0700);
    // The file lies below USERROOT in the directory named after the user and holds one target on
    // each line.
    writefile(dir + "/users/carol/.forward", "alice@example.test\nfar@remote.test\n");
    rawclient c(port);
    c.reply();
    c.talk("HELO client.test");
    c.talk("MAIL FROM:<ann@remote.test>");
    EXPECT_EQ(c.talk("RCPT TO:<carol@example.test>"), "250 <carol@example.test>... Recipient ok\r\n");
    c.talk("DATA");
    EXPECT_EQ(c.talk("Subject: fwd\r\n\r\nhi\r\n.").substr(0, 4), "250 ");
    c.talk("QUIT");
    settle();
    EXPECT_EQ(messages("alice").size(), 1u);
    // The forward replaces the delivery: carol is not among the targets, so she keeps no copy.
    EXPECT_EQ(messages("carol").size(), 0u);
    std::vector<std::string> q = listdir(dir + "/queue");
    ASSERT_EQ(q.size(), 2u);
    EXPECT_NE(readfile(dir + "/queue/" + q[1]).find(":far@remote.test:"), std::string::npos);
}

TEST_F(smtpsessiontest, QuotaAtRcptAndAtDelivery)
{
    start("MBOXLIMIT 100\n");
    rawclient c(port);
    c.reply();
    c.talk("EHLO client.test");
    // With SIZE the quota decides at RCPT.
    c.talk("MAIL FROM:<ann@remote.test> SIZE=500");
    // The announced 500 bytes exceed the limit of 100, so the recipient is refused before any data
    // is sent.
    EXPECT_EQ(c.talk("RCPT TO:<alice@example.test>"), "452 <alice@example.test>... Exceeded storage allocation\r\n");
    c.talk("RSET");
    // Without it at delivery: nobody served.
    c.talk("MAIL FROM:<ann@remote.test>");
    c.talk("RCPT TO:<alice@example.test>");
    c.talk("DATA");
    // No size was announced, so RCPT passed and the quota is found exceeded only with the message
    // at hand. As the only recipient failed, the client gets the failure as its reply instead of a
    // later report.
    EXPECT_EQ(c.talk("Subject: q\r\n\r\n" + std::string(200, 'z') + "\r\n."),
              "552 Message not delivered: exceeded quota (alice@example.test)\r\n");
    c.talk("QUIT");
    settle();
    EXPECT_TRUE(messages("alice").empty());
    EXPECT_TRUE(listdir(dir + "/queue").empty());
}

TEST_F(smtpsessiontest, PartialQuotaFailureIsAcceptedWithReport)
{
    // The "~alice/" prefix limits alice alone, so dave's copy of the same message still fits.
    start("SYMBOL ~alice/=MBOXLIMIT 100\n");
    rawclient c(port);
    c.reply();
    c.talk("HELO client.test");
    c.talk("MAIL FROM:<carol@example.test>");
    c.talk("RCPT TO:<alice@example.test>");
    c.talk("RCPT TO:<dave@example.test>");
    c.talk("DATA");
    // One recipient served is enough for a 250. From then on the client cannot be told of the
    // other's failure, so it goes to the sender as a report.
    EXPECT_EQ(c.talk("Subject: q\r\n\r\n" + std::string(200, 'z') + "\r\n.").substr(0, 4), "250 ");
    c.talk("QUIT");
    settle();
    EXPECT_TRUE(messages("alice").empty());
    EXPECT_EQ(messages("dave").size(), 1u);
    // The report reached the sender through the local service.
    std::vector<std::string> r;
    // The report comes over a connection of its own and may arrive after settle has returned, so
    // the inbox is polled for up to 5 seconds. The condition also fills r, which keeps the last
    // listing for the check below.
    for (int i = 0; i < 100 && (r = messages("carol")).empty(); ++i)
        usleep(50000);
    ASSERT_EQ(r.size(), 1u);
    std::string report = readfile(r[0]);
    // The empty return path keeps a report that cannot be delivered from causing another report.
    EXPECT_NE(report.find("Return-Path: <>"), std::string::npos);
    EXPECT_NE(report.find("<alice@example.test> (exceeded quota)"), std::string::npos) << report;
}

TEST_F(smtpsessiontest, AuthLogin)
{
    start("SMTPLOGIN\n");
    rawclient c(port);
    c.reply();
    c.talk("EHLO client.test");
    // Base64 for the login: three bytes become four characters, a last single byte gives two and
    // "==", and two last bytes give three and "=". For "dave" the bytes "dav" give "ZGF2" and the
    // "e" gives "ZQ==". The casts to unsigned char keep bytes above 127 from turning negative
    // before the shifts.
    auto b64 = [](const std::string& s) {
        static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        std::string o;
        size_t i = 0;
        for (; i + 2 < s.size(); i += 3) {
            unsigned v = (unsigned char)s[i] << 16 | (unsigned char)s[i + 1] << 8 | (unsigned char)s[i + 2];
            o += t[v >> 18];
            o += t[(v >> 12) & 63];
            o += t[(v >> 6) & 63];
            o += t[v & 63];
        }
        if (i + 1 == s.size()) {
            unsigned v = (unsigned char)s[i] << 16;
            o += t[v >> 18];
            o += t[(v >> 12) & 63];
            o += "==";
        } else if (i + 2 == s.size()) {
            unsigned v = (unsigned char)s[i] << 16 | (unsigned char)s[i + 1] << 8;
            o += t[v >> 18];
            o += t[(v >> 12) & 63];
            o += t[(v >> 6) & 63];
            o += '=';
        }
        return o;
    };
    // All the tries share one connection, so the rows also show that a failed login can be
    // followed by another. The row that succeeds has to be last, because the relay check after the
    // loop needs carol to be logged in.
    struct row {
        const char* user;
        const char* password;
        const char* reply;
    } rows[] = {
        {"alice", "wrong", "553 Authorization required to access this domain\r\n"},
        // A disabled account is told only to the one who knows its password.
        {"dave", "wrong", "553 Authorization required to access this domain\r\n"},
        {"dave", "davepw", "425 Account is disabled\r\n"},
        // A password with a blank compares whole.
        {"carol", "two", "553 Authorization required to access this domain\r\n"},
        {"carol", "two words", "235 Logged in\r\n"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::string(r.user) + "/" + r.password);
        EXPECT_EQ(c.talk("AUTH LOGIN"), "334 Ok\r\n");
        EXPECT_EQ(c.talk(b64(r.user)), "334 Ok\r\n");
        EXPECT_EQ(c.talk(b64(r.password)), r.reply);
    }
    c.talk("MAIL FROM:<carol@example.test>");
    // The same recipient gets 553 under SMTPLOGIN without a login, so this 250 comes from the
    // login alone.
    EXPECT_EQ(c.talk("RCPT TO:<x@remote.test>"), "250 <x@remote.test>... Recipient ok\r\n");
    // RSET forgets the login; an initial response asks only for the password.
    c.talk("RSET");
    c.talk("MAIL FROM:<carol@example.test>");
    EXPECT_EQ(c.talk("RCPT TO:<x@remote.test>").substr(0, 4), "553 ");
    c.talk("RSET");
    // The user name is already on the command line, so this 334 is the prompt for the password.
    EXPECT_EQ(c.talk("AUTH LOGIN " + b64("alice")), "334 Ok\r\n");
    EXPECT_EQ(c.talk(b64("secret")), "235 Logged in\r\n");
}

TEST_F(smtpsessiontest, ServerFilterDiscardsAndKeeps)
{
    // The filter discards a message whose subject begins with "spam"; the others run to the end of
    // the script and are kept.
    writefile(dir + "/data/filter.wds", "if header.subject begins {spam} then\n    discard\nendif\n");
    start("FILTER " + dir + "/data/filter.wds\n");
    rawclient c(port);
    c.reply();
    c.talk("HELO client.test");
    c.talk("MAIL FROM:<ann@remote.test>");
    c.talk("RCPT TO:<alice@example.test>");
    c.talk("DATA");
    // The discarded message is refused openly to the client. The session stays usable, and the
    // next MAIL needs no RSET.
    EXPECT_EQ(c.talk("Subject: spam offer\r\n\r\nbuy\r\n."), "500 ... Message not accepted due to policy\r\n");
    c.talk("MAIL FROM:<ann@remote.test>");
    c.talk("RCPT TO:<alice@example.test>");
    c.talk("DATA");
    EXPECT_EQ(c.talk("Subject: hello\r\n\r\nhi\r\n.").substr(0, 4), "250 ");
    c.talk("QUIT");
    settle();
    ASSERT_EQ(messages("alice").size(), 1u);
    EXPECT_NE(readfile(messages("alice")[0]).find("Subject: hello"), std::string::npos);
    // Neither the discarded message nor the delivered one may leave a file behind.
    EXPECT_TRUE(listdir(dir + "/queue").empty());
}

TEST_F(smtpsessiontest, StartTlsDiscardsPipelinedPlaintextAndForgetsState)
{
    ASSERT_TRUE(havecert);
    start();
    // The client sends NOOP behind STARTTLS in the same packet; after the
    // handshake the first reply must be that of EHLO, and MAIL before EHLO fails.
    std::string script =
        "import socket, ssl, sys\n"
        "s = socket.create_connection(('127.0.0.1', " + std::to_string(port) + "))\n"
        "f = s.makefile('rb')\n"
        "f.readline()\n"
        "s.sendall(b'EHLO a\\r\\n')\n"
        "while f.readline()[3:4] == b'-': pass\n"
        "s.sendall(b'STARTTLS\\r\\nNOOP\\r\\n')\n"
        "print(f.readline().decode().strip())\n"
        "ctx = ssl.create_default_context(); ctx.check_hostname = False; ctx.verify_mode = ssl.CERT_NONE\n"
        "t = ctx.wrap_socket(s)\n"
        "g = t.makefile('rb')\n"
        "t.sendall(b'MAIL FROM:<a@b.test>\\r\\n')\n"
        "print(g.readline().decode().strip())\n"
        "t.sendall(b'EHLO a\\r\\n')\n"
        "lines = []\n"
        "while True:\n"
        "    l = g.readline().decode().strip(); lines.append(l)\n"
        "    if l[3:4] != '-': break\n"
        "print('|'.join(lines))\n"
        "t.sendall(b'STARTTLS\\r\\n')\n"
        "print(g.readline().decode().strip())\n";
    std::string out = run({"/usr/bin/python3", "-c", script});
    // The script prints the reply to STARTTLS, then the one to MAIL, then the EHLO lines joined by
    // "|". Had the NOOP survived the handshake, its "250 ... OK" would stand where the 500 is
    // expected. The 500 itself shows that the EHLO from before the handshake no longer counts.
    EXPECT_NE(out.find("220 Go ahead\n500 UNKNOWN!\n250-localhost"), std::string::npos) << out;
    // No STARTTLS offered again under TLS, and a second one is unknown.
    EXPECT_EQ(out.find("250-STARTTLS"), std::string::npos) << out;
    EXPECT_NE(out.find("|250 HELP\n500 UNKNOWN!"), std::string::npos) << out;
}

TEST_F(smtpsessiontest, SecurePortStartsWithTls)
{
    ASSERT_TRUE(havecert);
    start();
    // The port is known only after start, so the listener's own port is declared the secure one
    // here, before the first client connects. A session on it then begins with the handshake and
    // sends its greeting under TLS.
    config->SMTPS_PORT = std::to_string(port).c_str();
    std::string input = "EHLO tls.test\r\nSTARTTLS\r\nQUIT\r\n";
    std::string out = run({"/usr/bin/openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(port), "-quiet",
                           "-crlf"},
                          &input);
    EXPECT_NE(out.find("ESMTP Harrowin-MAIL (SSL) Mar 31 2000/20:40:03; "), std::string::npos) << out;
    // Under TLS the session neither offers STARTTLS nor knows it, so the command in the input gets
    // the 500 checked next.
    EXPECT_EQ(out.find("250-STARTTLS"), std::string::npos) << out;
    EXPECT_NE(out.find("500 UNKNOWN!"), std::string::npos) << out;
}

TEST_F(smtpsessiontest, OpensslStartTls)
{
    ASSERT_TRUE(havecert);
    start();
    // With -starttls smtp, openssl does its own EHLO and STARTTLS first. These lines are sent
    // after the handshake, so the replies checked below come from the encrypted session.
    std::string input = "EHLO openssl.test\r\nQUIT\r\n";
    std::string out = run({"/usr/bin/openssl", "s_client", "-starttls", "smtp", "-connect",
                           "127.0.0.1:" + std::to_string(port), "-quiet", "-crlf"},
                          &input);
    EXPECT_NE(out.find("250-localhost(127.0.0.1) Hello localhost(127.0.0.1), welcome!"), std::string::npos) << out;
    EXPECT_NE(out.find("221 localhost closing connection"), std::string::npos) << out;
}

TEST_F(smtpsessiontest, SwaksPipeliningDsnAuthAndTls)
{
    ASSERT_TRUE(havecert);
    start("SMTPLOGIN\n");
    std::string p = std::to_string(port);
    std::string out = run({"/usr/bin/swaks", "--server", "127.0.0.1", "--port", p, "--from", "carol@example.test",
                           "--to", "alice@example.test,far@remote.test", "--auth", "LOGIN", "--auth-user",
                           "alice", "--auth-password", "secret", "--tls", "--pipeline", "--data",
                           "Subject: swaks\r\n\r\n.\r\n..\r\nend\r\n"});
    EXPECT_NE(out.find("235 Logged in"), std::string::npos) << out;
    EXPECT_NE(out.find("Message accepted for delivery"), std::string::npos) << out;
    settle();
    std::vector<std::string> q = listdir(dir + "/queue");
    // One entry for the remote recipient, as a message file and its control file; alice's copy
    // goes to her inbox.
    ASSERT_EQ(q.size(), 2u) << out;
    std::string ctl = readfile(dir + "/queue/" + q[1]);
    EXPECT_NE(ctl.find(":far@remote.test:"), std::string::npos);
    EXPECT_EQ(messages("alice").size(), 1u);
}

TEST_F(smtpsessiontest, PythonSmtplibSendsToLocalUsers)
{
    start("SYMBOL /=PERMIT 127.0.0.1\n");
    std::string script = "import smtplib\n"
                         "s = smtplib.SMTP('127.0.0.1', " + std::to_string(port) + ")\n"
                         "s.ehlo('py.test')\n"
                         "r = s.sendmail('ann@remote.test', ['alice@example.test', 'Alice@other.test'],\n"
                         "  'Subject: py\\r\\n\\r\\n.hidden\\r\\nline\\r\\n')\n"
                         "print('refused', r)\n"

                         "r = s.sendmail('carol@example.test', ['dave@example.test', 'far@remote.test'],\n"
                         "  'Subject: dsn\\r\\n\\r\\nx\\r\\n', mail_options=['RET=HDRS', 'ENVID=ENV42'],\n"
                         "  rcpt_options=['NOTIFY=SUCCESS,FAILURE'])\n"
                         "print('dsn', r)\n"
                         "s.quit()\n";
    std::string out = run({"/usr/bin/python3", "-c", script});
    // sendmail returns the recipients that were refused, so "{}" means that all were accepted.
    EXPECT_NE(out.find("refused {}"), std::string::npos) << out;
    EXPECT_NE(out.find("dsn {}"), std::string::npos) << out;
    settle();
    std::vector<std::string> m = messages("alice");
    // Two addresses of one account: a copy for each.
    ASSERT_EQ(m.size(), 2u);
    // smtplib doubles the leading dot of ".hidden" for sending, and the file keeps that wire form.
    EXPECT_NE(readfile(m[0]).find("\r\n..hidden\r\nline\r\n"), std::string::npos);
    // NOTIFY=SUCCESS: the remote line carries 0x02 and ENVID; a report for dave reached carol.
    std::vector<std::string> q = listdir(dir + "/queue");
    ASSERT_EQ(q.size(), 2u);
    std::string ctl = readfile(dir + "/queue/" + q[1]);
    EXPECT_NE(ctl.find(":ENV42:"), std::string::npos) << ctl;
    // The flags are again the fifth ten-digit field, at offset 44 of the control line.
    EXPECT_EQ(std::stoul(ctl.substr(44, 10)) & 0xff, 0x02u) << ctl;
    std::vector<std::string> r;
    for (int i = 0; i < 100 && (r = messages("carol")).empty(); ++i)
        usleep(50000);
    ASSERT_EQ(r.size(), 1u);
    std::string report = readfile(r[0]);
    EXPECT_NE(report.find("Subject: Message has been delivered"), std::string::npos) << report;
    // The report quotes the header of the message it is about, here its subject, so that the
    // sender can tell which one was delivered.
    EXPECT_NE(report.find("Subject: dsn"), std::string::npos) << report;
}

} // namespace
