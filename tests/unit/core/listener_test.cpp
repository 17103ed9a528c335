// Listener base with a small echo session: admission within MAXSERVERS and
// the per-address share, PASSTHRU, reaping, byte counters into the scoreboard, shutdown with
// sessions blocked in a read.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "core/configfile.h"
#include "core/listener.h"
#include "core/scoreboard.h"
#include "core/session.h"
#include "testsupport/eventually.h"

namespace {

// Added to the real time by testclock, so a test can jump over minutes without sleeping. Atomic
// because listener threads may read the clock while the test changes it.
std::atomic<uint32_t> clockoffset{0};
uint32_t testclock()
{
    return static_cast<uint32_t>(time(nullptr)) + clockoffset.load();
}

class echosession : public session {
public:
    echosession(configfile* c, uint32_t f, char t, int once) : session(nullptr, c, f, t), oneline(once)
    {
        nolookup = 1;
    }
    int oninput() override
    {
        // The base class reads one line into linebuffer and returns its length, line end included,
        // so writing n bytes sends back exactly what came in.
        int n = session::oninput();
        if (n > 0) {
            // One count per echoed line; the scoreboard test relies on this for its request total.
            if (owner)
                owner->countrequest();
            write(linebuffer, n);
        }
        // With `oneline` the loop ends after each line and the connection stays open.
        return oneline && n > 0 ? 0 : n;
    }
    int oneline;
};

// Ends a listener's accept loop; a subclass's destructor calls it first.
void stoploop(listener& l)
{
    if (l.joinable()) {
        l.loopflag = 0;
        l.join();
    }
}

class echolistener : public listener {
public:
    // Port "0" lets the kernel choose, and the tests read the result from l.port. The protocol
    // number selects the scoreboard row, 8 in most tests here.
    echolistener(const char* address, configfile* c, int protocolnumber, int once = 0)
        : listener(address, "0", 0, nullptr, c, protocolnumber), oneline(once)
    {
    }
    // The loop calls our overrides: it must end before this part is gone.
    ~echolistener() override { stoploop(*this); }
    // The new session is handed over to the listener; the tests watch livesessions() to see that
    // it is destroyed again.
    session* newconnection() override { return new echosession(config, flags, terminator, oneline); }
    int oneline;
};

// A loopback client; `from` picks the source address.
int connectto(const char* address, int port, const char* from = nullptr)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (from) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        inet_pton(AF_INET, from, &local.sin_addr);
        bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
    }
    // A receive waits at most 5 s, so a server that never answers makes the test fail instead of
    // hang.
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address, &a.sin_addr);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Sends a line and answers what comes back ("" when the server closed).
std::string echo(int fd, const std::string& line)
{
    send(fd, line.data(), line.size(), MSG_NOSIGNAL);
    std::string got;
    char buf[256];
    // TCP may deliver the line in pieces, so this reads until as many bytes are back as were sent.
    // A close, an error or the receive timeout ends it early with whatever had arrived.
    while (got.size() < line.size()) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        got.append(buf, static_cast<size_t>(n));
    }
    return got;
}

// Each client sees the server's end of its connection; then it closes.
void expectclosedbyserver(std::initializer_list<int> clients)
{
    for (int fd : clients) {
        char c;
        // 0 means an orderly close by the server; a timeout or a reset would return -1 and fail
        // the check.
        EXPECT_EQ(recv(fd, &c, 1, 0), 0);
        ::close(fd);
    }
}

using testsupport::eventually;

class Listener : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/wdlistenerXXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        std::ofstream f(dir + "/wdmail.txt");
        // Gives the tests a limit of 2 servers and one exempt address, 127.0.0.2.
        f << "QUICK\nROTATELOGS x\nMAXSERVERS 2\nSYMBOL /=PASSTHRU 127.0.0.2\n";
        f.close();
        config = new configfile((dir + "/wdmail.txt").c_str());
        config->load(0, 1);
        scoreboard::allocate();
        scoreboard::reset();
        scoreboard::setdirectory(dir.c_str());
        // The clock and the shutdown request are static and outlive a single listener, so they are
        // set here before any test creates one and put back in TearDown.
        session::setclock(testclock);
        clockoffset = 0;
        listener::resetshutdown();
    }
    void TearDown() override
    {
        listener::resetshutdown();
        session::setclock(nullptr);
        scoreboard::setdirectory("");
        scoreboard::reset();
        // The listeners are locals of the test bodies and are gone by now, so no thread still uses
        // the configuration.
        delete config;
        { std::error_code ec; std::filesystem::remove_all(dir, ec); }
    }
    std::string dir;
    configfile* config = nullptr;
};

