// TLS connections against real peers: openssl s_server and s_client and
// Python's ssl module, with a throw-away CA made here by the openssl tool.
#include "core/tlsconnection.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iostream>
#include <memory>
#include <netinet/in.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "core/childprocess.h"
#include "core/locks.h"
#include "testsupport/loopback.h"

using namespace testsupport;

namespace {

std::string dir;   // the certificates of this run

// The path is built from `dir` at each call, so it is good only after SetUp has filled `dir`; do
// not use it in static initialisers. Callers add the extension themselves.
std::string file(const std::string& name)
{
    return dir + "/" + name;
}

std::string peerscript()
{
    return std::string(WD_SOURCE_DIR) + "/tests/unit/core/tlspeer.py";
}

// Echoes the tool's lines while it runs, so a failed setup shows its reason in the test output.
// True needs a normal exit with status 0: a child killed by a signal counts as a failure as well.
bool run(const std::vector<std::string>& argv)
{
    childprocess p(argv, true);
    while (!p.exited()) {
        std::string line = p.readline(1);
        if (!line.empty())
            std::cout << "  " << line << "\n";
    }
    return WIFEXITED(p.exitstatus) && WEXITSTATUS(p.exitstatus) == 0;
}

// Makes a self-signed P-256 certificate, with a key that has no passphrase so that nothing
// prompts. The pair lands in name.key and name.crt, where makecert looks for it when `name` is
// passed as its issuer.
bool makeca(const std::string& name, const std::string& subject)
{
    return run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                "-keyout", file(name + ".key"), "-out", file(name + ".crt"), "-days", "2", "-subj", subject});
}

