// Connection and web client actions run from scripts against loopback Python
// peers (tests/unit/script/netpeers.py).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/configbase.h"
#include "mail/smtp/smtptesthelp.h"
#include "script/scriptengine.h"
#include "testsupport/loopback.h"
#include "testsupport/processes.h"
#include "testsupport/scriptcapture.h"

namespace {

using smtptest::child;
using testsupport::capture;
using testsupport::scratchdir;
using testsupport::sourcedir;
using testsupport::writefile;

std::string peerscript()
{
    return sourcedir() + "/tests/unit/script/netpeers.py";
}

// A loopback port nobody listens on now.
std::string freeport(int type = SOCK_STREAM)
{
    int fd = ::socket(AF_INET, type, 0);
    sockaddr_in a = testsupport::ipv4address("127.0.0.1", 0);
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return std::to_string(ntohs(a.sin_port));
}

// A peer process that prints its port first.
struct peer {
    child proc;
    std::string port;
    explicit peer(const std::vector<std::string>& args)
    {
        std::vector<std::string> argv{"/usr/bin/python3", peerscript()};
        argv.insert(argv.end(), args.begin(), args.end());
        EXPECT_TRUE(proc.start(argv));
        port = proc.readline();
    }
};

// Accounts of the page tests.
struct fakeconfig : configbase {
    int checkpassword(const refstring& name, const refstring& password) override
    {
        return name == refstring("alice") && password == refstring("secret");
    }
};

class scriptconnections : public ::testing::Test {
protected:
    void SetUp() override
    {
        engine.setdebugsink(&log);
        engine.setstdoutsink(&out);
        engine.settimelimit(20000);
        engine.setscript(refstring(dir.path.c_str()), 0);
        message = dir.sub("message.eml");
        writefile(message, "Subject: Hello\r\n\r\nbody\r\n");
    }

    // Runs the script text; answers what it printed.
    std::string run(const std::string& text)
    {
        std::string path = dir.sub("script" + std::to_string(++counter) + ".wds");
        writefile(path, text);
        out.bytes.clear();
        log.bytes.clear();
        engine.loadmessage(refstring(message.c_str()), "alice", "example.net", 1, 0);
        engine.runscript(refstring(message.c_str()), refstring(path.c_str()));
        return out.bytes;
    }

