// Plain TCP sockets on loopback that the tests use as raw peers beside the
// sockets under test.
#pragma once

#include <arpa/inet.h>
#include <chrono>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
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

using clock_type = std::chrono::steady_clock;

inline double secondssince(clock_type::time_point start)
{
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

} // namespace testsupport