// A certificate for `subject` issued by `issuer`, with the extensions given.
bool makecert(const std::string& name, const std::string& subject, const std::string& issuer,
              const std::string& extensions, const std::string& keytype = "ec")
{
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // openssl reads the file through -extfile.
    std::ofstream(file(name + ".ext")) << extensions << "\n";
    std::vector<std::string> req = {"openssl", "req", "-new", "-nodes", "-keyout", file(name + ".key"),
                                    "-out", file(name + ".csr"), "-subj", subject};
    if (keytype == "ec") {
        // Position 3 is just after "openssl req -new", which makes the command "openssl req -new
        // -newkey ec ... -nodes ...". Inserting earlier would split the subcommand from its name.
        req.insert(req.begin() + 3, {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1"});
    } else {
        req.insert(req.begin() + 3, {"-newkey", keytype});
    }
    // One counter for the whole run, because an issuer must not give the same serial number twice.
    // It moves on only when the request was made: "inter" gets 100, "server" 101 and "othername"
    // 102.
    static int serial = 100;
    // The request has to succeed first, since the signing step reads the .csr it writes. The
    // issuer's .crt and .key must exist by then too.
    return run(req) &&
           run({"openssl", "x509", "-req", "-in", file(name + ".csr"), "-CA", file(issuer + ".crt"), "-CAkey",
                file(issuer + ".key"), "-set_serial", std::to_string(serial++), "-out", file(name + ".crt"), "-days",
                "2", "-extfile", file(name + ".ext")});
}

// Ends in a line end so that callers can append a subjectAltName line directly. Both key usages
// are listed because server and client certificates share this text.
const char* leaf = "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth,clientAuth\n";

// Builds the certificates once, before the first test. There are two roots: "ca" is the trusted
// one, "ca2" stands for an unknown issuer. "server" hangs below "inter", which hangs below "ca";
// the other leaves are signed by a root directly. Each issuer must be made before what it signs.
class tlsenvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        // mkdtemp writes the chosen name over the X characters, so this must be a writable array,
        // and `dir` can be set only after the call.
        char base[] = "/tmp/wdtlsXXXXXX";
        ASSERT_NE(mkdtemp(base), nullptr);
        dir = base;
        ASSERT_TRUE(makeca("ca", "/CN=Wendrake Test CA One"));
        ASSERT_TRUE(makeca("ca2", "/CN=Wendrake Test CA Two"));
        ASSERT_TRUE(makecert("inter", "/CN=Wendrake Test Intermediate", "ca",
                             "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign"));
        // The server's certificate comes with its intermediate in one chain file.
        ASSERT_TRUE(makecert("server", "/C=GB/O=Wendrake Test/CN=localhost/OU=Mail", "inter",
                             std::string(leaf) + "subjectAltName=DNS:localhost,IP:127.0.0.1", "rsa:2048"));
        {
            std::ofstream chain(file("serverchain.crt"));
            // The leaf goes first and its issuer after it, the order OpenSSL expects in a chain
            // file. The enclosing block closes the stream, so the file is complete before anything
            // reads it.
            chain << std::ifstream(file("server.crt")).rdbuf() << std::ifstream(file("inter.crt")).rdbuf();
        }
        // Trusted issuer, wrong name: with this certificate only the name check can make
        // verification fail.
        ASSERT_TRUE(makecert("othername", "/CN=other.example", "ca",
                             std::string(leaf) + "subjectAltName=DNS:other.example"));
        // The reverse of "othername": the names match, but the issuer is the second CA, so only
        // the trust check can make verification fail.
        ASSERT_TRUE(makecert("stranger", "/CN=localhost", "ca2",
                             std::string(leaf) + "subjectAltName=DNS:localhost,IP:127.0.0.1"));
        ASSERT_TRUE(makecert("client", "/C=GB/O=Client Org/CN=host.name/OU=Extra", "ca", leaf));
        ASSERT_TRUE(makecert("clientnocn", "/C=GB/O=No Common Name", "ca", leaf));
        // The backslash escapes the slash, so the organisation is the text "x/CN=evil.example" and
        // the real common name is good.example. Code that searched the printed subject for "/CN="
        // would find the wrong one first.
        ASSERT_TRUE(makecert("clienttricky", "/O=x\\/CN=evil.example/CN=good.example", "ca", leaf));
        ASSERT_TRUE(makecert("clientstranger", "/CN=stranger.example", "ca2", leaf));
        // The common name holds a line feed. Copied into a log as it is, it would start a second
        // line reading "Forged: line".
        ASSERT_TRUE(makecert("clientcontrol", "/CN=alice\nForged: line", "ca", leaf));
        // The system trust store of outgoing connections, for this process only.
        setenv("SSL_CERT_FILE", file("ca.crt").c_str(), 1);
    }
    void TearDown() override
    {
        // The error_code form does not throw, so a failed clean-up cannot turn a passed run into a
        // failed one.
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
};

// Runs during static initialisation, before main, so the environment is known when the tests
// start. googletest takes ownership of the object; do not delete it. The variable exists just to
// give the call a place at namespace scope.
[[maybe_unused]] const auto* registered = ::testing::AddGlobalTestEnvironment(new tlsenvironment);

// Captures what goes to the debug log (std::cerr) while it lives.
// The debug lines go to the error stream, which is standard error while no
// service log is open: catch descriptor 2 in a file for the test's span.
class debugcapture {
public:
    // The duplicate in `saved` keeps the real standard error open while descriptor 2 points at the
    // file; the destructor needs it to put things back.
    debugcapture() : file(std::tmpfile()), saved(::dup(2))
    {
        // Text buffered before the capture belongs to the old stream, so it is pushed out before
        // the descriptor is switched.
        std::fflush(stderr);
        ::dup2(::fileno(file), 2);
    }
    ~debugcapture()
    {
        // Flushed before the descriptor is restored, or late text would reach the real standard
        // error instead of the capture file.
        std::fflush(stderr);
        ::dup2(saved, 2);
        ::close(saved);
        // Closing a tmpfile also deletes it.
        std::fclose(file);
    }
    // Gives all that was captured since construction, so it can be called repeatedly.
    std::string str() const
    {
        std::fflush(stderr);
        std::string out;
        char buf[4096];
        // Descriptor 2 and `file` share one file offset, so rewinding also moves the place where
        // log output goes. The loop below must therefore read to the end, which puts the offset
        // back behind the last byte; stopping early would let later output overwrite earlier
        // lines.
        std::rewind(file);
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, file)) > 0)
            out.append(buf, n);
        return out;
    }

private:
    FILE* file;
    int saved;
};

// Accepts one connection on `l` within 20 seconds.
std::unique_ptr<tlsserverconnection> acceptone(tlslistener& l)
{
    // Waiting first keeps a client that failed to start from hanging the test in accept. A timeout
    // and an error both give null, which the callers assert on.
    if (waitsocket(l.handle, netsocket::waitread, 20, 0) <= 0)
        return nullptr;
    // A null from accept passes through the cast as null, hence the check before the timeout is
    // set. Tests that measure timeouts replace the 20 seconds afterwards.
    std::unique_ptr<tlsserverconnection> c(dynamic_cast<tlsserverconnection*>(l.accept()));
    if (c)
        c->timeout = 20;
    return c;
}

