// The SMTP session over loopback: a listener made here serves sessions to a
// raw client (exact reply texts), and to swaks, Python's smtplib and
// openssl s_client. Mailboxes and the queue are checked on disk.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <memory>
#include <sstream>
#include <regex>

#include "core/configfile.h"
#include "core/listener.h"
#include "core/locks.h"
#include "core/loginpenalty.h"
#include "core/roaming.h"
#include "core/session.h"
#include "mail/smtp/smtpserver.h"
#include "mail/smtp/smtpsession.h"
#include "mail/smtp/smtptesthelp.h"
#include "store/mailstore.h"
#include "testsupport/dnsmasq.h"

using namespace smtptest;

namespace {

class testlistener : public listener {
public:
    testlistener(mailstore* s, configfile* c) : listener("127.0.0.1", "0", 0, s, c, 0) {}
    // The loop calls newconnection: it must end before this part is gone.
    ~testlistener() override
    {
        if (joinable()) {
            loopflag = 0;
            join();
        }
    }
    session* newconnection() override { return new smtpsession(store, config, flags.load(), '\n'); }
};

// A raw SMTP client: sends lines and reads whole replies.
class rawclient {
public:
    // `source`: the loopback address to connect from (the peer the session sees).
    explicit rawclient(int port, const char* source = nullptr)
    {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (source) {
            sockaddr_in s{};
            s.sin_family = AF_INET;
            inet_pton(AF_INET, source, &s.sin_addr);
            (void)!::bind(fd, reinterpret_cast<sockaddr*>(&s), sizeof s);
        }
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        timeval tv{10, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(fd);
            fd = -1;
        }
    }
    ~rawclient()
    {
        if (fd >= 0)
            ::close(fd);
    }
    void send(const std::string& text) { (void)!::write(fd, text.data(), text.size()); }
    std::string line()
    {
        std::string l;
        char c;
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
        for (int i = 0; i < 100; ++i) {
            std::string l = line();
            all += l;
            if (l.size() < 4 || l[3] != '-')
                break;
        }
        return all;
    }
    std::string talk(const std::string& command)
    {
        send(command + "\r\n");
        return reply();
    }
    // Reads the greeting and introduces the client.
    void hello(const std::string& command = "HELO client.test")
    {
        reply();
        talk(command);
    }
    bool closedbypeer()
    {
        char c;
        return ::read(fd, &c, 1) == 0;
    }
    int fd;
};

// dnsmasq answering for the zone "test" on port 53 of a loopback address of
// this process's own (the sessions ask port 53 only), with `records` added.
class zoneserver : public testsupport::dnsmasq {
public:
    bool start(const std::vector<std::string>& records)
    {
        std::vector<std::string> options = {"--local=/127.in-addr.arpa/"};
        options.insert(options.end(), records.begin(), records.end());
        for (int attempt = 0; attempt < 4; ++attempt) {
            std::string candidate = testsupport::ownloopback(53, attempt * 7919);
            if (testsupport::canconnect(candidate, 53))
                continue;  // another test program's server
            if (dnsmasq::start(candidate, {53}, options))
                return true;
        }
        return false;
    }
};

std::vector<std::string> listdir(const std::string& dir)
{
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.')
                names.push_back(e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

class smtpsessiontest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        certdir = makedir();
        havecert = makecertificate(certdir);
        logdir = makedir();
    }
    static void TearDownTestSuite()
    {
        removescratchdir(certdir);
        removescratchdir(logdir);
    }

    void SetUp() override
    {
        dir = makedir();
        ASSERT_FALSE(dir.empty());
        mkdir((dir + "/data").c_str(), 0700);
        mkdir((dir + "/mail").c_str(), 0700);
        mkdir((dir + "/queue").c_str(), 0700);
        mkdir((dir + "/users").c_str(), 0700);
        writefile(dir + "/data/aliases.txt", "staff: alice, bob@remote.test\n");
        loginpenalty::reset();
        loginpenalty::settiming(20, 80, 60000);
    }
    void TearDown() override
    {
        stop();
        removescratchdir(dir);
        loginpenalty::reset();
    }

    // Starts a listener on a configuration of the base lines plus `extra`.
    void start(const std::string& extra = "")
    {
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
                           "DNS 127.0.0.1\n"
                           // The process keeps the logs it opened first: one directory for all tests.
                           "LOGD " + logdir + "/mail.log\n" +
                           extra;
        writefile(dir + "/data/wdmail.txt", text);
        config = std::make_unique<configfile>((dir + "/data/wdmail.txt").c_str());
        config->load(0, 1);
        configfile::clearaccounts();
        config->adduser("alice", "secret", "", "", "");
        config->adduser("carol", "two words", "", "", "");
        config->adduser("dave", "davepw", "", "", "");
        config->setaccountstate("dave", 0, 0, 0);
        store = std::make_unique<mailstore>();
        server = std::make_unique<testlistener>(store.get(), config.get());
        ASSERT_TRUE(server->listening());
        ASSERT_EQ(server->start(20), 1);
        port = server->port;
        smtpsession::setreportport(std::to_string(port).c_str());
    }
    void stop()
    {
        server.reset();
        store.reset();
        config.reset();
    }

    std::string inbox(const std::string& user) { return dir + "/mail/" + user + "/inbox"; }
    // Message files (ten digits) of a user's inbox.
    // The control file of the one message in the queue ("" and a failure
    // when the queue holds anything else).
    std::string queuedcontrol()
    {
        std::vector<std::string> q = listdir(dir + "/queue");
        EXPECT_EQ(q.size(), 2u);
        return q.size() == 2 ? readfile(dir + "/queue/" + q[1]) : "";
    }
    std::vector<std::string> messages(const std::string& user)
    {
        std::vector<std::string> out;
        for (const std::string& n : listdir(inbox(user)))
            if (n.size() == 10 && n.find('.') == std::string::npos)
                out.push_back(inbox(user) + "/" + n);
        return out;
    }
    // Waits until the last session has finished its work.
    void settle()
    {
        for (int i = 0; i < 100 && session::activethreads() > 0; ++i)
            usleep(20000);
    }

    // Everything written to the debug log so far.
    static std::string debuglog()
    {
        std::string all;
        for (const std::string& n : listdir(logdir))
            if (n.find("-debug") != std::string::npos)
                all += readfile(logdir + "/" + n);
        return all;
    }

    static std::string certdir;
    static std::string logdir;
    static bool havecert;
    std::string dir;
    std::unique_ptr<configfile> config;
    std::unique_ptr<mailstore> store;
    std::unique_ptr<testlistener> server;
    int port = 0;
};

std::string smtpsessiontest::certdir;
std::string smtpsessiontest::logdir;
bool smtpsessiontest::havecert = false;

TEST_F(smtpsessiontest, CommandStateMachineAndReplyTexts)
{
    start("SIZELIMIT 1000\nSTARTTLS 0\n");
    rawclient c(port);
    std::string greeting = c.reply();
    EXPECT_TRUE(std::regex_search(greeting, std::regex("^220 localhost\\(127\\.0\\.0\\.1\\) ESMTP Harrowin-MAIL "
                                                       "Mar 31 2000/20:40:03; \\w{3}, \\d\\d \\w{3} \\d{4} "
                                                       "\\d\\d:\\d\\d:\\d\\d GMT\r\n$")))
        << greeting;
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
    EXPECT_EQ(c.talk("EHLO client.test"), "250-localhost(127.0.0.1) Hello localhost(127.0.0.1), welcome!\r\n"
                                          "250-SIZE 1000\r\n250-PIPELINING\r\n250-8BITMIME\r\n250-VERP\r\n"
                                          "250-DSN\r\n250-AUTH=LOGIN\r\n250-AUTH LOGIN\r\n250-ETRN\r\n"
                                          "250-STARTTLS\r\n250 HELP\r\n");
    EXPECT_EQ(c.talk("MAIL FROM:<ann@remote.test> SIZE=1001"), "552 <ann@remote.test>... Size too big\r\n");
    EXPECT_EQ(c.talk("MAIL FROM:<ann@remote.test> SIZE=99999999999999999999999"),
              "552 <ann@remote.test>... Size too big\r\n");
    EXPECT_EQ(c.talk("MAIL FROM:<ann@remote.test> SIZE=1000"), "250 <ann@remote.test>... Sender ok\r\n");
    // With SMTPLOGIN a remote recipient asks for a login.
    EXPECT_EQ(c.talk("RCPT TO:<x@remote.test>"), "553 Authorization required to access this domain 'remote.test'\r\n");
}

TEST_F(smtpsessiontest, LocalDeliveryAddsMessageIdAndDateAndWritesStatusFile)
{
    start();
    rawclient c(port);
    c.hello("EHLO client.test");
    c.talk("MAIL FROM:<ann@remote.test>");
    c.talk("RCPT TO:<alice@example.test>");
    EXPECT_EQ(c.talk("DATA"), "354 Enter mail, end with \".\" on a line by itself\r\n");
    std::string r = c.talk("Subject: hello\r\nX-Test: 1\r\n\r\nbody line\r\n..leading dot\r\n.");
    const std::regex accepted("250 [0-9A-F]{8}\\.[0-9A-F]{8}\\.[0-9A-F]{8}@localhost Message accepted for delivery\r\n");
    EXPECT_TRUE(std::regex_match(r, accepted)) << r;
    std::string id = r.substr(4, r.find(' ', 4) - 4);
    // A second message on the connection within the same second has an id of its own.
    c.talk("MAIL FROM:<ann@remote.test>");
    c.talk("RCPT TO:<carol@example.test>");
    c.talk("DATA");
    std::string r2 = c.talk("Subject: again\r\n\r\nbody\r\n.");
    EXPECT_TRUE(std::regex_match(r2, accepted)) << r2;
    EXPECT_NE(r2.substr(4, r2.find(' ', 4) - 4), id);
    c.talk("QUIT");
    settle();

    std::vector<std::string> m = messages("alice");
    ASSERT_EQ(m.size(), 1u);
    std::string text = readfile(m[0]);
    EXPECT_EQ(text.rfind("Return-Path: <ann@remote.test>\r\nReceived: from localhost ([127.0.0.1]) by localhost "
                         "with id " + id + "; ", 0),
              0u)
        << text;
    EXPECT_NE(text.find("Subject: hello\r\nX-Test: 1\r\nMessage-ID: <" + id + ">\r\nDate: "), std::string::npos)
        << text;
    EXPECT_NE(text.find(" GMT\r\n\r\nbody line\r\n..leading dot\r\n"), std::string::npos) << text;
    EXPECT_TRUE(exists(m[0] + ".ctl"));
    // The one local recipient: the queue file was moved in, nothing stays behind.
    EXPECT_TRUE(listdir(dir + "/queue").empty());
}

TEST_F(smtpsessiontest, SmugglingSequencesDoNotEndTheData)
{
    start();
    rawclient c(port);
    c.hello();
    c.talk("MAIL FROM:<ann@remote.test>");
    c.talk("RCPT TO:<alice@example.test>");
    c.talk("DATA");
    // A dot ended by a bare LF, and a dot after a bare-LF line: data, not ends.
    c.send("Subject: s\r\n\r\nfirst\r\n.\nMAIL FROM:<evil@remote.test>\r\nbare\n.\r\nRCPT TO:<x@remote.test>\r\n"
           "last\r\n.\r\n");
    std::string r = c.reply();
    EXPECT_EQ(r.substr(0, 4), "250 ") << r;
    // Nothing of the smuggled commands was answered.
    EXPECT_EQ(c.talk("NOOP"), "250 ... OK\r\n");
    c.talk("QUIT");
    settle();
    std::vector<std::string> m = messages("alice");
    ASSERT_EQ(m.size(), 1u);
    std::string text = readfile(m[0]);
    EXPECT_NE(text.find("first\r\n..\r\nMAIL FROM:<evil@remote.test>\r\nbare\r\n..\r\nRCPT TO:<x@remote.test>\r\n"
                        "last\r\n"),
              std::string::npos)
        << text;
    // The stored wire form holds no end of data and no bare LF.
    EXPECT_EQ(text.find("\r\n.\r\n"), std::string::npos);
    EXPECT_EQ(std::regex_search(text, std::regex("[^\r]\n")), false);
}

// Lines at the reader's buffer size (8191 bytes) and lone CRs: each row is
// one message that must end at its final CR LF "." CR LF and be stored in a
// wire form that no next hop can read an earlier end of data from.
TEST_F(smtpsessiontest, DataEdgesAreStoredInWireForm)
{
    start();
    rawclient c(port);
    c.hello();
    struct row {
        const char* name;
        std::string body;    // sent after the header, before ".\r\n"
        std::string stored;  // found in the stored message
    } rows[] = {
        // The CR LF of the last line split by the buffer: the dot still ends the data.
        {"crlf split at the buffer size", std::string(8190, 'a') + "\r\n", std::string(8190, 'a') + "\r\n"},
        {"line one short of the buffer", std::string(8189, 'b') + "\r\n", std::string(8189, 'b') + "\r\n"},
        {"line one past the buffer", std::string(8191, 'c') + "\r\n", std::string(8191, 'c') + "\r\n"},
        {"lone cr before the split", std::string(8189, 'd') + "\r\r\n", std::string(8189, 'd') + " \r\n"},
        // A lone CR never reaches a next hop as one.
        {"cr dot cr", "x\r.\rMAIL FROM:<evil@remote.test>\r\n", "x . MAIL FROM:<evil@remote.test>\r\n"},
        {"crlf dot cr", "y\r\n.\rRCPT TO:<x@remote.test>\r\n", "y\r\n. RCPT TO:<x@remote.test>\r\n"},
        {"lf dot lf", "z\n.\nDATA\r\n", "z\r\n..\r\nDATA\r\n"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        c.talk("MAIL FROM:<ann@remote.test>");
        c.talk("RCPT TO:<alice@example.test>");
        c.talk("DATA");
        c.send("Subject: edge\r\n\r\n" + r.body + ".\r\n");
        std::string reply = c.reply();
        ASSERT_EQ(reply.substr(0, 4), "250 ") << reply;
        std::vector<std::string> m = messages("alice");
        ASSERT_FALSE(m.empty());
        std::string text = readfile(m.back());
        EXPECT_NE(text.find("\r\n\r\n" + r.stored), std::string::npos);
        // No CR without LF and no LF without CR.
        bool lone = false;
        for (size_t i = 0; i < text.size(); ++i)
            lone = lone || (text[i] == '\r' && (i + 1 == text.size() || text[i + 1] != '\n')) ||
                   (text[i] == '\n' && (i == 0 || text[i - 1] != '\r'));
        EXPECT_FALSE(lone);
    }
    EXPECT_EQ(c.talk("NOOP"), "250 ... OK\r\n");
}

TEST_F(smtpsessiontest, EndOfDataAndRefusals)
{
    start("SIZELIMIT 2000\nMAXHOPS 25\n");
    rawclient c(port);
    c.hello();
    auto envelope = [&] {
        c.talk("MAIL FROM:<ann@remote.test>");
        c.talk("RCPT TO:<alice@example.test>");
        return c.talk("DATA");
    };
    // Nothing stored.
    envelope();
    EXPECT_EQ(c.talk("."), "452 Storage failure\r\n");
    // 24 Received lines and ours make 25 hops.
    envelope();
    std::string hops;
    for (int i = 0; i < 24; ++i)
        hops += "Received: from x\r\n";
    EXPECT_EQ(c.talk(hops + "\r\nbody\r\n."), "554 Max hops (25) exceeded\r\n");
    // Received lines in the body do not count.
    envelope();
    EXPECT_EQ(c.talk("Subject: x\r\n\r\n" + hops + ".").substr(0, 4), "250 ");
    // A message longer than the limit is read to its end, then refused.
    envelope();
    EXPECT_EQ(c.talk("Subject: big\r\n\r\n" + std::string(3000, 'x') + "\r\n."), "552 ... Size too big\r\n");
    EXPECT_EQ(c.talk("NOOP"), "250 ... OK\r\n");
    c.talk("QUIT");
    settle();
    EXPECT_EQ(messages("alice").size(), 1u);
    EXPECT_TRUE(listdir(dir + "/queue").empty());
}

TEST_F(smtpsessiontest, LongDataLinesArriveWhole)
{
    start();
    rawclient c(port);
    c.hello();
    c.talk("MAIL FROM:<ann@remote.test>");
    c.talk("RCPT TO:<alice@example.test>");
    c.talk("DATA");
    // 20000 bytes in one line, a "." inside it at a piece boundary.
    std::string longline(20000, 'y');
    longline[8191] = '.';
    EXPECT_EQ(c.talk("Subject: long\r\n\r\n" + longline + "\r\n.").substr(0, 4), "250 ");
    c.talk("QUIT");
    settle();
    std::vector<std::string> m = messages("alice");
    ASSERT_EQ(m.size(), 1u);
    EXPECT_NE(readfile(m[0]).find("\r\n\r\n" + longline + "\r\n"), std::string::npos);
}

TEST_F(smtpsessiontest, RemoteRecipientsGoIntoOneQueueEntry)
{
    start("RELAY\n");
    rawclient c(port);
    c.hello("EHLO client.test");
    EXPECT_EQ(c.talk("MAIL FROM:<ann@example.test> BODY=8BITMIME RET=FULL ENVID=abc"),
              "250 <ann@example.test>... Sender ok\r\n");
    EXPECT_EQ(c.talk("RCPT TO:<b1@remote.test> NOTIFY=SUCCESS ORCPT=rfc822;b1@remote.test"),
              "250 <b1@remote.test>... Recipient ok\r\n");
    c.talk("RCPT TO:<b2@remote.test>");
    c.talk("RCPT TO:<r@routed.test>");
    c.talk("RCPT TO:<alice@example.test>");
    c.talk("DATA");
    EXPECT_EQ(c.talk("Subject: q\r\nDeferred-Delivery: Thu, 01 Jan 2037 00:00:00 +0000\r\n\r\nhi\r\n.").substr(0, 4),
              "250 ");
    c.talk("QUIT");
    settle();
    EXPECT_EQ(messages("alice").size(), 1u);
    std::vector<std::string> q = listdir(dir + "/queue");
    ASSERT_EQ(q.size(), 2u);
    EXPECT_EQ(q[0] + ".ctl", q[1]);
    std::string queued = readfile(dir + "/queue/" + q[0]);
    EXPECT_NE(queued.find("\r\n\r\nhi\r\n"), std::string::npos);
    std::string ctl = readfile(dir + "/queue/" + q[1]);
    // The size field is the queued file's, Return-Path and Received included.
    char size[16];
    std::snprintf(size, sizeof size, "%010zu", queued.size());
    // Sorted recipients; three domains: nothing grouped; the route sets 0x10.
    std::vector<std::string> lines;
    std::stringstream ss(ctl);
    for (std::string l; std::getline(ss, l);)
        lines.push_back(l);
    ASSERT_EQ(lines.size(), 3u) << ctl;
    std::regex form("0000000000:(\\d{10}):\\d{10}:\\d{10}:(\\d{10}):\\d{10}:ann@example\\.test:([^:]+):[^:]+:abc:"
                    "b1@remote\\.test");
    const char* rcpts[] = {"b1@remote.test", "b2@remote.test", "r@routed.test"};
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(lines[i]);
        std::smatch mm;
        ASSERT_TRUE(std::regex_search(lines[i], mm, form));
        EXPECT_NE(mm[1].str(), "0000000000");  // the deferred time
        EXPECT_EQ(lines[i].substr(55, 10), size);
        unsigned long flags = std::stoul(mm[2].str());
        EXPECT_EQ(flags & 0xff, i == 2 ? 0x17u : 0x07u);
        EXPECT_EQ(flags >> 24, 1u);
        EXPECT_EQ(mm[3].str(), rcpts[i]);
    }
}

TEST_F(smtpsessiontest, OneDomainGroupsQueueLines)
{
    start("RELAY\n");
    rawclient c(port);
    c.hello();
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
    for (std::string l; std::getline(ss, l);)
        flags.push_back(std::stoul(l.substr(44, 10)));
    ASSERT_EQ(flags.size(), 3u);
    EXPECT_EQ(flags[0], 0x1000040u);
    EXPECT_EQ(flags[1], 0x1000040u);
    EXPECT_EQ(flags[2], 0x1000000u);
}

// VERP groups recipients of several domains, but a group never spans two route
// classes: the runner of one class would otherwise take the other's recipient.
TEST_F(smtpsessiontest, VerpGroupsStopAtARouteClassChange)
{
    start("RELAY\nROUTE printer.test 3\n");
    rawclient c(port);
    c.hello("EHLO client.test");
    c.talk("MAIL FROM:<ann@example.test> VERP");
    c.talk("RCPT TO:<b1@remote.test>");
    c.talk("RCPT TO:<b2@other.remote>");
    c.talk("RCPT TO:<p@printer.test>");
    c.talk("DATA");
    c.talk("Subject: q\r\n\r\nhi\r\n.");
    c.talk("QUIT");
    settle();
    std::vector<std::string> q = listdir(dir + "/queue");
    ASSERT_EQ(q.size(), 2u);
    std::stringstream ss(readfile(dir + "/queue/" + q[1]));
    std::vector<std::pair<unsigned long, std::string>> lines;
    for (std::string l; std::getline(ss, l);)
        lines.push_back({std::stoul(l.substr(44, 10)), l});
    ASSERT_EQ(lines.size(), 3u);
    for (auto& [flags, line] : lines) {
        SCOPED_TRACE(line);
        bool print = line.find("p@printer.test") != std::string::npos;
        EXPECT_EQ(flags >> 24, print ? 8u : 1u);
    }
    // The two SMTP lines stay one group; the last SMTP line ends it.
    EXPECT_TRUE(lines[0].first & 0x40);
    EXPECT_FALSE(lines[1].first & 0x40);
    EXPECT_FALSE(lines[2].first & 0x40);
}

TEST_F(smtpsessiontest, RelayRules)
{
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
        start(r.config);
        rawclient c(port);
        c.hello();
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

// A peer without relay permission: address forms that name a remote
// mailbox behind or beside a local domain are never queued for relaying.
TEST_F(smtpsessiontest, HostileRecipientFormsDoNotRelay)
{
    start();
    rawclient c(port);
    c.hello();
    // Reports go to the sender: one holding ',' would name several.
    EXPECT_EQ(c.talk("MAIL FROM:<a@x.test,v@remote.test>"), "501 <a@x.test,v@remote.test>... Sender invalid\r\n");
    EXPECT_EQ(c.talk("MAIL FROM:<ann@remote.test>"), "250 <ann@remote.test>... Sender ok\r\n");
    struct row {
        std::string rcpt;
        const char* code;
    } rows[] = {
        // A route domain needs no permission; the queue hands its lines on as
        // a comma-separated list, and a "(comment)" is dropped from an
        // address: neither may smuggle in a second, remote mailbox.
        {"<x@remote.test,y@routed.test>", "501 "},
        {"<x@remote.test(@routed.test>", "501 "},
        // A source route is dropped: only its last element counts.
        {"<@x.test,@y.test:r@routed.test>", "250 "},
        {"<@example.test,@x.test:x@remote.test>", "551 "},
        {"<@remote.test:alice@example.test>", "250 "},
        {"<x%remote.test@example.test>", "501 "},
        {"<\"x@remote.test\"@example.test>", "501 "},
        {"<x@remote.test@example.test>", "501 "},
        {"<alice@example.test@remote.test>", "551 "},
        {"<x@remote.test.>", "551 "},
        {"<x@example.test.>", "501 "},
        // A trailing dot is the same domain: local.
        {"<alice@example.test.>", "250 "},
        // RFC 5321 allows no NUL; the text after it must not be lost.
        {std::string("<alice\0@remote.test>", 20), "501 "},
        // A domain is names and dots, or an address literal.
        {"<x@../../etc>", "501 "},
        {"<alice@example.test/../../x>", "501 "},
        {"<x@exa mple.test>", "501 "},
        {"<x@.example.test>", "501 "},
        {"<x@example..test>", "501 "},
        {"<x@-bad.test>", "501 "},
        {"<x@[127.0.0.1>", "501 "},
        {"<x@[999.0.0.1]>", "501 "},
        {"<x@REMOTE.TEST>", "551 "},
        {"<x@[remote.test]>", "501 "},
        {"<x@[127.0.0.1]>", "551 "},
        {"<x@remote.test>@example.test", "551 "},
        {std::string("<x@remote.test\0@example.test>", 30), "501 "},
        {"x@remote.test NOTIFY=y@example.test", "501 "},
        {"<ALICE@EXAMPLE.TEST>", "250 "},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.rcpt);
        EXPECT_EQ(c.talk("RCPT TO:" + r.rcpt).substr(0, 4), r.code);
    }
    c.talk("DATA");
    EXPECT_EQ(c.talk("Subject: probe\r\n\r\nx\r\n.").substr(0, 4), "250 ");
    c.talk("QUIT");
    settle();
    // alice@example.test (also as alice@example.test.) and ALICE@EXAMPLE.TEST: a copy each.
    EXPECT_EQ(messages("alice").size(), 2u);
    // One queue line, for the route's own mailbox.
    std::string ctl = queuedcontrol();
    EXPECT_EQ(std::count(ctl.begin(), ctl.end(), '\n'), 1) << ctl;
    EXPECT_NE(ctl.find(":r@routed.test:"), std::string::npos) << ctl;
}

TEST_F(smtpsessiontest, RecipientLimitCountsAcrossMessages)
{
    start("RCPTLIMIT 2\n");
    rawclient c(port);
    c.hello();
    c.talk("MAIL FROM:<ann@remote.test>");
    EXPECT_EQ(c.talk("RCPT TO:<alice@example.test>"), "250 <alice@example.test>... Recipient ok\r\n");
    // Refused by the relay step: not counted.
    EXPECT_EQ(c.talk("RCPT TO:<x@remote.test>").substr(0, 4), "551 ");
    EXPECT_EQ(c.talk("RSET"), "250 ... OK\r\n");
    c.talk("MAIL FROM:<ann@remote.test>");
    EXPECT_EQ(c.talk("RCPT TO:<alice@example.test>"), "250 <alice@example.test>... Recipient ok\r\n");
    EXPECT_EQ(c.talk("RCPT TO:<alice@example.test>"), "551 ... Too many recipients\r\n");
}

TEST_F(smtpsessiontest, OneTransactionHoldsAtMostAThousandRecipients)
{
    start("RELAY\n");
    rawclient c(port);
    c.hello();
    c.talk("MAIL FROM:<ann@example.test>");
    // Pipelined, as a hostile client would send them.
    std::string burst;
    for (int i = 0; i <= 1000; ++i)
        burst += "RCPT TO:<r" + std::to_string(i) + "@remote.test>\r\n";
    c.send(burst);
    int accepted = 0;
    std::string last;
    for (int i = 0; i <= 1000; ++i) {
        last = c.reply();
        accepted += last.rfind("250 ", 0) == 0 ? 1 : 0;
    }
    EXPECT_EQ(accepted, 1000);
    EXPECT_EQ(last, "452 ... Too many recipients\r\n");
    c.talk("DATA");
    EXPECT_EQ(c.talk("Subject: many\r\n\r\nhi\r\n.").substr(0, 4), "250 ");
    // The next transaction starts from none.
    c.talk("MAIL FROM:<ann@example.test>");
    EXPECT_EQ(c.talk("RCPT TO:<r1000@remote.test>"), "250 <r1000@remote.test>... Recipient ok\r\n");
    c.talk("QUIT");
    settle();
    std::string ctl = queuedcontrol();
    EXPECT_EQ(std::count(ctl.begin(), ctl.end(), '\n'), 1000);
}

TEST_F(smtpsessiontest, AliasesExpandToLocalAndRemoteTargets)
{
    start();
    rawclient c(port);
    c.hello();
    c.talk("MAIL FROM:<ann@remote.test>");
    EXPECT_EQ(c.talk("RCPT TO:<staff@example.test>"), "250 <staff@example.test>... Recipient ok\r\n");
    c.talk("DATA");
    EXPECT_EQ(c.talk("Subject: team\r\n\r\nhi\r\n.").substr(0, 4), "250 ");
    c.talk("QUIT");
    settle();
    EXPECT_EQ(messages("alice").size(), 1u);
    EXPECT_NE(queuedcontrol().find(":bob@remote.test:"), std::string::npos);
}

TEST_F(smtpsessiontest, ForwardFileRedirectsLocalMail)
{
    start("RELAY\n");
    mkdir((dir + "/users/carol").c_str(), 0700);
    writefile(dir + "/users/carol/.forward", "alice@example.test\nfar@remote.test\n");
    rawclient c(port);
    c.hello();
    c.talk("MAIL FROM:<ann@remote.test>");
    EXPECT_EQ(c.talk("RCPT TO:<carol@example.test>"), "250 <carol@example.test>... Recipient ok\r\n");
    c.talk("DATA");
    EXPECT_EQ(c.talk("Subject: fwd\r\n\r\nhi\r\n.").substr(0, 4), "250 ");
    c.talk("QUIT");
    settle();
    EXPECT_EQ(messages("alice").size(), 1u);
    EXPECT_EQ(messages("carol").size(), 0u);
    EXPECT_NE(queuedcontrol().find(":far@remote.test:"), std::string::npos);
}

TEST_F(smtpsessiontest, QuotaAtRcptAndAtDelivery)
{
    start("MBOXLIMIT 100\n");
    rawclient c(port);
    c.hello("EHLO client.test");
    // With SIZE the quota decides at RCPT.
    c.talk("MAIL FROM:<ann@remote.test> SIZE=500");
    EXPECT_EQ(c.talk("RCPT TO:<alice@example.test>"), "452 <alice@example.test>... Exceeded storage allocation\r\n");
    c.talk("RSET");
    // Without it at delivery: nobody served.
    c.talk("MAIL FROM:<ann@remote.test>");
    c.talk("RCPT TO:<alice@example.test>");
    c.talk("DATA");
    EXPECT_EQ(c.talk("Subject: q\r\n\r\n" + std::string(200, 'z') + "\r\n."),
              "552 Message not delivered: exceeded quota (alice@example.test)\r\n");
    c.talk("QUIT");
    settle();
    EXPECT_TRUE(messages("alice").empty());
    EXPECT_TRUE(listdir(dir + "/queue").empty());
}

// A SIZE near 2^64 must not wrap "used + SIZE" below the quota.
TEST_F(smtpsessiontest, HugeSizeParameterDoesNotWrapTheQuota)
{
    start("MBOXLIMIT 1000\n");
    rawclient c(port);
    c.hello("EHLO client.test");
    c.talk("MAIL FROM:<ann@remote.test>");
    c.talk("RCPT TO:<alice@example.test>");
    c.talk("DATA");
    ASSERT_EQ(c.talk("Subject: small\r\n\r\nx\r\n.").substr(0, 4), "250 ");
    for (const char* size : {"18446744073709551615", "18446744073709551500", "99999999999999999999999"}) {
        SCOPED_TRACE(size);
        EXPECT_EQ(c.talk(std::string("MAIL FROM:<ann@remote.test> SIZE=") + size),
                  "250 <ann@remote.test>... Sender ok\r\n");
        EXPECT_EQ(c.talk("RCPT TO:<alice@example.test>"),
                  "452 <alice@example.test>... Exceeded storage allocation\r\n");
        c.talk("RSET");
    }
}

TEST_F(smtpsessiontest, PartialQuotaFailureIsAcceptedWithReport)
{
    start("SYMBOL ~alice/=MBOXLIMIT 100\n");
    rawclient c(port);
    c.hello();
    c.talk("MAIL FROM:<carol@example.test>");
    c.talk("RCPT TO:<alice@example.test>");
    c.talk("RCPT TO:<dave@example.test>");
    c.talk("DATA");
    EXPECT_EQ(c.talk("Subject: q\r\n\r\n" + std::string(200, 'z') + "\r\n.").substr(0, 4), "250 ");
    c.talk("QUIT");
    settle();
    EXPECT_TRUE(messages("alice").empty());
    EXPECT_EQ(messages("dave").size(), 1u);
    // The report reached the sender through the local service.
    std::vector<std::string> r;
    for (int i = 0; i < 100 && (r = messages("carol")).empty(); ++i)
        usleep(50000);
    ASSERT_EQ(r.size(), 1u);
    std::string report = readfile(r[0]);
    EXPECT_NE(report.find("Return-Path: <>"), std::string::npos);
    EXPECT_NE(report.find("<alice@example.test> (exceeded quota)"), std::string::npos) << report;
}

TEST_F(smtpsessiontest, AuthLogin)
{
    // Traced, so that the trace can be checked for credentials.
    // Without SMTPLOGIN: AUTH is taken and offered all the same.
    start("VERBOSE 2\n");
    rawclient c(port);
    c.reply();
    EXPECT_NE(c.talk("EHLO client.test").find("250-AUTH=LOGIN\r\n250-AUTH LOGIN\r\n"), std::string::npos);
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
    struct row {
        const char* user;
        const char* password;
        const char* reply;
    } rows[] = {
        {"alice", "wrong", "535 5.7.8 Authentication credentials invalid\r\n"},
        // A disabled account is told only to the one who knows its password.
        {"dave", "wrong", "535 5.7.8 Authentication credentials invalid\r\n"},
        {"dave", "davepw", "425 Account is disabled\r\n"},
        // A password with a blank compares whole.
        {"carol", "two", "535 5.7.8 Authentication credentials invalid\r\n"},
        {"carol", "two words", "235 Logged in\r\n"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::string(r.user) + "/" + r.password);
        EXPECT_EQ(c.talk("AUTH LOGIN"), "334 VXNlcm5hbWU6\r\n");
        EXPECT_EQ(c.talk(b64(r.user)), "334 UGFzc3dvcmQ6\r\n");
        EXPECT_EQ(c.talk(b64(r.password)), r.reply);
    }
    // Junk that is no base64, on a line far longer than a value: refused, and
    // the login before it still holds.
    EXPECT_EQ(c.talk("AUTH LOGIN"), "334 VXNlcm5hbWU6\r\n");
    EXPECT_EQ(c.talk(std::string(8000, '*') + "=\x01\xff"), "334 UGFzc3dvcmQ6\r\n");
    EXPECT_EQ(c.talk("===="), "535 5.7.8 Authentication credentials invalid\r\n");
    c.talk("MAIL FROM:<carol@example.test>");
    EXPECT_EQ(c.talk("RCPT TO:<x@remote.test>"), "250 <x@remote.test>... Recipient ok\r\n");
    // RSET keeps the login (RFC 4954 section 4).
    c.talk("RSET");
    c.talk("MAIL FROM:<carol@example.test>");
    EXPECT_EQ(c.talk("RCPT TO:<x@remote.test>"), "250 <x@remote.test>... Recipient ok\r\n");
    c.talk("RSET");
    // An initial response asks only for the password.
    EXPECT_EQ(c.talk("AUTH LOGIN " + b64("alice")), "334 UGFzc3dvcmQ6\r\n");
    EXPECT_EQ(c.talk(b64("secret")), "235 Logged in\r\n");
    // A NUL inside a decoded name or password would cut it short.
    EXPECT_EQ(c.talk("AUTH LOGIN"), "334 VXNlcm5hbWU6\r\n");
    EXPECT_EQ(c.talk(b64("alice")), "334 UGFzc3dvcmQ6\r\n");
    EXPECT_EQ(c.talk(b64(std::string("secret\0garbage", 14))), "501 Syntax error\r\n");
    EXPECT_EQ(c.talk("AUTH LOGIN " + b64(std::string("alice\0x", 7))), "501 Syntax error\r\n");
    // A mechanism we do not offer, with the password in its initial response.
    std::string plain = b64(std::string("\0alice\0plainsecret", 18));
    EXPECT_EQ(c.talk("AUTH PLAIN " + plain), "500 UNKNOWN!\r\n");
    c.talk("QUIT");
    settle();
    std::string log = debuglog();
    EXPECT_NE(log.find("AUTH PLAIN ***\n"), std::string::npos) << log;
    for (const char* secret : {"secret", "two words", "davepw"})
        EXPECT_EQ(log.find(b64(secret)), std::string::npos) << secret;
    EXPECT_EQ(log.find(plain), std::string::npos);
    // Each failure is one line of the main log for a log watcher; no password.
    std::string mainlog;
    for (const std::string& n : listdir(logdir))
        if (n.find("-debug") == std::string::npos)
            mainlog += readfile(logdir + "/" + n);
    EXPECT_NE(mainlog.find("SMTP login failed from 127.0.0.1 for 'alice'\n"), std::string::npos) << mainlog;
    EXPECT_NE(mainlog.find("SMTP login failed from 127.0.0.1 for 'carol'\n"), std::string::npos) << mainlog;
    EXPECT_EQ(mainlog.find("wrong"), std::string::npos) << mainlog;
}

TEST_F(smtpsessiontest, ServerFilterDiscardsAndKeeps)
{
    writefile(dir + "/data/filter.wds", "if header.subject begins {spam} then\n    discard\nendif\n");
    start("FILTER " + dir + "/data/filter.wds\n");
    rawclient c(port);
    c.hello();
    c.talk("MAIL FROM:<ann@remote.test>");
    c.talk("RCPT TO:<alice@example.test>");
    c.talk("DATA");
    EXPECT_EQ(c.talk("Subject: spam offer\r\n\r\nbuy\r\n."), "500 ... Message not accepted due to policy\r\n");
    c.talk("MAIL FROM:<ann@remote.test>");
    c.talk("RCPT TO:<alice@example.test>");
    c.talk("DATA");
    EXPECT_EQ(c.talk("Subject: hello\r\n\r\nhi\r\n.").substr(0, 4), "250 ");
    c.talk("QUIT");
    settle();
    ASSERT_EQ(messages("alice").size(), 1u);
    EXPECT_NE(readfile(messages("alice")[0]).find("Subject: hello"), std::string::npos);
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
    EXPECT_NE(out.find("220 Go ahead\n500 UNKNOWN!\n250-localhost"), std::string::npos) << out;
    // No STARTTLS offered again under TLS, and a second one is unknown.
    EXPECT_EQ(out.find("250-STARTTLS"), std::string::npos) << out;
    EXPECT_NE(out.find("|250 HELP\n500 UNKNOWN!"), std::string::npos) << out;
}

TEST_F(smtpsessiontest, SecurePortStartsWithTls)
{
    ASSERT_TRUE(havecert);
    start();
    {
        // Sessions read it under lock 0 while the listener runs.
        lockguard g(0);
        config->set(&configsettings::SMTPS_PORT, std::to_string(port).c_str());
    }
    std::string input = "EHLO tls.test\r\nSTARTTLS\r\nQUIT\r\n";
    std::string out = run({"/usr/bin/openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(port), "-quiet",
                           "-crlf"},
                          &input);
    EXPECT_NE(out.find("ESMTP Harrowin-MAIL (SSL) Mar 31 2000/20:40:03; "), std::string::npos) << out;
    EXPECT_EQ(out.find("250-STARTTLS"), std::string::npos) << out;
    EXPECT_NE(out.find("500 UNKNOWN!"), std::string::npos) << out;
}

TEST_F(smtpsessiontest, OpensslStartTls)
{
    ASSERT_TRUE(havecert);
    start();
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
    EXPECT_NE(out.find("refused {}"), std::string::npos) << out;
    EXPECT_NE(out.find("dsn {}"), std::string::npos) << out;
    settle();
    std::vector<std::string> m = messages("alice");
    // Two addresses of one account: a copy for each.
    ASSERT_EQ(m.size(), 2u);
    EXPECT_NE(readfile(m[0]).find("\r\n..hidden\r\nline\r\n"), std::string::npos);
    // NOTIFY=SUCCESS: the remote line carries 0x02 and ENVID; a report for dave reached carol.
    std::string ctl = queuedcontrol();
    EXPECT_NE(ctl.find(":ENV42:"), std::string::npos) << ctl;
    EXPECT_EQ(std::stoul(ctl.substr(44, 10)) & 0xff, 0x02u) << ctl;
    std::vector<std::string> r;
    for (int i = 0; i < 100 && (r = messages("carol")).empty(); ++i)
        usleep(50000);
    ASSERT_EQ(r.size(), 1u);
    std::string report = readfile(r[0]);
    EXPECT_NE(report.find("Subject: Message has been delivered"), std::string::npos) << report;
    EXPECT_NE(report.find("Subject: dsn"), std::string::npos) << report;
}

// The ETRN cycle waits on the smart host for minutes when it says nothing:
// the listener must go on accepting meanwhile, and end without that wait.
TEST_F(smtpsessiontest, SilentSmartHostDoesNotStopTheListener)
{
    int silent = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(silent, 4), 0);
    ASSERT_EQ(getsockname(silent, reinterpret_cast<sockaddr*>(&a), &n), 0);
    start("SMART_HOST 127.0.0.1\nSMART_PORT " + std::to_string(ntohs(a.sin_port)) + "\nNOTIFY 600\n");
    auto smtp = std::make_unique<smtpserver>("127.0.0.1", "0", 0u, store.get(), config.get());
    ASSERT_TRUE(smtp->listening());
    ASSERT_EQ(smtp->start(20), 1);
    // The cycle has connected once the smart host's side accepts it.
    timeval tv{10, 0};
    setsockopt(silent, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    int cycle = ::accept(silent, nullptr, nullptr);
    EXPECT_GE(cycle, 0);
    rawclient c(smtp->port);
    EXPECT_EQ(c.reply().substr(0, 4), "220 ");
    EXPECT_EQ(c.talk("QUIT").substr(0, 4), "221 ");
    // The destructor shuts the waiting cycle's socket down rather than wait
    // out the client's five-minute timeout.
    auto before = std::chrono::steady_clock::now();
    smtp.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(10));
    if (cycle >= 0)
        ::close(cycle);
    ::close(silent);
}

