#include "webnews/proxy/byterelay.h"

#include <gtest/gtest.h>
#include <atomic>
#include <string>
#include <fcntl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

// Two socket pairs: the relay joins a[1] and b[1]; the test plays a[0] and b[0].
struct relayfixture {
    int a[2];
    int b[2];
    std::atomic<uint32_t> atob{0}, btoa{0};
    int result = -1;
    std::atomic<bool> go{true};
    std::thread relay;

    relayfixture()
    {
        socketpair(AF_UNIX, SOCK_STREAM, 0, a);
        socketpair(AF_UNIX, SOCK_STREAM, 0, b);
        relay = std::thread([this] {
            result = relaybytes(a[1], b[1], relaycounts{&atob, &btoa}, [this] { return go.load(); });
        });
    }
    ~relayfixture()
    {
        go = false;
        if (relay.joinable())
            relay.join();
        for (int fd : {a[0], a[1], b[0], b[1]})
            ::close(fd);
    }
};

std::string readtoend(int fd)
{
    std::string s;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0)
        s.append(buf, static_cast<size_t>(n));
    return s;
}

TEST(byterelay, copiesBothWaysAndKeepsAnswersAfterHalfClose)
{
    relayfixture f;
    std::string big(100000, 'q');
    std::thread writer([&] {
        ASSERT_EQ(::write(f.a[0], big.data(), big.size()), static_cast<ssize_t>(big.size()));
        ::shutdown(f.a[0], SHUT_WR);
    });
    // The far side sees all of it, then the end of input.
    EXPECT_EQ(readtoend(f.b[0]), big);
    writer.join();
    // Its answer after the client's half-close still arrives.
    ASSERT_EQ(::write(f.b[0], "late answer", 11), 11);
    ::shutdown(f.b[0], SHUT_WR);
    EXPECT_EQ(readtoend(f.a[0]), "late answer");
    f.relay.join();
    EXPECT_EQ(f.result, 1);
    EXPECT_EQ(f.atob.load(), big.size());
    EXPECT_EQ(f.btoa.load(), 11u);
}

TEST(byterelay, waitsForRoomOnANonBlockingSide)
{
    relayfixture f;
    // The web session's plain connections are non-blocking.
    ::fcntl(f.a[1], F_SETFL, ::fcntl(f.a[1], F_GETFL) | O_NONBLOCK);
    std::string big(4 << 20, 'z');
    std::thread writer([&] {
        size_t done = 0;
        while (done < big.size()) {
            ssize_t w = ::write(f.b[0], big.data() + done, big.size() - done);
            if (w <= 0)
                break;
            done += static_cast<size_t>(w);
        }
        ::shutdown(f.b[0], SHUT_WR);
    });
    std::this_thread::yield();
    EXPECT_EQ(readtoend(f.a[0]).size(), big.size());
    writer.join();
}

TEST(byterelay, stopsWhenAskedAndOnReset)
{
    {
        relayfixture f;
        f.go = false;
        f.relay.join();
        EXPECT_EQ(f.result, 0);
    }
    {
        relayfixture f;
        // The far side goes away entirely: writing to it fails, the relay ends.
        ::close(f.b[0]);
        f.b[0] = -1;
        ASSERT_EQ(::write(f.a[0], "x", 1), 1);
        f.relay.join();
        EXPECT_EQ(f.result, 0);
    }
}

} // namespace