// The server side of a handshake with this run's files.
int serverhandshake(tlsconnection& c, int level, int tlsv1 = 0)
{
    // Set before tlsaccept because at level 1 the client's certificate is checked against this CA
    // during the handshake.
    c.setcapaths(file("ca.crt").c_str(), "");
    return c.tlsaccept(file("server.key").c_str(), file("serverchain.crt").c_str(), level, tlsv1);
}

// The fixed part is the script, its mode, the address and the port; the options in `extra` follow
// in the order given.
std::vector<std::string> pythonclient(int port, std::vector<std::string> extra)
{
    std::vector<std::string> argv = {"python3", peerscript(), "client", "127.0.0.1", std::to_string(port)};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return argv;
}

// An openssl server on a port the system picks. It serves a single connection (-naccept 1), so
// each connection under test needs a new object. `port` stays 0 when no listening line was seen,
// and tests must check that before connecting.
struct opensslserver {
    childprocess process;
    int port = 0;

    explicit opensslserver(const std::string& cert, const std::string& chain = "")
    {
        std::vector<std::string> argv = {"openssl", "s_server", "-accept", "127.0.0.1:0", "-cert", file(cert + ".crt"),
                                         "-key", file(cert + ".key"), "-naccept", "1"};
        // Without a chain the server sends its leaf alone, which the incomplete-chain row of the
        // verification test relies on.
        if (!chain.empty()) {
            argv.push_back("-cert_chain");
            argv.push_back(file(chain + ".crt"));
        }
        process.start(argv, true);
        for (int i = 0; i < 20 && port == 0; i++) {
            std::string line = process.readline(1);
            size_t colon = line.rfind(':');
            if (line.rfind("ACCEPT", 0) == 0 && colon != std::string::npos)
                port = atoi(line.c_str() + colon + 1);
        }
    }
};

} // namespace

// ---------------------------------------------------------------- server side

TEST(tlsserver, opensslclient)
{
    // Port "0" lets the system choose a free port, so parallel runs do not collide; the number
    // chosen is then read from l.port.
    tlslistener l("127.0.0.1", "0", 0, '\n');
    ASSERT_NE(l.handle, -1);
    childprocess client({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(l.port), "-CAfile",
                         file("ca.crt"), "-verify_return_error", "-quiet"},
                        true);
    auto c = acceptone(l);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->kind, netsocket::kindaccepted);
    EXPECT_FALSE(c->tlsactive());
    ASSERT_EQ(serverhandshake(*c, 0), 1);
    EXPECT_TRUE(c->tlsactive());
    EXPECT_EQ(c->connected, 1);
    EXPECT_STRNE(c->ciphername, "");
    EXPECT_STREQ(c->peercommonname, "");
    client.write("hello over tls\n");
    char line[100];
    int n = c->readline(line, sizeof line);
    ASSERT_EQ(n, 15);
    EXPECT_EQ(std::string(line, n), "hello over tls\n");
    // Counts the plain bytes, 14 characters and the line end, not the larger TLS records that
    // carried them.
    EXPECT_EQ(c->bytesread.load(), 15u);
    EXPECT_EQ(c->write("answer\n", 7), 7);
    EXPECT_EQ(c->bytessent.load(), 7u);
    EXPECT_TRUE(client.waitfor("answer"));
    EXPECT_EQ(c->close(), 1);
    EXPECT_FALSE(c->tlsactive());
    EXPECT_EQ(c->handle, -1);
    EXPECT_EQ(c->close(), 1);   // twice: TLS is shut down once
}