// The blocking lists are asked through the system's resolver: the test runs
// again in a mount namespace of its own whose /etc/resolv.conf names a
// dnsmasq that lists 127.0.0.2 in "bl.test" and nobody in "clean.test"; the
// clients connect from 127.0.0.2 and 127.0.0.3.
TEST_F(smtpsessiontest, BlockingListRefusesTheListedPeerOnly)
{
    if (const char* zone = std::getenv("WD_SMTP_ZONE_SERVER")) {
        start(std::string("DNS ") + zone + "\nENABLEMAPS 1\nMAPS clean.test\nMAPS bl.test\n");
        {
            rawclient c(port, "127.0.0.2");
            c.hello("EHLO client.test");
            EXPECT_EQ(c.talk("MAIL FROM:<ann@remote.test>"),
                      "571 mail from 127.0.0.2 refused, see http://bl.test/lookup?ip=127.0.0.2\r\n");
            // The sender was not taken.
            EXPECT_EQ(c.talk("RCPT TO:<alice@example.test>"), "500 UNKNOWN!\r\n");
            c.talk("QUIT");
        }
        {
            rawclient c(port, "127.0.0.3");
            c.hello("EHLO client.test");
            EXPECT_EQ(c.talk("MAIL FROM:<ann@remote.test>"), "250 <ann@remote.test>... Sender ok\r\n");
            EXPECT_EQ(c.talk("RCPT TO:<alice@example.test>"), "250 <alice@example.test>... Recipient ok\r\n");
            c.talk("DATA");
            EXPECT_EQ(c.talk("Subject: clean\r\n\r\nhi\r\n.").substr(0, 4), "250 ");
            c.talk("QUIT");
        }
        settle();
        EXPECT_EQ(messages("alice").size(), 1u);
        std::string log = debuglog();
        EXPECT_NE(log.find("MAPS refusal for 127.0.0.2 (127.0.0.2) from source bl.test\n"), std::string::npos) << log;
        EXPECT_EQ(log.find("MAPS refusal for 127.0.0.3"), std::string::npos) << log;
        return;
    }
    if (geteuid() != 0 || access("/usr/bin/unshare", X_OK) != 0)
        GTEST_SKIP() << "no mount namespace for a resolv.conf of our own";
    zoneserver zone;
    if (!zone.start({"--address=/2.0.0.127.bl.test/127.0.0.2"}))
        GTEST_SKIP() << "dnsmasq cannot serve port 53 here";
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    self[n] = 0;
    std::string conf = dir + "/resolv.conf";
    writefile(conf, "nameserver " + zone.address + "\noptions timeout:2 attempts:1\n");
    setenv("WD_SMTP_ZONE_SERVER", zone.address.c_str(), 1);
    std::string output = run({"/usr/bin/unshare", "-m", "/bin/sh", "-c",
                              "mount --bind \"$1\" /etc/resolv.conf && exec \"$2\" "
                              "--gtest_filter=smtpsessiontest.BlockingListRefusesTheListedPeerOnly",
                              "sh", conf, self});
    unsetenv("WD_SMTP_ZONE_SERVER");
    bool passed = output.find("[  PASSED  ] 1 test") != std::string::npos;
    bool failed = output.find("[  FAILED  ]") != std::string::npos;
    if (!passed && !failed)
        GTEST_SKIP() << "the namespace could not be set up:\n" << output;
    EXPECT_TRUE(passed) << output;
}