    scratchdir dir{"wdscriptnet"};
    std::string message;
    int counter = 0;
    scriptengine engine{nullptr, nullptr};
    capture log, out;
};

TEST_F(scriptconnections, tcpandudpechoes)
{
    peer echo({"echo"});
    peer udp({"udpecho"});
    ASSERT_FALSE(echo.port.empty());
    EXPECT_EQ(run("set $p = \"" + echo.port + "\"\n"
                  "tcpconnect(\"127.0.0.1\", $p)\n"
                  "isconnected($c)\n"
                  "set $v = \"one, (two)\"\n"
                  "write(\"$v\\n\")\n"
                  "read($r)\n"
                  "print([$_ERRNO][$r][$c])\n"
                  "disconnect()\n"
                  "isconnected($c)\n"
                  "print([$c])\n"),
              "[0][one, (two)\n][1][0]");
    EXPECT_EQ(engine.exitstatus, 0);

    EXPECT_EQ(run("udpconnect(\"127.0.0.1\", \"" + udp.port + "\")\nwrite(\"dgram\\n\")\nread($r)\nprint([$_ERRNO][$r])\n"),
              "[0][dgram\n]");

    // An empty write on a connection of the script is a failed write of 0 bytes.
    EXPECT_EQ(run("tcpconnect(\"127.0.0.1\", \"" + echo.port + "\")\nwrite(\"\")\nisconnected($c)\nprint([$_ERRNO][$c])\n"),
              "[0][0]");
}

TEST_F(scriptconnections, failuresandtimeouts)
{
    // A refused connect: Windows Sockets' number, exit status 1, the script goes on.
    EXPECT_EQ(run("tcpconnect(\"127.0.0.1\", \"" + freeport() + "\")\nisconnected($c)\nprint([$_ERRNO][$c])\n"),
              "[10061][0]");
    EXPECT_EQ(engine.exitstatus, 1);

    peer echo({"echo"});
    // Nothing arrives within the connection's time-out: -1, empty, closed.
    auto start = testsupport::clock_type::now();
    EXPECT_EQ(run("tcpconnect(\"127.0.0.1\", \"" + echo.port + "\")\ntimeout(1)\nset $r = \"x\"\nread($r)\n"
                  "isconnected($c)\nprint([$_ERRNO][$r][$c])\n"),
              "[-1][][0]");
    EXPECT_LT(testsupport::secondssince(start), 10);

    // An endless read is cut by the run's time limit (the connection's own is 300 s).
    engine.settimelimit(1000);
    start = testsupport::clock_type::now();
    run("tcpconnect(\"127.0.0.1\", \"" + echo.port + "\")\nread($r)\nprint(after)\n");
    EXPECT_LT(testsupport::secondssince(start), 10);
    EXPECT_EQ(out.bytes, "");
    EXPECT_NE(log.bytes.find("time limit exceeded"), std::string::npos) << log.bytes;

    // So is an accept that no peer answers.
    start = testsupport::clock_type::now();
    run("tcpserver(\"" + freeport() + "\")\naccept(x)\n");
    EXPECT_LT(testsupport::secondssince(start), 10);
    EXPECT_EQ(engine.exitstatus, 1);
}

// The peer connects whenever the script's listener is there (a refused
// attempt is tried again), so neither side's start-up time matters: the
// only bound is a generous run limit. The port is one no connect() of a
// busy machine takes between its choice and the script's bind.
TEST_F(scriptconnections, serveracceptsapeer)
{
    engine.settimelimit(300000);
    testsupport::reservedport reserved;
    std::string port = std::to_string(reserved.port);
    std::string answer;
    std::atomic<bool> ended{false};
    std::thread client([&port, &answer, &ended] {
        sockaddr_in a = testsupport::ipv4address("127.0.0.1", std::stoi(port));
        auto end = std::chrono::steady_clock::now() + std::chrono::minutes(5);
        int fd = -1;
        while (!ended && std::chrono::steady_clock::now() < end) {
            fd = ::socket(AF_INET, SOCK_STREAM, 0);
            if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0)
                break;
            ::close(fd);
            fd = -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (fd == -1)
            return;
        static const char ping[] = "ping\n";
        if (::send(fd, ping, sizeof ping - 1, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof ping - 1)) {
            char c;
            while (::recv(fd, &c, 1, 0) == 1 && c != '\n')
                answer += c;
        }
        ::close(fd);
    });
    EXPECT_EQ(run("tcpserver(\"" + port + "\")\naccept(x)\nprint([$_ERRNO])\nread($r)\nwrite(\"got $r\")\n"), "[0]");
    ended = true;
    client.join();
    EXPECT_EQ(answer, "got ping");
    EXPECT_EQ(engine.exitstatus, 0);
}

// A page's own connection is set aside by a connection action for the rest of
// the run (output goes to the trace stream) and given back afterwards.
TEST_F(scriptconnections, pageconnectionsetasideandrestored)
{
    capture page;
    engine.setconnectionsink(&page);
    EXPECT_EQ(run("write(a)\ntcpserver(\"" + freeport() + "\")\nwrite(b)\ntimeout(5)\n"), "b");
    EXPECT_EQ(page.bytes, "a");
    run("write(c)\n");
    EXPECT_EQ(page.bytes, "ac");
    engine.setconnectionsink(nullptr);
}

TEST_F(scriptconnections, authorizationofapage)
{
    fakeconfig config;
    scriptengine page(nullptr, &config);
    capture sink, trace, debug;
    page.setconnectionsink(&sink);
    page.setstdoutsink(&trace);
    page.setdebugsink(&debug);
    page.settimelimit(5000);
    std::string script = dir.sub("page.wds");
    writefile(script, "auth()\nprint(after)\n");
    struct row {
        const char* user;
        const char* password;
        const char* realm;
        const char* reply;
        bool goeson;
    } rows[] = {
        {"alice", "secret", "h", "HTTP/1.1 200 OK\r\n", true},
        {"alice", "wrong", "host.example",
         "HTTP/1.0 401 AUTHORIZATION NEEDED\r\nConnection: close\r\nWWW-Authenticate: Basic realm=\"host.example\"\r\n"
         "Content-Type: text/html\n\n401 AUTHORIZATION NEEDED\n",
         false},
        // No user: always refused; a quote in the host does not end the realm early.
        {"", "", "a\"b",
         "HTTP/1.0 401 AUTHORIZATION NEEDED\r\nConnection: close\r\nWWW-Authenticate: Basic realm=\"ab\"\r\n"
         "Content-Type: text/html\n\n401 AUTHORIZATION NEEDED\n",
         false},
    };
    for (const row& r : rows) {
        sink.bytes.clear();
        trace.bytes.clear();
        page.readrequest(r.user, r.password, r.realm);
        page.noload = 1;
        page.runscript("", refstring(script.c_str()));
        EXPECT_EQ(sink.bytes, r.reply) << r.user << "/" << r.password;
        EXPECT_EQ(trace.bytes, r.goeson ? "after" : "") << r.user << "/" << r.password;
        EXPECT_EQ(page.status, r.goeson ? 200u : 401u);
    }
}

class scriptwebclient : public scriptconnections {
protected:
    static void SetUpTestSuite()
    {
        certs = new scratchdir("wdscriptweb");
        // A throw-away CA and a certificate for "localhost" signed by it.
        std::string d = certs->path;
        ASSERT_TRUE(testsupport::runquietly("openssl", "req -x509 -newkey rsa:2048 -nodes -keyout " + d +
                                                           "/ca.key -out " + d + "/ca.pem -days 2 -subj /CN=TestCA"));
        ASSERT_TRUE(testsupport::runquietly("openssl", "req -newkey rsa:2048 -nodes -keyout " + d + "/srv.key -out " +
                                                           d + "/srv.csr -subj /CN=localhost"));
        writefile(d + "/ext.cnf", "subjectAltName=DNS:localhost\n");
        ASSERT_TRUE(testsupport::runquietly("openssl", "x509 -req -in " + d + "/srv.csr -CA " + d + "/ca.pem -CAkey " +
                                                           d + "/ca.key -CAcreateserial -out " + d +
                                                           "/srv.pem -days 2 -extfile " + d + "/ext.cnf"));
        // Only the CAFILE setting may make the test's CA trusted.
        setenv("SSL_CERT_FILE", (d + "/none.pem").c_str(), 1);
        plain = new peer({"http"});
        secure = new peer({"https", "--cert", d + "/srv.pem", "--key", d + "/srv.key"});
        proxy = new peer({"proxy"});
    }
    static void TearDownTestSuite()
    {
        delete plain;
        delete secure;
        delete proxy;
        delete certs;
    }
    std::string url(const std::string& path) { return "http://127.0.0.1:" + plain->port + path; }