TEST(tlsserver, tls12suitesareforwardsecretinourorder)
{
    struct row {
        const char* offered;   // the client's TLS 1.2 list, in its order
        const char* chosen;    // "" when the handshake must fail
    } rows[] = {
        {"AES128-GCM-SHA256:AES256-SHA256:AES128-SHA", ""},  // static RSA key exchange
        {"ECDHE-RSA-AES128-SHA:ECDHE-RSA-AES256-SHA", ""},   // SHA-1 CBC
        {"ECDHE-RSA-CHACHA20-POLY1305", "ECDHE-RSA-CHACHA20-POLY1305"},
        // The server's preference, not the client's.
        {"ECDHE-RSA-CHACHA20-POLY1305:ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256",
         "ECDHE-RSA-AES128-GCM-SHA256"},
    };
    tlslistener l("127.0.0.1", "0", 0, '\n');
    ASSERT_NE(l.handle, -1);
    for (const row& r : rows) {
        SCOPED_TRACE(r.offered);
        // -cipher governs suites up to TLS 1.2, and TLS 1.3 has its own list. Without -tls1_2 the
        // two sides could agree on 1.3 and the rows that must fail would succeed.
        childprocess client({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(l.port), "-tls1_2",
                             "-cipher", r.offered, "-quiet"},
                            true);
        auto c = acceptone(l);
        ASSERT_NE(c, nullptr);
        debugcapture log;
        int ok = serverhandshake(*c, 0);
        // An empty `chosen` starts with the terminating zero, so it expects 0; a suite name
        // expects 1. In the last row the client puts CHACHA20 first and AES128-GCM last, and the
        // last one must win.
        EXPECT_EQ(ok, *r.chosen ? 1 : 0);
        if (ok) {
            EXPECT_STREQ(c->ciphername, r.chosen);
        }
        c->close();
    }
}

TEST(tlsserver, pythonclientlinesandtimeouts)
{
    tlslistener l("127.0.0.1", "0", 0, '\n');
    // The doubled backslashes send the two characters \n on the command line; the script turns
    // them into line ends, as the lines read below show.
    childprocess client(
        pythonclient(l.port, {"--ca", file("ca.crt"), "--send", "abcdefghij\\nsecond\\nthird\\n"}));
    auto c = acceptone(l);
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(serverhandshake(*c, 0), 1);
    EXPECT_EQ(client.readline(), "HANDSHAKE OK " + std::string(c->ciphername));
    char line[100];
    // Over TLS as in the clear, `max` bytes without a line end answer 0 and
    // set linetoolong; the rest comes next.
    EXPECT_EQ(c->readline(line, 4), 0);
    EXPECT_TRUE(c->linetoolong);
    EXPECT_EQ(std::string(line, 4), "abcd");
    // The line was "abcdefghij" with its line end, 11 bytes; 4 were handed out above, so 7 remain
    // and nothing is lost.
    EXPECT_EQ(c->readline(line, sizeof line), 7);
    EXPECT_FALSE(c->linetoolong);
    EXPECT_EQ(std::string(line, 7), "efghij\n");
    // Decrypted bytes waiting: ready at once.
    EXPECT_EQ(c->waitinput(5, 0), 1);
    char b = 0;
    // Peeking must not consume: after one byte and then six have been looked at, readline still
    // returns the whole of "second" with its line end, 7 bytes.
    EXPECT_EQ(c->peekbyte(&b), 1);
    EXPECT_EQ(b, 's');
    EXPECT_EQ(c->peek(line, 6), 6);
    EXPECT_EQ(std::string(line, 6), "second");
    EXPECT_EQ(c->readline(line, sizeof line), 7);
    EXPECT_EQ(c->read(line, sizeof line), 6);
    EXPECT_EQ(std::string(line, 6), "third\n");

    // An idle connection: waitinput(1, 0) answers 0 after about a second, and
    // the reads end with the timeout as their plain forms do.
    auto start = clock_type::now();
    EXPECT_EQ(c->waitinput(1, 0), 0);
    EXPECT_GE(secondssince(start), 0.9);
    EXPECT_LT(secondssince(start), 3.0);
    c->timeout = 1;
    start = clock_type::now();
    // On a timeout the calls differ: readline and peekbyte give -1, read and peek give 0. A 0 from
    // read can thus mean a timeout as well as a clean end, and the value alone does not tell a
    // caller which.
    EXPECT_EQ(c->readline(line, sizeof line), -1);
    EXPECT_GE(secondssince(start), 0.9);
    EXPECT_EQ(c->read(line, sizeof line), 0);
    EXPECT_EQ(c->peekbyte(&b), -1);
    EXPECT_EQ(c->peek(line, 3), 0);

    // The timeouts above must leave the session usable: the same connection still carries a reply.
    EXPECT_EQ(c->write("reply one\n", 10), 10);
    EXPECT_EQ(client.readline(), "GOT reply one");
    c->close();
    EXPECT_EQ(client.readline(), "END");
}

