// The HTTP client against loopback Python servers (tests/unit/core/fixtures/http/server.py):
// a plain server, the same over TLS with a throw-away CA, and a CONNECT proxy.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/httpclient.h"
#include "testsupport/processes.h"

namespace {

// The environment variable wins over the macro of the same name, so an already built test can be
// pointed at another source tree.
std::string fixturescript()
{
    const char* src = std::getenv("WD_SOURCE_DIR");
    std::string root = src ? src : WD_SOURCE_DIR;
    return root + "/tests/unit/core/fixtures/http/server.py";
}

// One fixture server process; it ends when its standard input closes.
struct fixtureserver {
    // Stays -1 while no child is running, which lets stop() be called on a server that never
    // started, or twice.
    pid_t pid = -1;
    // The write end of the child's standard input. Holding it open keeps the server alive; closing
    // it is the request to end.
    int input = -1;
    std::string port;

    // Starts the script and waits for its first output line, which holds the port number. If
    // python cannot be run, the child exits and the pipe closes, fgets returns null, the zeroed
    // line parses as 0 and the result is false.
    bool start(const std::vector<std::string>& args)
    {
        int in[2], out[2];
        // Close-on-exec matters because several servers run at once: a later child that kept a
        // copy of this pipe's write end would stop the earlier server from seeing the end of its
        // input. dup2 clears the flag on descriptors 0 and 1, so those two survive the exec.
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
            return false;
        pid = fork();
        if (pid == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            ::close(in[1]);
            ::close(out[0]);
            // Needs a name of its own, since argv keeps only the pointer and the string has to
            // live until execv.
            std::string script = fixturescript();
            std::vector<const char*> argv{"/usr/bin/python3", script.c_str()};
            for (const auto& a : args)
                argv.push_back(a.c_str());
            argv.push_back(nullptr);
            execv(argv[0], const_cast<char* const*>(argv.data()));
            // _exit skips the exit handlers and stream flushing that the child inherited from the
            // test process.
            _exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        input = in[1];
        FILE* f = fdopen(out[0], "r");
        char line[64] = {0};
        // Blocks until the server has written its line, so no sleep is needed before the first
        // request. The parent has closed its copy of the write end by now; otherwise a dead child
        // would leave this read waiting for ever.
        bool ok = f && std::fgets(line, sizeof line, f) != nullptr;
        if (f)
            std::fclose(f);
        port = std::to_string(std::atoi(line));
        return ok && port != "0";
    }

    void stop()
    {
        if (input >= 0)
            ::close(input);
        input = -1;
        if (pid > 0) {
            // Allows 50 waits of 100 ms, about 5 s, for a voluntary exit. After that the process
            // is killed, and the blocking waitpid collects it so that no zombie remains.
            for (int i = 0; i < 50; i++) {
                if (waitpid(pid, nullptr, WNOHANG) == pid) {
                    pid = -1;
                    return;
                }
                usleep(100000);
            }
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            pid = -1;
        }
    }
};

// Answers each of `count` connections on loopback with one fixed response
// and closes it: for responses the Python fixture cannot make. Gives up
// after 20 s without a connection.
struct cannedserver {
    int listenfd = -1;
    std::string port;
    std::thread worker;