TEST_F(smtpsessiontest, VerifyFromAndToLookUpMailHostsThroughTheCache)
{
    zoneserver zone;
    if (!zone.start({"--mx-host=mx.verify.test,mail.verify.test,10", "--mx-host=late.verify.test,mail.verify.test,10"}))
        GTEST_SKIP() << "dnsmasq cannot serve port 53 here";
    smtpsession::clearmxcache();
    // Both name servers on loopback, whatever the system names.
    start("DNS " + zone.address + "\nDNSALT " + zone.address + "\nVERIFY FROM TO\nRELAY\n");
    struct row {
        const char* command;
        const char* reply;
    };
    auto talkrows = [&](rawclient& c, std::initializer_list<row> rows) {
        for (const row& r : rows) {
            SCOPED_TRACE(r.command);
            EXPECT_EQ(c.talk(r.command), r.reply);
        }
    };
    {
        rawclient c(port);
        c.hello();
        talkrows(c, {
            {"MAIL FROM:<ann@nowhere.test>", "501 <ann@nowhere.test>... Sender invalid\r\n"},
            // A local sender must be an account or an alias.
            {"MAIL FROM:<nobody@example.test>", "501 <nobody@example.test>... Sender invalid\r\n"},
            {"MAIL FROM:<staff@example.test>", "250 <staff@example.test>... Sender ok\r\n"},
            {"RSET", "250 ... OK\r\n"},
            {"MAIL FROM:<ann@mx.verify.test>", "250 <ann@mx.verify.test>... Sender ok\r\n"},
            {"RCPT TO:<x@nowhere.test>", "501 <x@nowhere.test>... Recipient address bad\r\n"},
            {"RCPT TO:<x@mx.verify.test>", "250 <x@mx.verify.test>... Recipient ok\r\n"},
        });
        c.talk("QUIT");
    }
    // With the name server gone, a later session still finds the cached
    // host without asking; a domain never looked up fails; addresses and
    // routes need no look-up.
    zone.stop();
    std::string noserver = "No DNSALT connection (" + zone.address + ")";
    rawclient c(port);
    c.hello();
    talkrows(c, {
        {"MAIL FROM:<bob@mx.verify.test>", "250 <bob@mx.verify.test>... Sender ok\r\n"},
        {"RCPT TO:<y@mx.verify.test>", "250 <y@mx.verify.test>... Recipient ok\r\n"},
    });
    EXPECT_EQ(debuglog().find(noserver), std::string::npos);
    talkrows(c, {
        {"RCPT TO:<y@late.verify.test>", "501 <y@late.verify.test>... Recipient address bad\r\n"},
        {"RCPT TO:<y@[127.0.0.9]>", "250 <y@[127.0.0.9]>... Recipient ok\r\n"},
        {"RCPT TO:<y@routed.test>", "250 <y@routed.test>... Recipient ok\r\n"},
    });
    EXPECT_NE(debuglog().find(noserver), std::string::npos) << debuglog();
    smtpsession::clearmxcache();
}

