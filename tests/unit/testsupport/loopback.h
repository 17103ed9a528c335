// Plain TCP sockets on loopback that the tests use as raw peers beside the
// sockets under test.
#pragma once

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <fstream>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <random>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace testsupport {

inline sockaddr_in ipv4address(const std::string& address, int port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    return a;
}

// A TCP socket connected to address:port; -1 when nobody accepts.
inline int rawconnect(int port, const std::string& address = "127.0.0.1")
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = ipv4address(address, port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Whether something accepts connections on address:port now.
inline bool canconnect(const std::string& address, int port)
{
    int fd = rawconnect(port, address);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

inline void rawsend(int fd, const std::string& text)
{
    ASSERT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
}

// A loopback TCP port for a listener the code under test opens itself:
// below the ephemeral range (no connect() of any process picks it meanwhile)
// and held, as the protocol harness holds its ports, by an abstract socket
// named after it until this goes.
struct reservedport {
    int port = 0;
    int holder = -1;
    reservedport()
    {
        int low = 32768;
        std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
        range >> low;
        low = std::max(low, 12000);
        std::mt19937 pick(std::random_device{}());
        std::uniform_int_distribution<int> ports(std::max(10000, low - 12000), low - 1);
        for (int attempt = 0; attempt < 1000 && port == 0; attempt++) {
            int candidate = ports(pick);
            int h = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un name{};
            name.sun_family = AF_UNIX;
            int length = std::snprintf(name.sun_path + 1, sizeof name.sun_path - 1, "wendrake-test-port-%d", candidate);
            socklen_t size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + length);
            if (::bind(h, reinterpret_cast<sockaddr*>(&name), size) != 0) {
                ::close(h);
                continue;
            }
            int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            int one = 1;
            ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            sockaddr_in a = ipv4address("127.0.0.1", candidate);
            bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
            ::close(fd);
            if (free) {
                port = candidate;
                holder = h;
            } else
                ::close(h);
        }
        EXPECT_NE(port, 0) << "no free loopback port below the ephemeral range";
    }
    ~reservedport()
    {
        if (holder != -1)
            ::close(holder);
    }
    reservedport(const reservedport&) = delete;
    reservedport& operator=(const reservedport&) = delete;
};

using clock_type = std::chrono::steady_clock;

inline double secondssince(clock_type::time_point start)
{
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

} // namespace testsupport
