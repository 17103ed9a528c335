// The server side of TLS driven without waiting, as an event loop drives it:
// the handshake and records over socket pairs, against our own blocking
// client on a thread of its own.
#include "core/tlsconnection.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <gtest/gtest.h>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "testsupport/processes.h"

namespace {

std::string dir;

std::string file(const std::string& name)
{
    return dir + "/" + name;
}

class certenvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        std::string base = (std::filesystem::temp_directory_path() / "wdtlsnbXXXXXX").string();
        ASSERT_NE(mkdtemp(base.data()), nullptr);
        dir = base;
        ASSERT_TRUE(testsupport::runquietly({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                                             "-subj", "/CN=localhost", "-keyout", file("server.key"), "-out",
                                             file("server.crt")}));
    }
    void TearDown() override
    {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
};

[[maybe_unused]] const auto* registered = ::testing::AddGlobalTestEnvironment(new certenvironment);

using steady = std::chrono::steady_clock;

// Waits (at most a second) for what the server's last tlsagain asked for.
void waitfor(tlsconnection& c)
{
    pollfd p{c.handle, static_cast<short>(c.tlswantswrite() ? POLLOUT : POLLIN), 0};
    ::poll(&p, 1, 1000);
}

bool readable(int fd)
{
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
}

// A server end on `fd` with the handshake begun.
void startserver(tlsserverconnection& s, int fd)
{
    s.handle = fd;
    s.connected = 1;
    ASSERT_EQ(s.tlsstartaccept(file("server.key").c_str(), file("server.crt").c_str(), 0), 1);
}

void startclient(tlsclientconnection& c, int fd)
{
    c.handle = fd;
    c.connected = 1;
    c.timeout = 20;
}

// Drives the server's handshake to its end; false when it failed.
bool handshake(tlsconnection& s)
{
    auto until = steady::now() + std::chrono::seconds(30);
    while (steady::now() < until) {
        int r = s.tlshandshakestep();
        if (r != tlsconnection::tlsagain)
            return r == 1;
        waitfor(s);
    }
    return false;
}

void pairof(int fds[2])
{
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
}

// Moves what `from` holds to `to`, at most `most` bytes; the bytes moved.
size_t relay(int from, int to, size_t most)
{
    char buf[65536];
    ssize_t n = ::recv(from, buf, std::min(most, sizeof buf), MSG_DONTWAIT);
    if (n <= 0)
        return 0;
    EXPECT_EQ(::send(to, buf, static_cast<size_t>(n), MSG_NOSIGNAL), n);
    return static_cast<size_t>(n);
}

} // namespace

// Every byte of the client's comes alone: the handshake and a request whose
// records are cut anywhere are put together step by step.
TEST(tlsnonblocking, recordscutintosinglebytes)
{
    int serverpair[2], clientpair[2];
    pairof(serverpair);
    pairof(clientpair);
    tlsserverconnection server(0, '\n');
    startserver(server, serverpair[0]);
    tlsclientconnection client(0, '\n');
    startclient(client, clientpair[0]);
    const std::string request = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
    std::atomic<bool> clientdone{false};
    std::string answer;
    std::thread peer([&] {
        if (client.tlsconnect(nullptr, 0, 0) == 1 && client.write(request.data(), int(request.size())) > 0) {
            char buf[256];
            int n = client.read(buf, sizeof buf);
            if (n > 0)
                answer.assign(buf, n);
        }
        client.close();
        clientdone = true;
    });

    int agains = 0;
    std::string got;
    bool shook = false;
    int last = 1;
    auto until = steady::now() + std::chrono::seconds(60);
    while (steady::now() < until && last != 0) {
        relay(serverpair[1], clientpair[1], 65536);
        relay(clientpair[1], serverpair[1], 1);
        if (!shook) {
            last = server.tlshandshakestep();
            shook = last == 1;
            ASSERT_TRUE(shook || last == tlsconnection::tlsagain);
        } else {
            char buf[64];
            last = server.tlsreadsome(buf, sizeof buf);
            if (last > 0) {
                got.append(buf, last);
                if (got == request) {
                    EXPECT_EQ(server.tlswritesome("HTTP/1.1 200 OK\r\n\r\n", 19), 19);
                }
            } else {
                ASSERT_TRUE(last == 0 || last == tlsconnection::tlsagain) << last;
            }
        }
        if (last == tlsconnection::tlsagain)
            agains++;
        if (last == tlsconnection::tlsagain && !readable(clientpair[1]) && !readable(serverpair[1]))
            std::this_thread::yield();
    }
    peer.join();
    EXPECT_TRUE(shook);
    EXPECT_EQ(got, request);
    EXPECT_EQ(answer, "HTTP/1.1 200 OK\r\n\r\n");
    // The client's close_notify, as it came in pieces too.
    EXPECT_EQ(last, 0);
    EXPECT_GT(agains, 50);
    ::close(serverpair[1]);
    ::close(clientpair[1]);
}