TEST_F(smtpsessiontest, RoamingPeersRelayWhenRoamingIsOn)
{
    struct emptied {
        ~emptied() { roamingempty(); }
    } cleanup;
    auto relayreply = [&] {
        rawclient c(port);
        c.hello();
        c.talk("MAIL FROM:<ann@remote.test>");
        return c.talk("RCPT TO:<x@remote.test>");
    };
    uint32_t now = static_cast<uint32_t>(time(nullptr));
    // Roaming comes before the demand for a login.
    start("ROAMING\nSMTPLOGIN\n");
    struct row {
        const char* listed;
        const char* reply;
    } rows[] = {
        {"127.0.0.1", "250 <x@remote.test>... Recipient ok\r\n"},
        {"127.0.0.9", "553 Authorization required to access this domain 'remote.test'\r\n"},
        {nullptr, "553 Authorization required to access this domain 'remote.test'\r\n"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.listed ? r.listed : "(empty table)");
        roamingempty();
        if (r.listed)
            roamingadd(r.listed, now);
        EXPECT_EQ(relayreply(), r.reply);
    }
    // Without ROAMING the table is not asked.
    roamingempty();
    roamingadd("127.0.0.1", now);
    start();
    EXPECT_EQ(relayreply(), "551 <x@remote.test>... Can't relay from 'localhost'\r\n");
}

