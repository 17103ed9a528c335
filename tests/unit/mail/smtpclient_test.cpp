// The SMTP client against a small Python SMTP sink on loopback.
#include <gtest/gtest.h>

#include "core/configbase.h"
#include "mail/smtpclient.h"
#include "mail/smtptesthelp.h"

using namespace smtptest;

namespace {

// Takes smtpclient through whole sessions against a Python sink run as a child process, and checks
// both the client's own state and the commands the sink wrote to its log. SetUp gives a test a
// fresh scratch directory and configuration; startsink launches the sink and hands back the port
// that open then needs. The log is read after quit, because sinklog waits for the END line. A last
// test without the fixture checks address extraction alone.
class smtpclienttest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = makedir();
        ASSERT_FALSE(dir.empty());
        config.load(0, 1);
        config.LOCAL = "example.test";
    }
    void TearDown() override
    {
        // The sink's log lies in dir, so the child has to end before the directory is removed.
        // Stopping is harmless when no sink was started, since pid and out are then still -1.
        sink.stop();
        removetree(dir);
    }

    // Starts the sink with extra options; answers its port.
    std::string startsink(std::vector<std::string> options)
    {
        std::vector<std::string> args = {"/usr/bin/python3", sourcedir() + "/tests/unit/mail/smtpsink.py", "--log",
                                         dir + "/sink.log"};
        args.insert(args.end(), options.begin(), options.end());
        EXPECT_TRUE(sink.start(args));
        // The first line the sink prints is taken as its port. The read blocks until that line
        // comes, so a test cannot connect too early; a child that ends without printing gives "".
        return sink.readline();
    }
    // The sink's log, once the connection has ended.
    std::string sinklog()
    {
        // Polls at most 100 times with 50 ms between, about 5 seconds. After that the log is
        // returned as it stands, so a failing test can still print what did arrive.
        for (int i = 0; i < 100; ++i) {
            std::string l = readfile(dir + "/sink.log");
            if (l.find("END\n") != std::string::npos)
                return l;
            usleep(50000);
        }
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
    // These settings show up on the wire below: dsn as RET, NOTIFY and ORCPT, body8bit as
    // BODY=8BITMIME, envid as ENVID. The 42 passed to sendenvelope becomes SIZE=42.
    c.dsn = 1;
    c.body8bit = 1;
    c.envid = "ENV1";
    // A display name and a comment are dropped; two recipients after ", ".
    r = c.sendenvelope("Ann <ann@example.test>", "good@remote.test (Good), bad@remote.test", 42);
    ASSERT_GT(r, 0);
    EXPECT_STREQ(c.rejected().c_str(), "bad@remote.test");
    // The text is already in wire form: its leading dot is doubled and the end of data is
    // included. The log check for "..dot" shows that write passes it on unchanged.
    std::string text = "Subject: hi\r\n\r\n..dot\r\nbody\r\n.\r\n";
    c.write(text.data(), static_cast<int>(text.size()));
    EXPECT_GT(c.readreply(), 0);
    EXPECT_EQ(std::string(c.lastreply().c_str()).substr(0, 3), "250");
    c.quit();

    std::string log = sinklog();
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

TEST_F(smtpclienttest, BounceSendsNeitherRetNorNotifyButEnvid)
{
    std::string port = startsink({});
    smtpclient c(config);
    ASSERT_GT(c.open("127.0.0.1", port.c_str(), nullptr), 0);
    c.dsn = 1;
    c.envid = "E2";
    ASSERT_GT(c.sendenvelope("", "x@remote.test", 0), 0);
    // Five bytes: an empty line, then the dot line that ends the data.
    c.write("\r\n.\r\n", 5);
    c.readreply();
    c.quit();
    std::string log = sinklog();
    // The expected line ends right after ENVID=E2, so it also proves that a size of 0 adds no SIZE
    // parameter and that the empty sender becomes "<>".
    EXPECT_NE(log.find("C: MAIL FROM:<> ENVID=E2\n"), std::string::npos) << log;
    EXPECT_NE(log.find("C: RCPT TO:<x@remote.test>\n"), std::string::npos) << log;
}

TEST_F(smtpclienttest, RefusedEhloFallsBackToHeloAndEtrnIsNotSent)
{
    std::string port = startsink({"--ehlo", "502"});
    smtpclient c(config);
    EXPECT_GT(c.open("127.0.0.1", port.c_str(), nullptr), 0);
    EXPECT_EQ(c.ehlo, 0);
    EXPECT_EQ(c.etrn("remote.test"), -1);
    // DSN, 8-bit body and a size of 10 are all asked for, yet the MAIL line must go out bare:
    // after HELO the server has announced no extension that would allow them.
    c.dsn = 1;
    c.body8bit = 1;
    ASSERT_GT(c.sendenvelope("a@b.test", "x@remote.test", 10), 0);
    c.write("\r\n.\r\n", 5);
    c.readreply();
    c.quit();
    std::string log = sinklog();
    EXPECT_NE(log.find("C: HELO "), std::string::npos);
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

TEST_F(smtpclienttest, RefusedMailAndRefusedDataStopTheEnvelope)
{
    {
        std::string port = startsink({"--mail", "451"});
        smtpclient c(config);
        ASSERT_GT(c.open("127.0.0.1", port.c_str(), nullptr), 0);
        EXPECT_EQ(c.sendenvelope("a@b.test", "x@remote.test", 0), 0);
        // The return values differ by cause: a refused MAIL gives 0, while an empty recipient list
        // here and a refused DATA below give -1.
        EXPECT_EQ(c.sendenvelope("a@b.test", "", 0), -1);
        c.quit();
        // startsink reuses the one child object, and its start overwrites pid and out, so the
        // first sink must be stopped before the second is launched.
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
        EXPECT_EQ(c.havestarttls, 1);
        EXPECT_FALSE(c.tlsactive());
        c.quit();
    }
    {
        // Required towards 127.0.0.1: never upgraded (the caller refuses).
        smtpclient c(config);
        c.tlsrequired = 1;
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

} // namespace