TEST(tlsserver, peerclosing)
{
    tlslistener l("127.0.0.1", "0", 0, '\n');
    childprocess client(pythonclient(l.port, {"--send", "unfinished", "--lines", "1"}));
    auto c = acceptone(l);
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(serverhandshake(*c, 0), 1);
    EXPECT_EQ(client.readline().rfind("HANDSHAKE OK", 0), 0u);
    EXPECT_EQ(c->write("bye\n", 4), 4);
    EXPECT_EQ(client.readline(), "GOT bye");
    char line[100];
    // The peer closes without close_notify: the end of the stream, and the
    // unfinished line is dropped.
    EXPECT_EQ(c->readline(line, sizeof line), 0);
}

// An upload is whole only when the peer ends with close_notify; a peer that
// just closes its socket may have been cut short, and read says so.
TEST(tlsserver, endofdatatoldapart)
{
    for (std::string end : {"notify", "cut"}) {
        SCOPED_TRACE(end);
        tlslistener l("127.0.0.1", "0", 0, '\n');
        std::string payload(100000, 'x');
        childprocess client(pythonclient(l.port, {"--send", payload, "--end", end}));
        auto c = acceptone(l);
        ASSERT_NE(c, nullptr);
        // Must be set before the handshake, since TLS 1.3 tickets go out around its end. Tickets
        // the client leaves unread would make its close reset the connection, and a reset can
        // discard payload that the server has not read yet.
        c->notickets = true;
        ASSERT_EQ(serverhandshake(*c, 0), 1);
        std::string got;
        char buf[8192];
        int r;
        // A TLS record holds at most 16384 bytes, so the 100000 bytes need at least 7 records and
        // many reads. The loop ends on zero or a negative value, and `r` keeps which one it was.
        while ((r = c->read(buf, sizeof buf)) > 0)
            got.append(buf, r);
        EXPECT_EQ(got, payload);
        // The payload arrives complete in both runs; only this last result and closenotified()
        // tell a finished upload from one that may have been cut.
        EXPECT_EQ(r, end == "notify" ? 0 : -10054);
        EXPECT_EQ(c->closenotified(), end == "notify");
        c->close();
        EXPECT_EQ(client.readline(), "HANDSHAKE OK " + std::string(c->ciphername));
    }
}

TEST(tlsserver, clientcertificates)
{
    struct row {
        const char* cert;
        int level;
        const char* commonname;
        bool nocertificatelogged;
    };
    const row rows[] = {
        {"client", 1, "host.name", false},
        {"client", 0, "", false},              // level 0 asks for no certificate
        {nullptr, 1, "", true},                // none sent: still a success
        {"clientnocn", 1, "", false},          // no common name in the subject
        {"clienttricky", 1, "good.example", false},
        {"clientcontrol", 1, "", false},       // a control byte in the name: not taken
    };
    tlslistener l("127.0.0.1", "0", 0, '\n');
    for (const row& r : rows) {
        SCOPED_TRACE(std::string(r.cert ? r.cert : "no certificate") + " at level " + std::to_string(r.level));
        std::vector<std::string> extra = {"--ca", file("ca.crt"), "--send", "x\\n"};
        // A null `cert` means that the client is started without --cert and --key, so it has
        // nothing to offer when asked.
        if (r.cert) {
            extra.insert(extra.end(), {"--cert", file(std::string(r.cert) + ".crt"), "--key",
                                       file(std::string(r.cert) + ".key")});
        }
        childprocess client(pythonclient(l.port, extra));
        auto c = acceptone(l);
        ASSERT_NE(c, nullptr);
        debugcapture log;
        ASSERT_EQ(serverhandshake(*c, r.level), 1);
        EXPECT_STREQ(c->peercommonname, r.commonname);
        // The name is logged even when it is empty, as Common name = ''. For "clientcontrol" this
        // also shows that the name was dropped before logging.
        EXPECT_NE(log.str().find("Common name = '" + std::string(r.commonname) + "'"), std::string::npos);
        // The message belongs to a certificate that was asked for and not sent. Level 0 does not
        // ask, and "clientnocn" does send one, so neither may log it.
        EXPECT_EQ(log.str().find("SSL No client certificate") != std::string::npos, r.nocertificatelogged);
        char line[10];
        EXPECT_EQ(c->readline(line, sizeof line), 2);
    }
}