TEST_F(smtpsessiontest, RecipientsPastRcptCountAreAnsweredLate)
{
    start("RCPTCOUNT 1\nRCPTDELAY 1\n");
    rawclient c(port);
    c.hello();
    c.talk("MAIL FROM:<ann@remote.test>");
    auto timed = [&](const char* command, std::string& reply) {
        auto t0 = std::chrono::steady_clock::now();
        reply = c.talk(command);
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    };
    std::string r;
    // Within the count: a delayed reply would have taken the whole second.
    EXPECT_LT(timed("RCPT TO:<alice@example.test>", r), 1000);
    EXPECT_EQ(r, "250 <alice@example.test>... Recipient ok\r\n");
    // The count lasts for the connection, across RSET.
    c.talk("RSET");
    c.talk("MAIL FROM:<ann@remote.test>");
    EXPECT_GE(timed("RCPT TO:<alice@example.test>", r), 900);
    EXPECT_EQ(r, "250 <alice@example.test>... Recipient ok\r\n");
    EXPECT_GE(timed("RCPT TO:<dave@example.test>", r), 900);
    EXPECT_EQ(r, "250 <dave@example.test>... Recipient ok\r\n");
}

TEST_F(smtpsessiontest, SuccessReportCarriesTheWholeMessageOnlyWithRetFull)
{
    start();
    rawclient c(port);
    c.hello("EHLO client.test");
    struct row {
        const char* rcpt;
        const char* subject;
        const char* body;
        bool whole;
        std::string id;
    } rows[] = {
        {"RCPT TO:<alice@example.test> NOTIFY=SUCCESS RET=FULL", "whole", "body-of-whole", true, ""},
        {"RCPT TO:<dave@example.test> NOTIFY=SUCCESS", "header", "body-of-header", false, ""},
    };
    for (row& r : rows) {
        c.talk("MAIL FROM:<carol@example.test>");
        EXPECT_EQ(c.talk(r.rcpt).substr(0, 4), "250 ");
        c.talk("DATA");
        std::string reply =
            c.talk(std::string("Subject: ") + r.subject + "\r\n\r\n" + r.body + "\r\n..dotted\r\nlast\r\n.");
        ASSERT_EQ(reply.substr(0, 4), "250 ") << reply;
        r.id = reply.substr(4, reply.find(' ', 4) - 4);
    }
    c.talk("QUIT");
    std::vector<std::string> reports;
    for (int i = 0; i < 100 && (reports = messages("carol")).size() < 2; ++i)
        usleep(50000);
    ASSERT_EQ(reports.size(), 2u);
    for (const row& r : rows) {
        SCOPED_TRACE(r.subject);
        std::string report;
        for (const std::string& f : reports) {
            std::string text = readfile(f);
            if (text.find(std::string("\r\nSubject: ") + r.subject + "\r\n") != std::string::npos)
                report = text;
        }
        ASSERT_FALSE(report.empty());
        EXPECT_NE(report.find("Content-Type: message/rfc822\r\n\r\nReturn-Path: <carol@example.test>\r\n"),
                  std::string::npos)
            << report;
        std::string end = "\r\n--" + r.id + "--\r\n";
        if (r.whole) {
            // The stored text with its transparency dots, then the closing boundary.
            EXPECT_NE(report.find(std::string(" GMT\r\n\r\n") + r.body + "\r\n..dotted\r\nlast\r\n" + end),
                      std::string::npos)
                << report;
        } else {
            EXPECT_EQ(report.find(r.body), std::string::npos) << report;
            EXPECT_NE(report.find(" GMT\r\n" + end), std::string::npos) << report;
        }
    }
}