    // Binds to port 0, so the kernel picks a free port and getsockname reads it back. The socket
    // listens before the thread starts, so a client may connect as soon as the constructor
    // returns. On failure the port stays empty and no thread exists.
    cannedserver(const std::string& response, int count = 1)
    {
        listenfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(listenfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listenfd, 4) != 0 ||
            getsockname(listenfd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return;
        port = std::to_string(ntohs(a.sin_port));
        // The response is captured by value because the caller's string may be a temporary that is
        // gone before the first connection. The object itself is captured by pointer and so must
        // stay where it is.
        worker = std::thread([this, response, count] {
            for (int i = 0; i < count; i++) {
                pollfd p{listenfd, POLLIN, 0};
                if (::poll(&p, 1, 20000) != 1)
                    return;
                int fd = ::accept4(listenfd, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0)
                    return;
                std::string request;
                char piece[1024];
                ssize_t n;
                // The request head is read up to its blank line before answering: closing a socket
                // with unread input can reset the connection and lose the response on its way to
                // the client.
                while (request.find("\r\n\r\n") == std::string::npos && (n = ::recv(fd, piece, sizeof piece, 0)) > 0)
                    request.append(piece, static_cast<size_t>(n));
                (void)!::send(fd, response.data(), response.size(), MSG_NOSIGNAL);
                ::close(fd);
            }
        });
    }
    ~cannedserver()
    {
        // The worker uses listenfd, so it is joined before the descriptor is closed. The poll
        // timeout keeps this join from waiting for ever when no client comes.
        if (worker.joinable())
            worker.join();
        ::close(listenfd);
    }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + port + path; }
};

std::string tempdir;
// Shared by the whole suite: started once in SetUpTestSuite, then used by the tests through their
// ports.
fixtureserver plain, secure, proxy;

// Binary mode keeps line ends exactly as the client wrote them. A file that cannot be opened gives
// an empty string.
std::string readfile(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

class HttpClient : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Must be a writable array, because mkdtemp replaces the X characters in place.
        char pattern[] = "/tmp/wdhttpclientXXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        tempdir = pattern;
        // A throw-away CA and a certificate for "localhost" signed by it.
        std::string d = tempdir;
        // -nodes leaves the key without a passphrase, so openssl has nothing to prompt for during
        // the test run.
        ASSERT_TRUE(testsupport::runquietly("openssl", "req -x509 -newkey rsa:2048 -nodes -keyout " + d +
                                                           "/ca.key -out " + d + "/ca.pem -days 2 -subj /CN=TestCA"));
        ASSERT_TRUE(testsupport::runquietly("openssl", "req -newkey rsa:2048 -nodes -keyout " + d + "/srv.key -out " +
                                                           d + "/srv.csr -subj /CN=localhost"));
        // The name goes into a subjectAltName extension, which is passed in while signing.
        std::ofstream(d + "/ext.cnf") << "subjectAltName=DNS:localhost\n";
        ASSERT_TRUE(testsupport::runquietly("openssl", "x509 -req -in " + d + "/srv.csr -CA " + d + "/ca.pem -CAkey " +
                                                           d + "/ca.key -CAcreateserial -out " + d +
                                                           "/srv.pem -days 2 -extfile " + d + "/ext.cnf"));
        // The client's trust store is the system's; OpenSSL lets the
        // environment name it, which the test uses to trust its own CA.
        setenv("SSL_CERT_FILE", (d + "/ca.pem").c_str(), 1);
        ASSERT_TRUE(plain.start({"http"}));
        ASSERT_TRUE(secure.start({"https", "--cert", d + "/srv.pem", "--key", d + "/srv.key"}));
        ASSERT_TRUE(proxy.start({"proxy"}));
    }

    static void TearDownTestSuite()
    {
        plain.stop();
        secure.stop();
        proxy.stop();
        std::error_code ec;
        std::filesystem::remove_all(tempdir, ec);
    }