TEST_F(Listener, AdmitsUpToMaxServersThenRefuses)
{
    // Taken as a baseline, so the test checks that its own sessions go away without assuming that
    // the count starts at 0.
    int before = session::livesessions();
    {
        echolistener l("127.0.0.1", config, 8);
        ASSERT_TRUE(l.listening());
        ASSERT_EQ(l.start(config->MAXSERVERS), 1);
        int a = connectto("127.0.0.1", l.port);
        int b = connectto("127.0.0.1", l.port);
        ASSERT_GE(a, 0);
        ASSERT_GE(b, 0);
        // The kernel completes a connect before the listener accepts it. Only an answered line
        // proves that the session was admitted, so both echoes come before the count is checked.
        EXPECT_EQ(echo(a, "one\r\n"), "one\r\n");
        EXPECT_EQ(echo(b, "two\r\n"), "two\r\n");
        EXPECT_EQ(l.connections.load(), 2);

        // The connect itself succeeds here too; the refusal shows as a close without any answer.
        int c = connectto("127.0.0.1", l.port);
        EXPECT_EQ(echo(c, "three\r\n"), "");
        ::close(c);

        // Closed connections are reaped and make room again.
        ::close(a);
        ::close(b);
        EXPECT_TRUE(eventually([&] { return l.connections.load() == 0; }));
        EXPECT_TRUE(eventually([&] { return session::livesessions() == before; }));
        int d = connectto("127.0.0.1", l.port);
        EXPECT_EQ(echo(d, "four\r\n"), "four\r\n");
        ::close(d);
        EXPECT_TRUE(eventually([&] { return l.connections.load() == 0; }));
    }
    // Checked outside the inner scope, after the listener's destructor has run.
    EXPECT_EQ(session::livesessions(), before);
}

TEST_F(Listener, InputAfterTheSessionLoopEndedIsServedOffTheAcceptThread)
{
    // The last argument makes oninput return 0 after each line, so the session's loop ends while
    // the connection stays open.
    echolistener l("127.0.0.1", config, 8, 1);
    ASSERT_EQ(l.start(2), 1);
    int a = connectto("127.0.0.1", l.port);
    EXPECT_EQ(echo(a, "first\r\n"), "first\r\n");
    // Without this wait the second line could still reach the old loop, and the test would not
    // exercise the later path.
    EXPECT_TRUE(eventually([&] { return session::activethreads() == 0; }));
    EXPECT_EQ(echo(a, "second\r\n"), "second\r\n");
    EXPECT_EQ(echo(a, "third\r\n"), "third\r\n");
    EXPECT_EQ(l.connections.load(), 1);
    ::close(a);
    EXPECT_TRUE(eventually([&] { return l.connections.load() == 0; }));
}

// Stands for a web session waiting on a CGI program: the gateway flag is set
// and the thread sits in a read until the listener stops it.
std::atomic<int> cancelled{0};
class gatewaysession : public session {
public:
    gatewaysession(configfile* c, uint32_t f, char t) : session(nullptr, c, f, t) { nolookup = 1; }
    int oninput() override
    {
        // The first line stands for the request. The second read finds no data and blocks, which
        // keeps gatewayrunning set for as long as the test needs.
        int n = session::oninput();
        if (n <= 0)
            return n;
        gatewayrunning = 1;
        n = session::oninput();
        gatewayrunning = 0;
        return n;
    }
    void cancel() override { cancelled++; }
};