TEST_F(smtpsessiontest, AccountFiltersRunForListAndRobotAccountsOnly)
{
    start();
    struct account {
        const char* name;
        int state;
        const char* file;
        size_t kept;  // messages left of one "drop" and, for list1, one "keep"
    } accounts[] = {
        // A plain account: its filter file is not run.
        {"alice", 1, "filter.wds", 1},
        {"list1", 2, "filter.wds", 1},
        {"list2", 5, "default.wds", 0},
        {"list3", 8, ".filter", 0},
    };
    for (const account& a : accounts) {
        if (a.state != 1) {
            config->adduser(a.name, "pw", "", "", "");
            config->setaccountstate(a.name, a.state, 0, 0);
        }
        std::string home = dir + "/users/" + a.name;
        mkdir(home.c_str(), 0700);
        writefile(home + "/" + a.file, "if header.subject begins {drop} then\n    discard\nendif\n");
    }
    rawclient c(port);
    c.hello();
    c.talk("MAIL FROM:<ann@remote.test>");
    for (const account& a : accounts)
        EXPECT_EQ(c.talk(std::string("RCPT TO:<") + a.name + "@example.test>").substr(0, 4), "250 ");
    c.talk("DATA");
    EXPECT_EQ(c.talk("Subject: drop this\r\n\r\nx\r\n.").substr(0, 4), "250 ");
    c.talk("MAIL FROM:<ann@remote.test>");
    c.talk("RCPT TO:<list1@example.test>");
    c.talk("DATA");
    EXPECT_EQ(c.talk("Subject: keep this\r\n\r\nx\r\n.").substr(0, 4), "250 ");
    c.talk("QUIT");
    settle();
    for (const account& a : accounts) {
        SCOPED_TRACE(a.name);
        std::vector<std::string> m = messages(a.name);
        EXPECT_EQ(m.size(), a.kept);
        if (std::strcmp(a.name, "list1") == 0 && m.size() == 1) {
            EXPECT_NE(readfile(m[0]).find("Subject: keep this"), std::string::npos);
        }
    }
    EXPECT_TRUE(listdir(dir + "/queue").empty());
}