TEST(tlsserver, failinghandshakes)
{
    tlslistener l("127.0.0.1", "0", 0, '\n');
    {
        // A client certificate from an issuer we do not trust, at level 1.
        childprocess client(pythonclient(
            l.port, {"--cert", file("clientstranger.crt"), "--key", file("clientstranger.key"), "--send", "x\\n"}));
        auto c = acceptone(l);
        ASSERT_NE(c, nullptr);
        debugcapture log;
        EXPECT_EQ(serverhandshake(*c, 1), 0);
        EXPECT_NE(log.str().find("SSL Accept failed"), std::string::npos);
        c->close();
    }
    {
        // A client that speaks plain text.
        int raw = rawconnect(l.port);
        ASSERT_GE(raw, 0);
        // The 12 bytes wait in the socket until the handshake reads them where it expects a
        // ClientHello.
        ASSERT_EQ(::send(raw, "EHLO there\r\n", 12, 0), 12);
        auto c = acceptone(l);
        ASSERT_NE(c, nullptr);
        debugcapture log;
        EXPECT_EQ(serverhandshake(*c, 0), 0);
        EXPECT_NE(log.str().find("SSL Accept failed"), std::string::npos);
        ::close(raw);
    }
    {
        // A client that hangs up at once.
        int raw = rawconnect(l.port);
        ASSERT_GE(raw, 0);
        ::close(raw);
        auto c = acceptone(l);
        ASSERT_NE(c, nullptr);
        // An end of stream in the middle of the handshake is reported as 0, like the other
        // failures, so callers need a single test.
        EXPECT_EQ(serverhandshake(*c, 0), 0);
    }
}

TEST(tlsserver, starttlsupgrade)
{
    tlslistener l("127.0.0.1", "0", 0, '\n');
    childprocess client(pythonclient(l.port, {"--starttls", "--ca", file("ca.crt"), "--send", "after\\n"}));
    auto c = acceptone(l);
    ASSERT_NE(c, nullptr);
    // The connection starts in the clear, and the same object later switches to TLS. Plain reads
    // must take exactly the STARTTLS line, because what follows it on the socket belongs to the
    // handshake.
    EXPECT_EQ(c->write("220 ready\r\n", 11), 11);
    char line[100];
    EXPECT_EQ(c->readline(line, sizeof line), 10);
    EXPECT_EQ(std::string(line, 10), "STARTTLS\r\n");
    EXPECT_EQ(c->write("220 Go ahead\r\n", 14), 14);
    ASSERT_EQ(serverhandshake(*c, 0, 1), 1);
    EXPECT_EQ(c->readline(line, sizeof line), 6);
    EXPECT_EQ(std::string(line, 6), "after\n");
    // The script's output has been waiting since the plain part, so it is checked here in the
    // order it was printed.
    EXPECT_EQ(client.readline(), "PLAIN 220 ready");
    EXPECT_EQ(client.readline(), "PLAIN 220 Go ahead");
}

TEST(tlsserver, firstcallersfilesservetheprocess)
{
    tlslistener l("127.0.0.1", "0", 0, '\n');
    for (const char* cert : {"server", "stranger"}) {
        SCOPED_TRACE(cert);
        // The client trusts only the first CA: the second call's files
        // (issued by the other CA) are not used.
        childprocess client(pythonclient(l.port, {"--ca", file("ca.crt"), "--send", "x\\n"}));
        auto c = acceptone(l);
        ASSERT_NE(c, nullptr);
        c->setcapaths(file("ca.crt").c_str(), "");
        std::string key = file(std::string(cert) + ".key");
        std::string chain = std::string(cert) == "server" ? file("serverchain.crt") : file("stranger.crt");
        // In the second round the files come from the other CA, so a client that trusts "ca" alone
        // would refuse them. Success proves that the first files are still in use. The other
        // server tests pass the same server files, so this holds whichever test ran first; a test
        // that loaded different ones earlier would change it.
        ASSERT_EQ(c->tlsaccept(key.c_str(), chain.c_str(), 0, 0), 1);
        EXPECT_EQ(client.readline().rfind("HANDSHAKE OK", 0), 0u);
    }
}