// A peer that does not read: the write waits for the socket to take bytes,
// then goes on from the same bytes, and the peer gets them all in order.
TEST(tlsnonblocking, writethatthesocketdoesnottake)
{
    int fds[2];
    pairof(fds);
    int small = 16 * 1024;
    ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    ::setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    tlsserverconnection server(0, '\n');
    startserver(server, fds[0]);
    tlsclientconnection client(0, '\n');
    startclient(client, fds[1]);
    std::string data(2 * 1024 * 1024, 0);
    for (size_t i = 0; i < data.size(); i++)
        data[i] = static_cast<char>(i * 7 + i / 4096);
    std::atomic<bool> reading{false};
    std::string received;
    std::thread peer([&] {
        if (client.tlsconnect(nullptr, 0, 0) != 1)
            return;
        while (!reading)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        char buf[65536];
        int n;
        while ((n = client.read(buf, sizeof buf)) > 0)
            received.append(buf, n);
    });
    ASSERT_TRUE(handshake(server));
    size_t sent = 0;
    bool blocked = false;
    auto until = steady::now() + std::chrono::seconds(60);
    while (sent < data.size() && steady::now() < until) {
        int r = server.tlswritesome(data.data() + sent, static_cast<int>(std::min<size_t>(data.size() - sent, 1 << 20)));
        if (r == tlsconnection::tlsagain) {
            EXPECT_TRUE(server.tlswantswrite());
            blocked = true;
            reading = true;
            waitfor(server);
            continue;
        }
        ASSERT_GT(r, 0);
        sent += static_cast<size_t>(r);
    }
    reading = true;
    EXPECT_TRUE(blocked);
    server.close(); // close_notify ends the client's reads
    peer.join();
    EXPECT_EQ(received.size(), data.size());
    EXPECT_TRUE(received == data);
}

// Records already read from the socket but not yet given out are told
// apart from an empty socket; a close without close_notify is told apart
// from a clean one.
TEST(tlsnonblocking, inputheldbyopenssl)
{
    int fds[2];
    pairof(fds);
    tlsserverconnection server(0, '\n');
    startserver(server, fds[0]);
    tlsclientconnection client(0, '\n');
    startclient(client, fds[1]);
    std::atomic<int> stage{0};
    std::thread peer([&] {
        if (client.tlsconnect(nullptr, 0, 0) != 1)
            return;
        client.write("abc", 3);
        client.write("defgh", 5);
        stage = 1;
        while (stage != 2)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // Gone without close_notify.
        ::shutdown(client.handle, SHUT_RDWR);
    });
    ASSERT_TRUE(handshake(server));
    // Both records are in the socket before the first read.
    while (stage != 1)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    char buf[16];
    int r;
    while ((r = server.tlsreadsome(buf, 3)) == tlsconnection::tlsagain)
        waitfor(server);
    ASSERT_EQ(r, 3);
    EXPECT_EQ(std::string(buf, 3), "abc");
    // Read ahead took the second record out of the socket too.
    EXPECT_FALSE(readable(fds[0]));
    EXPECT_TRUE(server.tlsbuffered());
    std::string rest;
    auto until = steady::now() + std::chrono::seconds(30);
    while (rest.size() < 5 && steady::now() < until) {
        r = server.tlsreadsome(buf, 3);
        if (r > 0)
            rest.append(buf, r);
        else {
            ASSERT_EQ(r, tlsconnection::tlsagain);
            waitfor(server);
        }
    }
    EXPECT_EQ(rest, "defgh");
    EXPECT_EQ(server.tlsreadsome(buf, sizeof buf), tlsconnection::tlsagain);
    EXPECT_FALSE(server.tlswantswrite());
    EXPECT_FALSE(server.tlsbuffered());
    stage = 2;
    peer.join();
    until = steady::now() + std::chrono::seconds(30);
    while ((r = server.tlsreadsome(buf, sizeof buf)) == tlsconnection::tlsagain && steady::now() < until)
        waitfor(server);
    EXPECT_EQ(r, -10054);
}

// What is not a ClientHello fails the handshake at once, without waiting.
TEST(tlsnonblocking, plaintextfailsthehandshake)
{
    int fds[2];
    pairof(fds);
    tlsserverconnection server(0, '\n');
    startserver(server, fds[0]);
    EXPECT_EQ(server.tlshandshakestep(), tlsconnection::tlsagain);
    EXPECT_FALSE(server.tlswantswrite());
    const char text[] = "GET / HTTP/1.0\r\n\r\n";
    ASSERT_EQ(::send(fds[1], text, sizeof text - 1, 0), ssize_t(sizeof text - 1));
    EXPECT_EQ(server.tlshandshakestep(), 0);
    ::close(fds[1]);
}