TEST_F(smtpsessiontest, FailingServerFiltersKeepTheMessage)
{
    std::string missing = dir + "/data/missing.wds";
    std::string directory = dir + "/data/directory.wds";
    std::string broken = dir + "/data/broken.wds";
    std::string policy = dir + "/data/policy.wds";
    mkdir(directory.c_str(), 0700);
    writefile(broken, "endif\nelse\nif header.subject begins {\ndo {sleep(60); discard}\nnext\n\x01\xff garbage\n");
    writefile(policy, "if header.subject begins {drop} then\n    discard\nendif\n");
    start("FILTER " + missing + "\nFILTER " + directory + "\nFILTER " + broken + "\nFILTER " + policy + "\n");
    rawclient c(port);
    c.hello();
    auto send = [&](const std::string& subject) {
        c.talk("MAIL FROM:<ann@remote.test>");
        c.talk("RCPT TO:<alice@example.test>");
        c.talk("DATA");
        return c.talk("Subject: " + subject + "\r\n\r\nx\r\n.");
    };
    // The filters after the failing ones still decide.
    EXPECT_EQ(send("drop me"), "500 ... Message not accepted due to policy\r\n");
    EXPECT_EQ(send("keep me").substr(0, 4), "250 ");
    c.talk("QUIT");
    settle();
    std::vector<std::string> m = messages("alice");
    ASSERT_EQ(m.size(), 1u);
    EXPECT_NE(readfile(m[0]).find("Subject: keep me"), std::string::npos);
    EXPECT_TRUE(listdir(dir + "/queue").empty());
    EXPECT_NE(debuglog().find("Filter '" + missing + "' not found. No action taken."), std::string::npos)
        << debuglog();
}

} // namespace