TEST(tlsserver, lock14isnotheldacrossthehandshake)
{
    tlslistener l("127.0.0.1", "0", 0, '\n');
    // A client that opens the TLS port and says nothing.
    int silent = rawconnect(l.port);
    ASSERT_GE(silent, 0);
    auto stalled = acceptone(l);
    ASSERT_NE(stalled, nullptr);
    stalled->timeout = 4;
    // -5 marks a handshake that has not returned yet; the check further down depends on no result
    // looking like it.
    std::atomic<int> stalledresult{-5};
    std::atomic<double> stalledseconds{0};
    std::thread waiting([&] {
        // Held the way callers used to hold it around the handshake.
        enterlock(14);
        auto start = clock_type::now();
        stalledresult = serverhandshake(*stalled, 0);
        stalledseconds = secondssince(start);
        // The handshake may let go of the lock while it waits, but must hand it back at the
        // caller's depth, or the leavelock that follows would not match.
        EXPECT_EQ(lockdepth(14), 1);
        leavelock(14);
    });
    // Gives the other thread time to take lock 14 and get stuck in its handshake before the second
    // client arrives.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    childprocess client(pythonclient(l.port, {"--ca", file("ca.crt"), "--send", "x\\n"}));
    auto c = acceptone(l);
    ASSERT_NE(c, nullptr);
    auto start = clock_type::now();
    // If the stalled thread kept the lock, this would block until its 4 second timeout ran out and
    // break the 3 second limit below.
    enterlock(14);
    int r = serverhandshake(*c, 0);
    leavelock(14);
    EXPECT_EQ(r, 1);
    EXPECT_LT(secondssince(start), 3.0);
    // Has to be checked before the join, as the stalled handshake is over by then.
    EXPECT_EQ(stalledresult.load(), -5);   // still waiting for its silent client

    waiting.join();
    // The silent client costs its connection no more than the timeout.
    EXPECT_EQ(stalledresult.load(), 0);
    // The timeout was set to 4 seconds; the bounds leave room for timer rounding and a slow
    // machine.
    EXPECT_GE(stalledseconds.load(), 3.5);
    EXPECT_LT(stalledseconds.load(), 8.0);
    ::close(silent);
}

TEST(tlsserver, destroyedwhileactive)
{
    tlslistener l("127.0.0.1", "0", 0, '\n');
    childprocess client(pythonclient(l.port, {"--ca", file("ca.crt")}));
    auto c = acceptone(l);
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(serverhandshake(*c, 0), 1);
    c.reset();   // the destructor shuts TLS down
    EXPECT_TRUE(client.waitfor("END"));
}

// ---------------------------------------------------------------- client side

TEST(tlsclient, opensslserver)
{
    opensslserver server("server", "inter");
    ASSERT_NE(server.port, 0);
    tlsclientconnection c(0, '\n');
    c.timeout = 20;
    ASSERT_EQ(c.connect("127.0.0.1", std::to_string(server.port).c_str()), 1);
    ASSERT_EQ(c.tlsconnect("", 0, 0), 1);
    EXPECT_STRNE(c.ciphername, "");
    // The peer's name is filled in even though verification is off here, so a name in
    // peercommonname is no proof that the certificate was checked. It is found although an OU
    // follows it in the subject.
    EXPECT_STREQ(c.peercommonname, "localhost");
    EXPECT_EQ(c.write("ping from client\n", 17), 17);
    EXPECT_TRUE(server.process.waitfor("ping from client"));
    server.process.write("pong from server\n");
    char line[100];
    EXPECT_EQ(c.readline(line, sizeof line), 17);
    EXPECT_EQ(std::string(line, 17), "pong from server\n");
    EXPECT_EQ(c.disconnect(), 1);
    EXPECT_FALSE(c.tlsactive());
    EXPECT_EQ(c.connected, 0);
}