TEST_F(Listener, CgiTimeLimitCancelsTheGatewayAndEndsTheConnection)
{
    struct gatewaylistener : listener {
        explicit gatewaylistener(configfile* c) : listener("127.0.0.1", "0", 0, nullptr, c, 4) {}
        ~gatewaylistener() override { stoploop(*this); }
        session* newconnection() override { return new gatewaysession(config, flags, terminator); }
    } l(config);
    // The jump of 92 s further down is chosen to pass this limit, so the test stops here if the
    // default changes.
    ASSERT_EQ(config->SCRIPTTIMEOUT, 90);
    ASSERT_EQ(l.start(2), 1);
    cancelled = 0;
    int a = connectto("127.0.0.1", l.port);
    send(a, "run\r\n", 5, MSG_NOSIGNAL);
    // Makes sure the session is running before the clock is moved.
    EXPECT_TRUE(eventually([&] { return session::activethreads() == 1; }));
    // Leaves the listener time to look at the session with the clock not yet advanced: a gateway
    // within its limit must not be cancelled.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(cancelled.load(), 0);

    clockoffset = 92;
    // At least once: the reap of the shut-down connection cancels again
    // when the session's thread has not returned yet.
    EXPECT_TRUE(eventually([&] { return cancelled.load() >= 1; }));
    char c;
    EXPECT_EQ(recv(a, &c, 1, 0), 0);
    EXPECT_TRUE(eventually([&] { return l.connections.load() == 0; }));
    ::close(a);
}

TEST_F(Listener, PassthruAddressIsExemptFromTheLimit)
{
    echolistener l("127.0.0.2", config, 8);
    ASSERT_TRUE(l.listening());
    // A limit of 1 would refuse the second client, yet three connections are held open together.
    // They still count in l.connections.
    ASSERT_EQ(l.start(1), 1);
    std::vector<int> clients;
    for (int i = 0; i < 3; i++) {
        int fd = connectto("127.0.0.2", l.port, "127.0.0.2");
        ASSERT_GE(fd, 0);
        EXPECT_EQ(echo(fd, "hi\r\n"), "hi\r\n") << i;
        clients.push_back(fd);
    }
    EXPECT_EQ(l.connections.load(), 3);
    for (int fd : clients)
        ::close(fd);
    EXPECT_TRUE(eventually([&] { return l.connections.load() == 0; }));
}

TEST(PeerLimit, ShareOfMaxServersWithAFloor)
{
    // The share is a percentage with a floor of 8, and the result never exceeds the maximum. So 25
    // % of 64 is 16; 25 % of 10 would be 2 and is raised to 8; with a maximum of 2 the floor
    // itself is cut to 2. A share of -1 or above 100 gives the full maximum, while 0 gives the
    // floor.
    struct row {
        int maximum, share, expected;
    } rows[] = {
        {64, 25, 16}, {256, 25, 64}, {10, 25, 8}, {40, 10, 8}, {2, 25, 2},
        {64, 100, 64}, {64, 150, 64}, {64, -1, 64}, {64, 0, 8},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::to_string(r.maximum) + " " + std::to_string(r.share));
        EXPECT_EQ(listener::peerlimit(r.maximum, r.share), r.expected);
    }
}

TEST_F(Listener, OneAddressHoldsOnlyItsShare)
{
    {
        std::ofstream f(dir + "/shared.txt");
        f << "QUICK\nROTATELOGS x\nMAXSERVERS 40\nPEERSHARE 25\n";
    }
    // Declared before the listener so that it is destroyed after it; the listener keeps using this
    // configuration until its loop has ended.
    configfile shared((dir + "/shared.txt").c_str());
    shared.load(0, 1);
    echolistener l("127.0.0.1", &shared, 8);
    ASSERT_EQ(l.start(shared.MAXSERVERS), 1);
    std::vector<int> held;
    // 25 % of 40 is 10, so ten connections from one address fill its share while 30 places remain
    // free.
    for (int i = 0; i < 10; i++) {
        int fd = connectto("127.0.0.1", l.port, "127.0.0.3");
        ASSERT_GE(fd, 0);
        EXPECT_EQ(echo(fd, "in\r\n"), "in\r\n") << i;
        held.push_back(fd);
    }
    int over = connectto("127.0.0.1", l.port, "127.0.0.3");
    EXPECT_EQ(echo(over, "over\r\n"), "");
    ::close(over);
    // Another address is still served while the first holds its share.
    int other = connectto("127.0.0.1", l.port, "127.0.0.1");
    EXPECT_EQ(echo(other, "other\r\n"), "other\r\n");
    ::close(other);
    // A place given back is the address's again.
    ::close(held.back());
    held.pop_back();
    // Closing is noticed asynchronously. Eleven connections were open and two were closed, so 9
    // means that the address is below its share again.
    EXPECT_TRUE(eventually([&] { return l.connections.load() == 9; }));
    int again = connectto("127.0.0.1", l.port, "127.0.0.3");
    EXPECT_EQ(echo(again, "again\r\n"), "again\r\n");
    ::close(again);
    for (int fd : held)
        ::close(fd);
    EXPECT_TRUE(eventually([&] { return l.connections.load() == 0; }));
}