    // Passing "localhost" as host reaches the same server under another name, which the client has
    // to treat as a different host. The authorization and cookie tests rely on this.
    std::string url(const std::string& path, const std::string& host = "127.0.0.1")
    {
        return "http://" + host + ":" + plain.port + path;
    }
    std::string out() { return tempdir + "/body"; }
};

// fetchtofile answers 1 for a 2xx status, 0 for another status and -1 when no complete response
// was obtained. Its last argument is 0 for GET and 1 to post the form fields.
TEST_F(HttpClient, BodiesWithAndWithoutLength)
{
    httpclient c;
    EXPECT_EQ(c.fetchtofile(url("/len").c_str(), out().c_str(), 0), 1);
    EXPECT_EQ(readfile(out()), "hello\r\nworld\r\n");
    EXPECT_EQ(c.status, 200);

    EXPECT_EQ(c.fetchtofile(url("/nolen").c_str(), out().c_str(), 0), 1);
    // 20003 bytes with a distinct tail, so a body cut short or missing its last piece is noticed.
    EXPECT_EQ(readfile(out()), std::string(20000, 'x') + "end");

    EXPECT_EQ(c.fetchtofile(url("/empty").c_str(), out().c_str(), 0), 1);
    EXPECT_EQ(readfile(out()), "");

    refstring text;
    EXPECT_EQ(c.fetch(text, url("/len").c_str(), 0), 1);
    // fetch returns the text with bare newlines, while the file above kept the CR LF pairs of the
    // same body.
    EXPECT_STREQ(text.c_str(), "hello\nworld\n");

    // A status outside 2xx: 0, the body kept, the error text untouched.
    EXPECT_EQ(c.fetchtofile(url("/missing").c_str(), out().c_str(), 0), 0);
    EXPECT_EQ(readfile(out()), "not here");
    EXPECT_STREQ(c.errortext, "404 NOT FOUND");
}

TEST_F(HttpClient, FailuresAreFailures)
{
    httpclient c;
    EXPECT_EQ(c.fetchtofile("ftp://127.0.0.1/x", out().c_str(), 0), -1);
    EXPECT_STREQ(c.errortext, "500 ftp UNSUPPORTED PROTOCOL");
    EXPECT_EQ(c.fetchtofile("", out().c_str(), 0), -1);
    EXPECT_STREQ(c.errortext, "500 PARSE ERROR");
    EXPECT_EQ(c.fetchtofile("http://127.0.0.1:1/x\r\nX-Injected: 1", out().c_str(), 0), -1);

    // Shorter than its Content-Length.
    EXPECT_EQ(c.fetchtofile(url("/truncated").c_str(), out().c_str(), 0), -1);
    EXPECT_NE(std::string(c.errortext).find("INCOMPLETE"), std::string::npos) << c.errortext;

    // A server that stops sending.
    c.stallseconds = 2;
    EXPECT_EQ(c.fetchtofile(url("/stall").c_str(), out().c_str(), 0), -1);
    EXPECT_NE(std::string(c.errortext).find("TIMED OUT"), std::string::npos) << c.errortext;

    refstring text;
    EXPECT_EQ(c.fetch(text, "http://127.0.0.1:1/", 0), -1);
    // On failure fetch puts the error text where the body would have been, so callers must look at
    // the return value before using the text.
    EXPECT_STREQ(text.c_str(), "500 127.0.0.1:1 CONNECTION FAILED");
}

TEST_F(HttpClient, Redirects)
{
    httpclient c;
    EXPECT_EQ(c.fetchtofile(url("/chain/5").c_str(), out().c_str(), 0), 1);
    EXPECT_EQ(readfile(out()), "chain end");

    // The loop ends after the bound.
    EXPECT_EQ(c.fetchtofile(url("/loop").c_str(), out().c_str(), 0), 0);
    // When the bound is reached, the last redirect itself becomes the answer; hence the result 0
    // and status 302, not -1.
    EXPECT_EQ(c.status, 302);

    // Relative targets resolve against the server root.
    for (const char* to : {"/next", "next", "../next"}) {
        SCOPED_TRACE(to);
        std::string u = url(std::string("/a/b?to=") + to);
        EXPECT_EQ(c.fetchtofile(u.c_str(), out().c_str(), 0), 1);
        EXPECT_EQ(readfile(out()).rfind("GET /next HTTP/1.0\n", 0), 0u) << readfile(out());
    }

    // A redirected POST is repeated as a GET.
    c.addformfield("k", "v");
    EXPECT_EQ(c.fetchtofile(url("/a/b?to=/next").c_str(), out().c_str(), 1), 1);
    EXPECT_EQ(readfile(out()).rfind("GET /next", 0), 0u);
}

TEST_F(HttpClient, BasicAuthorizationOnlyAfterChallengeAndOnlyToItsOrigin)
{
    // Without credentials the challenge is the final answer: result 0 with status 401.
    httpclient none;
    EXPECT_EQ(none.fetchtofile(url("/auth").c_str(), out().c_str(), 0), 0);
    EXPECT_EQ(none.status, 401);

    // Rejected credentials must also end in a 401, not in endless retries.
    httpclient wrong;
    wrong.setauthorization("user", "bad");
    EXPECT_EQ(wrong.fetchtofile(url("/auth").c_str(), out().c_str(), 0), 0);
    EXPECT_EQ(wrong.status, 401);

    httpclient c;
    c.setauthorization("user", "pass");
    EXPECT_EQ(c.fetchtofile(url("/echo").c_str(), out().c_str(), 0), 1);
    EXPECT_EQ(readfile(out()).find("Authorization"), std::string::npos);
    // One call covers both steps: the 401 is answered with the credentials and the caller sees
    // only the final success.
    EXPECT_EQ(c.fetchtofile(url("/auth").c_str(), out().c_str(), 0), 1);
    EXPECT_EQ(readfile(out()), "welcome");
    // Once challenged, later requests to the same origin carry it.
    EXPECT_EQ(c.fetchtofile(url("/echo").c_str(), out().c_str(), 0), 1);
    EXPECT_NE(readfile(out()).find("Authorization: Basic dXNlcjpwYXNz"), std::string::npos);
    // A redirect to another host does not get it.
    std::string away = url("/authaway?to=") + url("/echo", "localhost");
    EXPECT_EQ(c.fetchtofile(away.c_str(), out().c_str(), 0), 1);
    EXPECT_EQ(readfile(out()).find("Authorization"), std::string::npos) << readfile(out());

    // Nor when that other host challenges: it was not the origin asked for.
    httpclient fresh;
    fresh.setauthorization("user", "pass");
    std::string challenged = url("/a/b?to=") + url("/auth", "localhost");
    EXPECT_EQ(fresh.fetchtofile(challenged.c_str(), out().c_str(), 0), 0);
    EXPECT_EQ(fresh.status, 401);
    EXPECT_EQ(readfile(out()), "denied");
}

TEST_F(HttpClient, HostileResponseHeads)
{
    // A Content-Length near the top of the range: the progress estimate must
    // not overflow, and the short body is a failure.
    {
        // The length fits in a signed 64-bit integer, whose maximum is 9223372036854775807, but
        // doubling it would already overflow. The three bytes that did arrive stay in the file
        // although the result is -1.
        cannedserver s("HTTP/1.0 200 OK\r\nContent-Length: 9000000000000000000\r\n\r\nabc");
        httpclient c;
        EXPECT_EQ(c.fetchtofile(s.url("/").c_str(), out().c_str(), 0), -1);
        EXPECT_NE(std::string(c.errortext).find("INCOMPLETE"), std::string::npos) << c.errortext;
        EXPECT_EQ(readfile(out()), "abc");
    }
    // A cookie value carrying a bare CR would put a header line of the
    // server's choosing into later requests: it is refused.
    {
        cannedserver s("HTTP/1.0 200 OK\r\nSet-Cookie: a=b\rX-Injected: 1\r\nSet-Cookie: good=1\r\n"
                       "Content-Length: 2\r\n\r\nok");
        httpclient c;
        EXPECT_EQ(c.fetchtofile(s.url("/").c_str(), out().c_str(), 0), 1);
        // Refusal is per cookie: the bad one is dropped, the good one from the same response is
        // kept, and the request still succeeds.
        ASSERT_EQ(c.cookies.count(), 1u);
        httpcookie first;
        cookielistiter it(c.cookies);
        ASSERT_TRUE(it.first(first));
        EXPECT_STREQ(first.namevalue.c_str(), "good=1");
    }
}

TEST_F(HttpClient, CookiesByDomainAndPath)
{
    httpclient c;
    EXPECT_EQ(c.fetchtofile(url("/setcookie").c_str(), out().c_str(), 0), 1);
    // The cookie for a foreign domain is refused.
    EXPECT_EQ(c.cookies.count(), 2u);

    EXPECT_EQ(c.fetchtofile(url("/echo").c_str(), out().c_str(), 0), 1);
    std::string echo = readfile(out());
    // Matching the whole line up to its newline also shows that the docs cookie is absent outside
    // its path.
    EXPECT_NE(echo.find("Cookie: plain=1\n"), std::string::npos) << echo;

    EXPECT_EQ(c.fetchtofile(url("/docs/x").c_str(), out().c_str(), 0), 1);
    echo = readfile(out());
    // Under /docs both cookies apply, and the one with the narrower path comes first.
    EXPECT_NE(echo.find("Cookie: docs=2; plain=1\n"), std::string::npos) << echo;

    // Another host name gets none of them.
    EXPECT_EQ(c.fetchtofile(url("/echo", "localhost").c_str(), out().c_str(), 0), 1);
    EXPECT_EQ(readfile(out()).find("Cookie"), std::string::npos);
}

TEST_F(HttpClient, PostAndHeaders)
{
    httpclient c;
    c.addformfield("name", "a b&c");
    c.addformfield("x", "1/2");
    // Drops the default headers, which is why User-Agent must be missing below. The form's
    // Content-Type is still sent.
    c.clearheaders();
    // The caller supplies the line end as part of the header.
    c.addheader("X-Test: yes\r\n");
    EXPECT_EQ(c.fetchtofile(url("/post").c_str(), out().c_str(), 1), 1);
    std::string echo = readfile(out());
    EXPECT_EQ(echo.rfind("POST /post HTTP/1.0\n", 0), 0u) << echo;
    EXPECT_NE(echo.find("X-Test: yes\n"), std::string::npos);
    EXPECT_EQ(echo.find("User-Agent"), std::string::npos);
    EXPECT_NE(echo.find("Content-Type: application/x-www-form-urlencoded\n"), std::string::npos);
    EXPECT_NE(echo.find("BODY:name=a+b%26c&x=1%2F2"), std::string::npos) << echo;
}

TEST(HttpClientEncoding, UrlEncodeForm)
{
    // A space becomes '+', while a literal '+' must be escaped as %2B to stay distinct from it.
    // '=' and the bytes of a UTF-8 character pass through unchanged.
    struct row {
        const char* in;
        const char* out;
    } rows[] = {
        {"a b&c", "a+b%26c"},
        {"", ""},
        {"\"#%&'+/<>", "%22%23%25%26%27%2B%2F%3C%3E"},
        {"x=y\xc3\xa9", "x=y\xc3\xa9"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.in);
        EXPECT_STREQ(httpclient::urlencodeform(r.in).c_str(), r.out);
    }
}

TEST_F(HttpClient, PlainHttpThroughProxyUsesAbsoluteUrl)
{
    httpclient c;
    c.setproxy("127.0.0.1", proxy.port.c_str());
    // The .invalid domain is reserved and does not resolve, so success means the name was left to
    // the proxy. The default port appears explicitly as :80 in the request line.
    EXPECT_EQ(c.fetchtofile("http://example.invalid/p?q=1", out().c_str(), 0), 1);
    EXPECT_EQ(readfile(out()), "PROXIED GET http://example.invalid:80/p?q=1 HTTP/1.0\n");
}

TEST_F(HttpClient, HttpsDirectAndThroughConnectProxy)
{
    // The suite's setup pointed OpenSSL at the test CA, so the chain verifies and the last case
    // below can fail on the host name alone.
    httpsclient c;
    std::string u = "https://localhost:" + secure.port + "/len";
    EXPECT_EQ(c.fetchtofile(u.c_str(), out().c_str(), 0), 1) << c.errortext;
    EXPECT_EQ(readfile(out()), "hello\r\nworld\r\n");

    httpsclient viaproxy;
    viaproxy.setproxy("127.0.0.1", proxy.port.c_str());
    EXPECT_EQ(viaproxy.fetchtofile(u.c_str(), out().c_str(), 0), 1) << viaproxy.errortext;
    EXPECT_EQ(readfile(out()), "hello\r\nworld\r\n");

    // The certificate names localhost, not 127.0.0.1: the name check fails.
    httpsclient byaddress;
    std::string bad = "https://127.0.0.1:" + secure.port + "/len";
    EXPECT_EQ(byaddress.fetchtofile(bad.c_str(), out().c_str(), 0), -1);
    EXPECT_NE(std::string(byaddress.errortext).find("ENABLE SSL FAILED"), std::string::npos);
}

TEST(HttpClientProxy, SettingsFromEnvironment)
{
    refstring host = "untouched", port = "untouched";
    // Both spellings are removed first, so the settings of the machine running the test cannot
    // affect the result.
    unsetenv("http_proxy");
    unsetenv("HTTP_PROXY");
    unsetenv("no_proxy");
    unsetenv("NO_PROXY");
    EXPECT_EQ(httpclient::getproxysettings(host, port), 0);
    EXPECT_STREQ(host.c_str(), "untouched");
    setenv("http_proxy", "http://proxy.example:3128/", 1);
    EXPECT_EQ(httpclient::getproxysettings(host, port, "http", "www.example.com"), 1);
    EXPECT_STREQ(host.c_str(), "proxy.example");
    EXPECT_STREQ(port.c_str(), "3128");
    setenv("no_proxy", "example.com", 1);
    host = "untouched";
    EXPECT_EQ(httpclient::getproxysettings(host, port, "http", "www.example.com"), 0);
    EXPECT_EQ(httpclient::getproxysettings(host, port, "http", "badexample.com"), 1);
    // The environment belongs to the whole process, so a leftover value could reach tests that run
    // later.
    unsetenv("http_proxy");
    unsetenv("no_proxy");
}

} // namespace
