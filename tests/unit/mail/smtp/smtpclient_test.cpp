// The SMTP client against a small Python SMTP sink on loopback, and against
// postfix's smtp-sink as a real MTA.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "core/configbase.h"
#include "mail/smtp/smtpclient.h"
#include "mail/smtp/smtptesthelp.h"
#include "testsupport/loopback.h"

using namespace smtptest;

namespace {

// Each test gets its own scratch directory, configuration and Python sink. The test drives a
// client through a session, then checks two sides: the client's results and fields, and the
// command lines the sink logged as "C: ..." and text lines logged as "D: ...".
class smtpclienttest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = makedir();
        // A fatal failure in SetUp makes gtest skip the test body, so no test runs with an empty
        // directory name.
        ASSERT_FALSE(dir.empty());
        config.load(0, 1);
        config.set(&configsettings::LOCAL, "example.test");
    }
    void TearDown() override
    {
        // The sink is stopped before its directory goes, because its log file lies in there.
        sink.stop();
        removescratchdir(dir);
    }

    // Starts the sink with extra options; answers its port.
    std::string startsink(std::vector<std::string> options)
    {
        std::vector<std::string> args = {"/usr/bin/python3", sourcedir() + "/tests/unit/mail/smtp/smtpsink.py", "--log",
                                         dir + "/sink.log"};
        // The options of the test come last, after the fixed script and log arguments.
        args.insert(args.end(), options.begin(), options.end());
        // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and this
        // function returns a string. A sink that fails to start is reported here and the test goes
        // on.
        EXPECT_TRUE(sink.start(args));
        return sink.readline();
    }
    // The sink's log, once the connection has ended.
    std::string sinklog()
    {
        // Up to 100 rounds of 50 ms, so about 5 seconds. The sink is another process and may still
        // be writing after the client has quit, so a single read could miss the last commands.
        // Call quit() first, or the whole wait can pass before the log is returned.
        for (int i = 0; i < 100; ++i) {
            std::string l = readfile(dir + "/sink.log");
            if (l.find("END\n") != std::string::npos)
                return l;
            usleep(50000);
        }
        // After the time-out the partial log is returned, so that a failing check can still print
        // what did arrive.
        return readfile(dir + "/sink.log");
    }

    std::string dir;
    configbase config;
    child sink;
};