TEST_F(Listener, ByteCountersAndRequestsReachTheScoreboard)
{
    echolistener l("127.0.0.1", config, 8);
    ASSERT_EQ(l.start(2), 1);
    int a = connectto("127.0.0.1", l.port);
    EXPECT_EQ(echo(a, "0123456789\r\n"), "0123456789\r\n");
    EXPECT_EQ(echo(a, "abc\r\n"), "abc\r\n");
    ::close(a);
    // The session has to be finished before the clock moves, so that all its bytes and its
    // requests are counted when the minute is recorded.
    EXPECT_TRUE(eventually([&] { return l.connections.load() == 0; }));

    // A minute passes: the counters land in slot 0. Five minutes: the files.
    clockoffset = 61;
    // A nonzero time stamp shows that slot 0 has been written, so the values below can be read
    // without further waiting.
    EXPECT_TRUE(eventually([&] { return scoreboard::timestamp(8, 0) != 0; }));
    // The two lines are 12 and 5 bytes with their line ends, 17 together, and an echo sends as
    // much as it reads.
    EXPECT_EQ(scoreboard::value(8, scoreboard::bytesread, 0), 17);
    EXPECT_EQ(scoreboard::value(8, scoreboard::bytessent, 0), 17);
    EXPECT_EQ(scoreboard::value(8, scoreboard::connections, 0), 1);
    EXPECT_EQ(scoreboard::value(8, scoreboard::requests, 0), 2);

    clockoffset = 301;
    EXPECT_TRUE(eventually([&] { return access((dir + "/scoreboard-8.tab").c_str(), R_OK) == 0; }));
    EXPECT_TRUE(eventually([&] { return access((dir + "/scoreboard.tab").c_str(), R_OK) == 0; }));
}

TEST_F(Listener, ShutdownEndsSessionsBlockedInARead)
{
    int before = session::livesessions();
    {
        echolistener l("127.0.0.1", config, 8);
        ASSERT_EQ(l.start(2), 1);
        int a = connectto("127.0.0.1", l.port);
        int b = connectto("127.0.0.1", l.port);
        // Half a line each: the sessions sit in readline.
        send(a, "partial", 7, MSG_NOSIGNAL);
        // Both session threads must be running before shutdown is requested, or the test would not
        // cover sessions blocked in a read.
        EXPECT_TRUE(eventually([&] { return session::activethreads() == 2; }));

        auto started = std::chrono::steady_clock::now();
        // A static request, not tied to this one listener; the fixture clears it before and after
        // each test.
        listener::requestshutdown();
        EXPECT_TRUE(l.joinwithin(5000));
        // Stricter than the 5 s given to joinwithin: the shutdown must actively wake the blocked
        // reads and not just run into the limit.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4));
        // Compared directly, without eventually: once joinwithin has returned true, the sessions
        // must already be gone.
        EXPECT_EQ(session::livesessions(), before);
        EXPECT_EQ(session::activethreads(), 0);
        EXPECT_EQ(l.connections.load(), 0);
        expectclosedbyserver({a, b});
        // Both files were written once more on the way out.
        EXPECT_EQ(access((dir + "/scoreboard-8.tab").c_str(), R_OK), 0);
        EXPECT_EQ(access((dir + "/scoreboard.tab").c_str(), R_OK), 0);
    }
    EXPECT_EQ(session::livesessions(), before);
}

TEST_F(Listener, PortInUseStillRunsAndLogsNoCrash)
{
    echolistener first("127.0.0.1", config, 8);
    ASSERT_TRUE(first.listening());
    std::string port = std::to_string(first.port);
    // Takes the port already held by the first listener, so its own bind fails. It never has a
    // connection to accept, and newconnection can return null.
    struct fixedport : listener {
        fixedport(const char* p, configfile* c) : listener("127.0.0.1", p, 0, nullptr, c, 8) {}
        ~fixedport() override { stoploop(*this); }
        session* newconnection() override { return nullptr; }
    } second(port.c_str(), config);
    EXPECT_FALSE(second.listening());
    // start still succeeds without a listening socket, and the loop thread runs.
    ASSERT_EQ(second.start(1), 1);
    // Gives the loop time for some rounds without a socket; the flag must still be 1 afterwards,
    // so the loop was not told to end.
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    EXPECT_EQ(second.loopflag.load(), 1);
}

} // namespace