    static scratchdir* certs;
    static peer* plain;
    static peer* secure;
    static peer* proxy;
};

scratchdir* scriptwebclient::certs;
peer* scriptwebclient::plain;
peer* scriptwebclient::secure;
peer* scriptwebclient::proxy;

TEST_F(scriptwebclient, getwithheadersandpostwithform)
{
    // A value's line break does not start a header line of its own.
    std::string got = run("set $v = \"a\\r\\nEvil: 1\"\naddheader(\"X-Test: $v\")\ngeturl($r, \"" + url("/echo") +
                          "\")\nprint($r)\n");
    EXPECT_NE(got.find("GET /echo HTTP/1.0\n"), std::string::npos) << got;
    EXPECT_NE(got.find("User-Agent: Harrowin-LIB\n"), std::string::npos) << got;
    EXPECT_NE(got.find("X-Test: a  Evil: 1\n"), std::string::npos) << got;
    EXPECT_EQ(got.find("\nEvil:"), std::string::npos) << got;

    // The settings persist between runs of the context until cleared.
    got = run("addform(\"na me\", \"a b&c\")\naddform(q, \"1/2\")\nposturl($r, \"" + url("/form") +
              "\")\nprint($r)\n");
    EXPECT_NE(got.find("POST /form HTTP/1.0\n"), std::string::npos) << got;
    EXPECT_NE(got.find("X-Test: a  Evil: 1\n"), std::string::npos) << got;
    EXPECT_NE(got.find("BODY:na+me=a+b%26c&q=1%2F2"), std::string::npos) << got;

    got = run("clearheaders(x)\nclearform(x)\nposturl($r, \"" + url("/form") + "\")\nprint($r)\n");
    EXPECT_NE(got.find("Content-Length: 0\n"), std::string::npos) << got;
    EXPECT_EQ(got.find("X-Test"), std::string::npos) << got;
    EXPECT_EQ(got.find("User-Agent"), std::string::npos) << got;
}

TEST_F(scriptwebclient, authorizationlogandfailures)
{
    std::string got = run("httpauth(user, pass)\ngeturl($r, \"" + url("/auth") + "\")\nhttplog($l)\nprint($r|$l)\n");
    EXPECT_EQ(got.substr(0, 8), "welcome|") << got;
    // The log holds both requests and both answers, the credentials masked.
    EXPECT_NE(got.find("HTTP/1.0 401"), std::string::npos) << got;
    EXPECT_NE(got.find("HTTP/1.0 200"), std::string::npos) << got;
    EXPECT_NE(got.find("Authorization: Basic ********\r\n"), std::string::npos) << got;
    EXPECT_EQ(got.find("dXNlcjpwYXNz"), std::string::npos) << got;

    struct row {
        std::string target;
        std::string expected;
    } rows[] = {
        {"ftp://127.0.0.1/x", "500 ftp UNSUPPORTED PROTOCOL"},
        {"http://127.0.0.1:" + freeport() + "/x", "500 127.0.0.1:"},
        // The certificate names localhost and is not trusted without CAFILE.
        {"https://localhost:" + secure->port + "/len", "500 localhost:" + secure->port + " ENABLE SSL FAILED"},
    };
    for (const row& r : rows) {
        got = run("geturl($r, \"" + r.target + "\")\nprint($r)\n");
        EXPECT_EQ(got.substr(0, r.expected.size()), r.expected) << r.target;
    }

    // Through a proxy: the absolute URL goes to the proxy.
    EXPECT_EQ(run("httpproxy(\"127.0.0.1\", \"" + proxy->port + "\")\ngeturl($r, \"http://example.invalid/p\")\nprint($r)\n"),
              "PROXIED GET http://example.invalid:80/p HTTP/1.0\n");
}

TEST_F(scriptwebclient, httpsverifiesagainstcafile)
{
    configbase config;
    config.set(&configsettings::CAFILE, refstring((certs->path + "/ca.pem").c_str()));
    scriptengine e(nullptr, &config);
    capture trace, debug;
    e.setstdoutsink(&trace);
    e.setdebugsink(&debug);
    e.settimelimit(20000);
    std::string script = dir.sub("https.wds");
    writefile(script, "geturl($r, \"https://localhost:" + secure->port + "/len\")\nprint([$r])\n"
                      "geturl($r, \"https://127.0.0.1:" + secure->port + "/len\")\nprint([$r])\n");
    e.runscript("", refstring(script.c_str()));
    // The second name is not the certificate's.
    EXPECT_EQ(trace.bytes, "[hello\nworld\n][500 127.0.0.1:" + secure->port + " ENABLE SSL FAILED]");
}

} // namespace