TEST_F(smtpclienttest, SendsEnvelopeWithAnnouncedParametersAndMessage)
{
    std::string port = startsink({"--rcpt", "bad@remote.test=550"});
    ASSERT_FALSE(port.empty());
    smtpclient c(config);
    int r = c.open("127.0.0.1", port.c_str(), nullptr);
    EXPECT_GT(r, 0);
    EXPECT_EQ(c.ehlo, 1);
    EXPECT_EQ(c.havesize, 1);
    EXPECT_EQ(c.have8bitmime, 1);
    EXPECT_EQ(c.havedsn, 1);
    EXPECT_EQ(c.haveetrn, 1);
    EXPECT_EQ(c.havestarttls, 0);
    // These fields are set after open and before sendenvelope, which turns them into parameters of
    // MAIL and RCPT.
    c.dsn = 1;
    c.body8bit = 1;
    c.envid = "ENV1";
    // A display name and a comment are dropped; two recipients after ", ".
    r = c.sendenvelope("Ann <ann@example.test>", "good@remote.test (Good), bad@remote.test", 42);
    // One accepted recipient is enough for a positive result. The refused one is found only
    // through rejected(), so a caller has to look at both.
    ASSERT_GT(r, 0);
    EXPECT_STREQ(c.rejected().c_str(), "bad@remote.test");
    // The text is already in transparency form and carries its own final dot. write sends it
    // unchanged: "..dot" reaches the sink with both dots, as the "D:" check below shows.
    std::string text = "Subject: hi\r\n\r\n..dot\r\nbody\r\n.\r\n";
    c.write(text.data(), static_cast<int>(text.size()));
    EXPECT_GT(c.readreply(), 0);
    EXPECT_EQ(std::string(c.lastreply().c_str()).substr(0, 3), "250");
    c.quit();

    std::string log = sinklog();
    // SIZE=42 is the third argument of sendenvelope. RET=HDRS is what results while retfull is not
    // set; the smtp-sink test below sets it and gets RET=FULL.
    EXPECT_NE(log.find("C: MAIL FROM:<ann@example.test> BODY=8BITMIME RET=HDRS ENVID=ENV1 SIZE=42\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("C: RCPT TO:<good@remote.test> NOTIFY=DELAY,FAILURE,SUCCESS ORCPT=rfc822;good@remote.test\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("C: RCPT TO:<bad@remote.test>"), std::string::npos);
    EXPECT_NE(log.find("C: DATA\n"), std::string::npos);
    EXPECT_NE(log.find("D: ..dot\n"), std::string::npos);
    EXPECT_NE(log.find("C: QUIT\n"), std::string::npos);
}

// With an empty sender the same dsn setting gives a shorter envelope: ENVID stays, RET and NOTIFY
// go. The size of 0 also leaves out SIZE.
TEST_F(smtpclienttest, BounceSendsNeitherRetNorNotifyButEnvid)
{
    std::string port = startsink({});
    smtpclient c(config);
    ASSERT_GT(c.open("127.0.0.1", port.c_str(), nullptr), 0);
    c.dsn = 1;
    c.envid = "E2";
    ASSERT_GT(c.sendenvelope("", "x@remote.test", 0), 0);
    // Five bytes: an empty line and the final dot, the shortest text these tests send to complete
    // a transaction.
    c.write("\r\n.\r\n", 5);
    c.readreply();
    c.quit();
    std::string log = sinklog();
    // The line end inside the searched text matters: it proves that nothing follows ENVID, and in
    // the next check that nothing follows the recipient.
    EXPECT_NE(log.find("C: MAIL FROM:<> ENVID=E2\n"), std::string::npos) << log;
    EXPECT_NE(log.find("C: RCPT TO:<x@remote.test>\n"), std::string::npos) << log;
}

TEST_F(smtpclienttest, RefusedEhloFallsBackToHeloAndEtrnIsNotSent)
{
    std::string port = startsink({"--ehlo", "502"});
    smtpclient c(config);
    // The refused EHLO does not fail the open. The client goes on with HELO on the same call and
    // leaves ehlo at 0.
    EXPECT_GT(c.open("127.0.0.1", port.c_str(), nullptr), 0);
    EXPECT_EQ(c.ehlo, 0);
    // The -1 comes without a command being sent, which the log check at the end confirms.
    EXPECT_EQ(c.etrn("remote.test"), -1);
    c.dsn = 1;
    c.body8bit = 1;
    ASSERT_GT(c.sendenvelope("a@b.test", "x@remote.test", 10), 0);
    c.write("\r\n.\r\n", 5);
    c.readreply();
    c.quit();
    std::string log = sinklog();
    EXPECT_NE(log.find("C: HELO "), std::string::npos);
    // dsn, body8bit and a size of 10 are all set, yet the MAIL line is bare. The fields only ask
    // for a parameter; the server must also have announced the extension.
    EXPECT_NE(log.find("C: MAIL FROM:<a@b.test>\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("ETRN"), std::string::npos);
}

TEST_F(smtpclienttest, TemporaryRecipientFailureIsNotAnAcceptance)
{
    std::string port = startsink({"--rcpt", "later@remote.test=451"});
    smtpclient c(config);
    ASSERT_GT(c.open("127.0.0.1", port.c_str(), nullptr), 0);
    // The only recipient fails for now: no DATA, nothing counted as sent.
    EXPECT_EQ(c.sendenvelope("a@b.test", "later@remote.test", 0), 0);
    EXPECT_STREQ(c.deferred().c_str(), "later@remote.test");
    EXPECT_STREQ(c.rejected().c_str(), "");
    c.quit();
    EXPECT_EQ(sinklog().find("C: DATA"), std::string::npos);
}

// Shows the two kinds of non-positive result: a refused MAIL gives 0, while an empty recipient
// list and a refused DATA give -1. A caller that tests only for "not zero" would take -1 for
// success.
TEST_F(smtpclienttest, RefusedMailAndRefusedDataStopTheEnvelope)
{
    {
        std::string port = startsink({"--mail", "451"});
        smtpclient c(config);
        ASSERT_GT(c.open("127.0.0.1", port.c_str(), nullptr), 0);
        EXPECT_EQ(c.sendenvelope("a@b.test", "x@remote.test", 0), 0);
        EXPECT_EQ(c.sendenvelope("a@b.test", "", 0), -1);
        c.quit();
        // The fixture holds one child, so the first sink is stopped before the next block starts
        // another with different options.
        sink.stop();
    }
    {
        std::string port = startsink({"--data", "451"});
        smtpclient c(config);
        ASSERT_GT(c.open("127.0.0.1", port.c_str(), nullptr), 0);
        EXPECT_EQ(c.sendenvelope("a@b.test", "x@remote.test", 0), -1);
        c.quit();
    }
}

TEST_F(smtpclienttest, EtrnAfterEhlo)
{
    std::string port = startsink({});
    smtpclient c(config);
    ASSERT_GT(c.open("127.0.0.1", port.c_str(), nullptr), 0);
    EXPECT_GT(c.etrn("remote.test"), 0);
    c.quit();
    EXPECT_NE(sinklog().find("C: ETRN remote.test\n"), std::string::npos);
}

TEST_F(smtpclienttest, StartTlsOnlyWhenRequiredAndNotToLocalhost)
{
    ASSERT_TRUE(makecertificate(dir));
    std::string port = startsink({"--tls", dir + "/server.crt," + dir + "/server.key"});
    {
        // Not required: plain, although the server offers it.
        smtpclient c(config);
        ASSERT_GT(c.open("127.0.0.1", port.c_str(), nullptr), 0);
        // havestarttls records what the server offers, tlsactive() what the connection uses; here
        // they differ.
        EXPECT_EQ(c.havestarttls, 1);
        EXPECT_FALSE(c.tlsactive());
        c.quit();
    }
    {
        // Required towards 127.0.0.1: never upgraded (the caller refuses).
        smtpclient c(config);
        // Must be set before open, since the upgrade to TLS is part of open.
        c.tlsrequired = 1;
        // A positive result does not mean the connection is encrypted, even with tlsrequired set.
        // Only tlsactive() tells.
        ASSERT_GT(c.open("127.0.0.1", port.c_str(), nullptr), 0);
        EXPECT_FALSE(c.tlsactive());
        c.quit();
    }
    EXPECT_EQ(sinklog().find("STARTTLS"), std::string::npos);
}

TEST_F(smtpclienttest, RequiredTlsVerifiesThePeer)
{
    ASSERT_TRUE(makecertificate(dir));
    std::string port =
        startsink({"--tls", dir + "/server.crt," + dir + "/server.key", "--bind", "127.0.0.2"});
    // The self-signed certificate is not trusted: the message must not go.
    smtpclient d(config);
    d.tlsrequired = 1;
    int r = d.open("127.0.0.2", port.c_str(), nullptr);
    EXPECT_EQ(r, -1);
    EXPECT_FALSE(d.tlsactive());
    // The failed check also ends the connection, so no envelope can follow in plain text.
    EXPECT_EQ(d.connected, 0);
}

TEST_F(smtpclienttest, PlaintextInjectedAfterStartTlsIsRefused)
{
    ASSERT_TRUE(makecertificate(dir));
    std::string port = startsink({"--tls", dir + "/server.crt," + dir + "/server.key", "--inject",
                                  "250 injected\r\n", "--bind", "127.0.0.2"});
    smtpclient c(config);
    c.tlsrequired = 1;
    EXPECT_EQ(c.open("127.0.0.2", port.c_str(), nullptr), -1);
    EXPECT_EQ(c.connected, 0);
}

// Covers display names, comments after one or several blanks, a bare address and the empty sender.
// In the last row CR and LF each become a blank, hence the two blanks before RSET: an address
// cannot start a second command line.
TEST(smtpclientaddress, AddressForms)
{
    struct row {
        const char* value;
        const char* address;
    } rows[] = {
        {"Ann Smith <ann@example.test>", "ann@example.test"},
        {"ann@example.test (Ann)", "ann@example.test"},
        {"ann@example.test   (Ann)", "ann@example.test"},
        {"ann@example.test", "ann@example.test"},
        {"<>", ""},
        {"<a@b.test\r\nRSET>", "a@b.test  RSET"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.value);
        EXPECT_STREQ(smtpclient::addressof(r.value).c_str(), r.address);
    }
}

// A loopback port that nobody listens on: bound, never listening, so a
// connection to it is refused for as long as `fd` stays open.
struct closedport {
    closedport()
    {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        // Zeroed, so sin_port is 0 and bind lets the system choose a free port. getsockname then
        // reads back which one it was.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t n = sizeof a;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) == 0)
            port = ntohs(a.sin_port);
    }
    ~closedport() { ::close(fd); }
    int fd;
    // Stays 0 when bind or getsockname fails, so users check for a positive port.
    int port = 0;
};

// postfix's smtp-sink on 127.0.0.1, each message dumped into its own file.
class postfixsinktest : public ::testing::Test {
protected:
    static constexpr const char* program = "/usr/sbin/smtp-sink";

    void SetUp() override
    {
        dir = makedir();
        ASSERT_FALSE(dir.empty());
        dumps = dir + "/dump";
        mkdir(dumps.c_str(), 0777);
        // smtp-sink drops root privileges; the dump directory must stay writable.
        chmod(dir.c_str(), 0711);
        // The mode given to mkdir is cut by the umask: 0777 under umask 022 becomes 0755. chmod is
        // not, so the unprivileged user can create files here.
        chmod(dumps.c_str(), 0777);
        config.load(0, 1);
        config.set(&configsettings::LOCAL, "example.test");
    }
    void TearDown() override
    {
        sink.stop();
        removescratchdir(dir);
    }

    // Starts smtp-sink with extra options on a free port; answers the port.
    std::string startsink(const std::vector<std::string>& options)
    {
        // A missing program is a test failure and not a skip. The empty port returned then stops
        // the test at its own assertion.
        if (access(program, X_OK) != 0) {
            ADD_FAILURE() << program << " is missing (package postfix)";
            return "";
        }
        // The port is only known to be free while it is held below. Another process can take it
        // before smtp-sink binds it, so a failed start is tried again with a new port.
        for (int attempt = 0; attempt < 5; ++attempt) {
            int port;
            {
                // The inner block closes the socket at its end; smtp-sink could not bind the port
                // while it was still held.
                closedport free;
                port = free.port;
            }
            if (port <= 0 || testsupport::canconnect("127.0.0.1", port))
                continue;
            std::vector<std::string> args = {program, "-d", dumps + "/m."};
            // Run as root, smtp-sink needs a user to switch to. Without root it could not switch,
            // so the option is left out.
            if (geteuid() == 0) {
                args.push_back("-u");
                args.push_back("nobody");
            }
            args.insert(args.end(), options.begin(), options.end());
            args.push_back("127.0.0.1:" + std::to_string(port));
            args.push_back("10");
            if (!sink.start(args))
                break;
            // Up to 100 rounds of 20 ms, about 2 seconds, until the port accepts a connection.
            for (int i = 0; i < 100; ++i) {
                // With WNOHANG, 0 means the child is still running. Any other result means it has
                // ended, for instance because the port was taken.
                if (waitpid(sink.pid, nullptr, WNOHANG) != 0) {
                    // waitpid has already collected the child, so its number may be reused. It is
                    // cleared before stop() is called below.
                    sink.pid = -1;
                    break;
                }
                if (testsupport::canconnect("127.0.0.1", port))
                    return std::to_string(port);
                usleep(20000);
            }
            sink.stop();
        }
        ADD_FAILURE() << "smtp-sink did not start";
        return "";
    }

    // The dumped transactions, once `count` of them are there.
    std::vector<std::string> dumped(size_t count)
    {
        std::vector<std::string> out;
        for (int i = 0; i < 100; ++i) {
            // Each round reads the whole directory again; without this, files seen earlier would
            // be counted twice.
            out.clear();
            if (DIR* d = opendir(dumps.c_str())) {
                while (dirent* e = readdir(d))
                    if (e->d_name[0] != '.')
                        out.push_back(readfile(dumps + "/" + e->d_name));
                closedir(d);
            }
            // More files than asked for also end the wait, so the caller checks the exact number
            // itself.
            if (out.size() >= count)
                break;
            usleep(50000);
        }
        return out;
    }

    std::string dir;
    std::string dumps;
    configbase config;
    child sink;
};

TEST_F(postfixsinktest, OneMessageForSeveralRecipients)
{
    std::string port = startsink({});
    ASSERT_FALSE(port.empty());
    smtpclient c(config);
    ASSERT_GT(c.open("127.0.0.1", port.c_str(), nullptr), 0);
    // smtp-sink announces 8BITMIME and DSN, but neither SIZE nor ETRN.
    EXPECT_EQ(c.ehlo, 1);
    EXPECT_EQ(c.have8bitmime, 1);
    EXPECT_EQ(c.havedsn, 1);
    EXPECT_EQ(c.havesize, 0);
    EXPECT_EQ(c.haveetrn, 0);
    // Here the EHLO succeeded, but ETRN was not announced, and the result is the same as after a
    // plain HELO.
    EXPECT_EQ(c.etrn("remote.test"), -1);
    c.dsn = 1;
    c.retfull = 1;
    c.body8bit = 1;
    c.envid = "Q1";
    ASSERT_GT(c.sendenvelope("Ann <ann@example.test>", "b1@remote.test, b2@remote.test (Bee), <b3@remote.test>", 42),
              0);
    EXPECT_STREQ(c.rejected().c_str(), "");
    EXPECT_STREQ(c.deferred().c_str(), "");
    // The stored transparency form goes out as it is: "..dot" is ".dot".
    std::string text = "Subject: to three\r\n\r\n..dot\r\nbody\r\n\r\n.\r\n";
    ASSERT_EQ(c.write(text.data(), static_cast<int>(text.size())), static_cast<int>(text.size()));
    EXPECT_GT(c.readreply(), 0);
    // The blank after the code marks the last line of a reply; a "250-" would mean more lines are
    // still to be read.
    EXPECT_EQ(std::string(c.lastreply().c_str()).substr(0, 4), "250 ");
    c.quit();
    EXPECT_EQ(c.connected, 0);

    std::vector<std::string> d = dumped(1);
    ASSERT_EQ(d.size(), 1u);
    const std::string& m = d[0];
    EXPECT_NE(m.find("X-Helo-Args: localhost.example.test\n"), std::string::npos) << m;
    // The size of 42 was given but SIZE was not announced, so the arguments end after ENVID.
    EXPECT_NE(m.find("X-Mail-Args: <ann@example.test> BODY=8BITMIME RET=FULL ENVID=Q1\n"), std::string::npos) << m;
    for (const char* r : {"b1@remote.test", "b2@remote.test", "b3@remote.test"}) {
        SCOPED_TRACE(r);
        EXPECT_NE(m.find(std::string("X-Rcpt-Args: <") + r + "> NOTIFY=DELAY,FAILURE,SUCCESS ORCPT=rfc822;" + r + "\n"),
                  std::string::npos)
            << m;
    }
    // The receiver takes off one leading dot and the final dot line, and the dump has LF line
    // ends.
    EXPECT_NE(m.find("Subject: to three\n\n.dot\nbody\n"), std::string::npos) << m;
}

TEST_F(postfixsinktest, RefusalsAndDroppedConnections)
{
    struct row {
        std::vector<std::string> options;
        int ehlo;               // the EHLO was answered positively
        bool envelope;          // sendenvelope invites the text
        // Refused addresses are joined with a comma alone, although sendenvelope was given them
        // with a comma and a blank.
        const char* rejected;
        const char* deferred;
        bool accepted;          // the final reply is a 250
    } rows[] = {
        {{}, 1, true, "", "", true},
        {{"-f", "RCPT"}, 1, false, "r1@remote.test,r2@remote.test", "", false},
        {{"-r", "RCPT"}, 1, false, "", "r1@remote.test,r2@remote.test", false},
        // A refused EHLO of several lines is read to its end before HELO.
        {{"-f", "EHLO", "-B", "550-5.5.1 no extensions\r\n550 5.5.1 here"}, 0, true, "", "", true},
        // Gone after the final dot without a reply: not delivered.
        {{"-q", "."}, 1, true, "", "", false},
        // A temporary refusal of the text is visible in the last reply.
        {{"-r", "."}, 1, true, "", "", false},
    };
    for (const row& r : rows) {
        std::string label;
        for (const std::string& o : r.options)
            label += o + " ";
        SCOPED_TRACE(label);
        // Each row needs smtp-sink with other options, so the one from the previous row is stopped
        // first.
        sink.stop();
        std::string port = startsink(r.options);
        ASSERT_FALSE(port.empty());
        smtpclient c(config);
        int o = c.open("127.0.0.1", port.c_str(), nullptr);
        EXPECT_GT(o, 0);
        // EXPECT with continue, so one row that cannot connect does not hide the results of the
        // rows after it.
        if (o <= 0)
            continue;
        EXPECT_EQ(c.ehlo, r.ehlo);
        int e = c.sendenvelope("ann@example.test", "r1@remote.test, r2@remote.test", 0);
        // Only the sign is compared, since a refused envelope can give 0 or -1.
        EXPECT_EQ(e > 0, r.envelope);
        EXPECT_STREQ(c.rejected().c_str(), r.rejected);
        EXPECT_STREQ(c.deferred().c_str(), r.deferred);
        if (e > 0) {
            std::string text = "Subject: x\r\n\r\nbody\r\n.\r\n";
            c.write(text.data(), static_cast<int>(text.size()));
            int final = c.readreply();
            // Both parts are needed: a lost connection gives no reply, and a 4xx reply is read
            // without error but is no acceptance.
            bool ok = final > 0 && std::string(c.lastreply().c_str()).substr(0, 3) == "250";
            EXPECT_EQ(ok, r.accepted) << c.lastreply().c_str();
        }
        c.quit();
    }
}

TEST_F(postfixsinktest, RefusedConnection)
{
    // Kept alive for the whole test, unlike in startsink, so nobody else can begin to listen on
    // the port.
    closedport nobody;
    ASSERT_GT(nobody.port, 0);
    smtpclient c(config);
    EXPECT_LT(c.open("127.0.0.1", std::to_string(nobody.port).c_str(), nullptr), 0);
    EXPECT_EQ(c.connected, 0);
    // After a failed open the other calls still return: reading and sending report failure, while
    // quit answers 1 with no connection to end.
    EXPECT_EQ(c.readreply(), -1);
    EXPECT_LE(c.sendenvelope("ann@example.test", "r1@remote.test", 0), 0);
    EXPECT_EQ(c.quit(), 1);
}

} // namespace