TEST(tlsclient, verification)
{
    struct row {
        const char* cert;
        const char* chain;
        const char* host;
        int verify;
        int expected;
    };
    const row rows[] = {
        {"server", "inter", "localhost", 1, 1},
        {"server", "inter", "127.0.0.1", 1, 1},
        {"othername", "", "localhost", 1, 0},   // the name does not match
        {"othername", "", "localhost", 0, 1},
        {"stranger", "", "localhost", 1, 0},    // issuer not trusted
        {"stranger", "", "127.0.0.1", 0, 1},
        {"server", "", "localhost", 1, 0},      // the chain is incomplete
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::string(r.cert) + " " + r.host + " verify " + std::to_string(r.verify));
        // A new server for each row, since each one ends after a single connection.
        opensslserver server(r.cert, r.chain);
        ASSERT_NE(server.port, 0);
        tlsclientconnection c(0, '\n');
        c.timeout = 20;
        ASSERT_EQ(c.connect(r.host, std::to_string(server.port).c_str()), 1);
        debugcapture log;
        // Trust comes from SSL_CERT_FILE, which SetUp points at ca.crt. The rows with verify 0
        // show that the same certificates are accepted once checking is off, so the failures come
        // from verification and not from the handshake.
        EXPECT_EQ(c.tlsconnect("", r.verify, 0), r.expected);
        EXPECT_EQ(log.str().find("SSL Connect failed") != std::string::npos, r.expected == 0);
        c.close();
    }
}

// Verification asked for with no name to check (a tunnel whose target name
// was lost) must not accept any trusted certificate.
TEST(tlsclient, verificationwithoutanamefails)
{
    opensslserver server("server", "inter");
    ASSERT_NE(server.port, 0);
    tlsclientconnection c(0, '\n');
    c.timeout = 20;
    ASSERT_EQ(c.connect("localhost", std::to_string(server.port).c_str()), 1);
    // Cleared after connect, which needs the name, and before tlsconnect, which checks against it.
    // This certificate and chain pass in the verification test, so the missing name is the sole
    // reason to fail.
    c.host = "";
    EXPECT_EQ(c.tlsconnect("", 1, 0), 0);
    c.close();
}

TEST(tlsclient, pythonserverseesthehostname)
{
    childprocess server({"python3", peerscript(), "server", "--cert", file("serverchain.crt"), "--key",
                         file("server.key")});
    std::string portline = server.readline();
    // The server picks its port and prints it first; "PORT " is 5 characters long, so substr(5)
    // leaves the number.
    ASSERT_EQ(portline.rfind("PORT ", 0), 0u) << portline;
    tlsclientconnection c(0, '\n');
    c.timeout = 20;
    ASSERT_EQ(c.connect("localhost", portline.substr(5).c_str()), 1);
    ASSERT_EQ(c.tlsconnect(refstring(""), 1, 1), 1);
    EXPECT_EQ(server.readline(), "SNI localhost");
    EXPECT_EQ(server.readline(), "HANDSHAKE OK");
    EXPECT_EQ(c.write("one\n", 4), 4);
    char line[100];
    EXPECT_EQ(c.readline(line, sizeof line), 10);
    EXPECT_EQ(std::string(line, 10), "echo: one\n");
    c.close();
    EXPECT_EQ(server.readline(), "END");
}

TEST(tlsclient, plainserverfails)
{
    listensocket l("127.0.0.1", "0", 0, '\n');
    tlsclientconnection c(0, '\n');
    c.timeout = 10;
    // Calling this too early must fail with 0 and leave the object fit for the connect that
    // follows.
    EXPECT_EQ(c.tlsconnect("", 0, 0), 0);   // not connected
    ASSERT_EQ(c.connect("127.0.0.1", std::to_string(l.port).c_str()), 1);
    // One thread can play both ends: the kernel completes the connect before accept is called, and
    // the greeting waits in the socket until tlsconnect reads it as a malformed TLS answer.
    std::unique_ptr<netsocket> a(l.accept());
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->write("220 plain text here\r\n", 21), 21);
    a->close();
    EXPECT_EQ(c.tlsconnect("", 0, 0), 0);
    c.close();
}

TEST(tlshelpers, sleepfor)
{
    auto start = clock_type::now();
    sleepfor(0, 0);
    sleepfor(0, 999);
    double waited = secondssince(start);
    // Two calls must take 2 ms together, so each lasts at least 1 ms: 999 microseconds are rounded
    // up, and 0 does not return at once. Rounding down would leave the total near zero.
    EXPECT_GE(waited, 0.002);
    EXPECT_LT(waited, 0.5);
    start = clock_type::now();
    sleepfor(0, 250000);
    // 250000 microseconds are 0.25 seconds; the bound is slightly lower to allow for clock
    // granularity.
    EXPECT_GE(secondssince(start), 0.24);
}