TEST_F(smtpsessiontest, OverMaxServersTheClientIsToldAndTheLogNamesTheListenersLimit)
{
    start();
    smtpserver busy("127.0.0.1", "0", 0, store.get(), config.get());
    ASSERT_TRUE(busy.listening());
    ASSERT_EQ(busy.start(1), 1);
    rawclient first(busy.port);
    EXPECT_EQ(first.reply().substr(0, 4), "220 ");
    rawclient second(busy.port);
    EXPECT_EQ(second.line(), "421 example.test Too many connections, try again later\r\n");
    EXPECT_TRUE(second.closedbypeer());
    EXPECT_EQ(first.talk("QUIT").substr(0, 4), "221 ");
    EXPECT_NE(debuglog().find("Ignore connection, max connections = 1\n"), std::string::npos) << debuglog();
}

TEST_F(smtpsessiontest, OverlongCommandLineIsRefusedWholeWithAndWithoutTls)
{
    ASSERT_TRUE(havecert);
    start();
    // The first line fills the line buffer exactly, so that its tail would
    // look like a command of its own; the second spans several buffers.
    for (const char* tls : {"False", "True"}) {
        SCOPED_TRACE(std::string("TLS ") + tls);
        std::string script =
            "import socket, ssl\n"
            "s = socket.create_connection(('127.0.0.1', " + std::to_string(port) + "))\n"
            "s.settimeout(20)\n"
            "f = s.makefile('rb')\n"
            "f.readline()\n"
            "def hello():\n"
            "    s.sendall(b'EHLO a\\r\\n')\n"
            "    while f.readline()[3:4] == b'-': pass\n"
            "hello()\n"
            "if " + std::string(tls) + ":\n"
            "    s.sendall(b'STARTTLS\\r\\n')\n"
            "    f.readline()\n"
            "    ctx = ssl.create_default_context(); ctx.check_hostname = False; ctx.verify_mode = ssl.CERT_NONE\n"
            "    s = ctx.wrap_socket(s)\n"
            "    f = s.makefile('rb')\n"
            "    hello()\n"
            "s.sendall(b'NOOP ' + b'x' * 8186 + b'MAIL FROM:<hidden@example.org>\\r\\n')\n"
            "s.sendall(b'NOOP ' + b'y' * 20000 + b'\\r\\nNOOP\\r\\nMAIL FROM:<ann@remote.test>\\r\\n')\n"
            "for i in range(4):\n"
            "    print(f.readline().decode().strip())\n";
        std::string out = run({"/usr/bin/python3", "-c", script});
        EXPECT_EQ(out, "500 Line too long\n500 Line too long\n250 ... OK\n250 <ann@remote.test>... Sender ok\n");
    }
}

TEST_F(smtpsessiontest, TimeoutBoundsAWholeCommandLineAndADataPieceFromTheFirstByte)
{
    start("TIMEOUT 2\n");
    // A byte every 0.3 s, each well within the timeout; the session must
    // end the connection about 2 s after the first byte, long before the
    // trickle (12 s) is over. Prints the seconds until the close was seen.
    for (const char* before : {"", "MAIL FROM:<ann@remote.test>\\r\\nRCPT TO:<alice@example.test>\\r\\nDATA\\r\\n"}) {
        SCOPED_TRACE(before);
        std::string script =
            "import socket, time\n"
            "s = socket.create_connection(('127.0.0.1', " + std::to_string(port) + "))\n"
            "s.settimeout(20)\n"
            "f = s.makefile('rb')\n"
            "f.readline()\n"
            "s.sendall(b'HELO a\\r\\n'); f.readline()\n"
            "pre = b'" + before + "'\n"
            "if pre:\n"
            "    s.sendall(pre)\n"
            "    for i in range(3): f.readline()\n"
            "start = time.monotonic()\n"
            "try:\n"
            "    for i in range(40):\n"
            "        s.sendall(b'x')\n"
            "        time.sleep(0.3)\n"
            "    print('still open')\n"
            "except OSError:\n"
            "    print('closed after %d s' % round(time.monotonic() - start))\n";
        std::string out = run({"/usr/bin/python3", "-c", script});
        EXPECT_EQ(out.rfind("closed after ", 0), 0u) << out;
    }
}
