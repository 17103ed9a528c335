// Loopback socket pairs: a listening socket of ours, a client socket of ours
// or a raw peer socket, and the accepted object between them.
#include "core/netsocket.h"
#include "core/linepiece.h"

#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <memory>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "testsupport/loopback.h"

using namespace testsupport;

namespace {

// One accepted connection and its raw peer.
struct pair {
    std::unique_ptr<listensocket> listener;
    std::unique_ptr<netsocket> accepted;
    int peer = -1;

    explicit pair(char terminator = '\n')
    {
        listener = std::make_unique<listensocket>("127.0.0.1", "0", 0u, terminator);
        peer = rawconnect(listener->port);
        accepted.reset(listener->accept());
    }
    ~pair()
    {
        if (peer != -1)
            ::close(peer);
    }
};

// Waits until the kernel has the bytes queued on the accepted side, so that
// one receive takes both lines.
void settle()
{
    usleep(50 * 1000);
}

} // namespace

TEST(netsocket, constructionstate)
{
    clientsocket c(0, '\n');
    EXPECT_EQ(c.handle, -1);
    EXPECT_EQ(c.timeout, -1);
    EXPECT_EQ(c.connected, 0);
    EXPECT_EQ(c.pending, 0);
    EXPECT_EQ(c.kind, netsocket::kindclient);
    EXPECT_STREQ(c.host.c_str(), "");
    EXPECT_STREQ(c.porttext.c_str(), "");
    EXPECT_EQ(c.waitinput(0, 0), 0);   // not connected
}

TEST(netsocket, acceptedconnection)
{
    pair p;
    ASSERT_NE(p.accepted, nullptr);
    EXPECT_EQ(p.accepted->kind, netsocket::kindaccepted);
    EXPECT_EQ(p.accepted->connected, 1);
    EXPECT_EQ(p.accepted->port, p.listener->port);
    EXPECT_NE(p.accepted->handle, -1);
    EXPECT_STREQ(p.accepted->localip().c_str(), "127.0.0.1");
    EXPECT_STREQ(p.accepted->peerip().c_str(), "127.0.0.1");
    EXPECT_EQ(p.accepted->localport(), p.listener->port);
    EXPECT_STREQ(p.accepted->peername().c_str(), "localhost");
    EXPECT_STREQ(p.accepted->localname().c_str(), "localhost");
    // Close-on-exec on the listening and the accepted socket.
    EXPECT_TRUE(fcntl(p.listener->handle, F_GETFD) & FD_CLOEXEC);
    EXPECT_TRUE(fcntl(p.accepted->handle, F_GETFD) & FD_CLOEXEC);
}

TEST(netsocket, twolinesinonepacket)
{
    pair p;
    rawsend(p.peer, "first\r\nsecond\r\n");
    settle();
    char line[100];
    EXPECT_EQ(p.accepted->readline(line, sizeof line), 7);
    EXPECT_EQ(std::string(line, 7), "first\r\n");
    uint32_t received = p.accepted->bytesread;
    EXPECT_EQ(received, 15u);
    // The second line is pending: ready at once, read without a receive.
    EXPECT_EQ(p.accepted->waitinput(5, 0), 1);
    EXPECT_EQ(p.accepted->readline(line, sizeof line), 8);
    EXPECT_EQ(std::string(line, 8), "second\r\n");
    EXPECT_EQ(p.accepted->bytesread.load(), received);
}

TEST(netsocket, linelongerthanmax)
{
    pair p;
    rawsend(p.peer, "abcdefghij\nrest\n");
    settle();
    char line[100];
    memset(line, 0, sizeof line);
    EXPECT_EQ(p.accepted->readline(line, 4), 0);
    EXPECT_EQ(std::string(line, 4), "abcd");
    EXPECT_EQ(p.accepted->readline(line, sizeof line), 7);
    EXPECT_EQ(std::string(line, 7), "efghij\n");
    // A line of exactly max bytes including the terminator is whole.
    EXPECT_EQ(p.accepted->readline(line, 5), 5);
    EXPECT_EQ(std::string(line, 5), "rest\n");
    EXPECT_EQ(p.accepted->readline(line, 0), 0);
}

TEST(netsocket, otherterminator)
{
    pair p(':');
    rawsend(p.peer, "12:abc,");
    settle();
    char line[100];
    EXPECT_EQ(p.accepted->readline(line, sizeof line), 3);
    EXPECT_EQ(std::string(line, 3), "12:");
}

TEST(netsocket, closedpeer)
{
    pair p;
    rawsend(p.peer, "partial");
    ::close(p.peer);
    p.peer = -1;
    settle();
    char buffer[100];
    // The unfinished line is lost when the peer closes.
    EXPECT_EQ(p.accepted->readline(buffer, sizeof buffer), 0);
    EXPECT_EQ(p.accepted->peek(buffer, 10), -10054);
    EXPECT_EQ(p.accepted->read(buffer, sizeof buffer), 0);
    EXPECT_EQ(p.accepted->peekbyte(buffer), 0);
}

TEST(netsocket, readtakespendingfirst)
{
    pair p;
    rawsend(p.peer, "line\nmore data");
    settle();
    char buffer[100];
    EXPECT_EQ(p.accepted->readline(buffer, sizeof buffer), 5);
    EXPECT_EQ(p.accepted->pendingcount(), 9);
    char c = 0;
    EXPECT_EQ(p.accepted->peekbyte(&c), 1);
    EXPECT_EQ(c, 'm');
    EXPECT_EQ(p.accepted->peek(buffer, 4), 4);
    EXPECT_EQ(std::string(buffer, 4), "more");
    EXPECT_EQ(p.accepted->read(buffer, 4), 4);
    EXPECT_EQ(std::string(buffer, 4), "more");
    rawsend(p.peer, "XYZ");
    settle();
    // Pending bytes first, then one receive fills the rest.
    EXPECT_EQ(p.accepted->read(buffer, sizeof buffer), 8);
    EXPECT_EQ(std::string(buffer, 8), " dataXYZ");
}

TEST(netsocket, timeouts)
{
    pair p;
    p.accepted->timeout = 1;
    char buffer[100];
    auto start = clock_type::now();
    EXPECT_EQ(p.accepted->readline(buffer, sizeof buffer), -1);
    double waited = secondssince(start);
    EXPECT_GE(waited, 0.9);
    EXPECT_LT(waited, 3.0);
    EXPECT_EQ(p.accepted->read(buffer, sizeof buffer), 0);
    EXPECT_EQ(p.accepted->peekbyte(buffer), -1);
    start = clock_type::now();
    EXPECT_EQ(p.accepted->waitinput(0, 200000), 0);
    EXPECT_LT(secondssince(start), 1.0);
    // Input after the timeouts is still read.
    rawsend(p.peer, "late\n");
    EXPECT_EQ(p.accepted->readline(buffer, sizeof buffer), 5);
}

TEST(netsocket, writes)
{
    pair p;
    EXPECT_EQ(p.accepted->write("", 0), 0);
    EXPECT_EQ(p.accepted->write("hello", 5), 5);
    EXPECT_EQ(p.accepted->bytessent.load(), 5u);
    char buffer[10];
    EXPECT_EQ(::recv(p.peer, buffer, sizeof buffer, 0), 5);

    // A peer that reads nothing: the write gives up after the timeout.
    p.accepted->timeout = 1;
    std::string chunk(1 << 16, 'x');
    int result = 0;
    for (int i = 0; i < 2048 && result >= 0; i++)
        result = p.accepted->write(chunk.data(), static_cast<int>(chunk.size()));
    EXPECT_EQ(result, -1);

    // A reset peer: a negative Windows Sockets number, and no SIGPIPE.
    linger l{1, 0};
    setsockopt(p.peer, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(p.peer);
    p.peer = -1;
    settle();
    int r = 0;
    for (int i = 0; i < 10 && r >= 0; i++)
        r = p.accepted->write("x", 1);
    EXPECT_LT(r, -10000);
}

TEST(netsocket, closekeepscounters)
{
    pair p;
    rawsend(p.peer, "abc\n");
    char buffer[10];
    EXPECT_EQ(p.accepted->readline(buffer, sizeof buffer), 4);
    EXPECT_EQ(p.accepted->close(), 1);
    EXPECT_EQ(p.accepted->handle, -1);
    EXPECT_EQ(p.accepted->connected, 0);
    EXPECT_EQ(p.accepted->bytesread.load(), 4u);
    EXPECT_EQ(p.accepted->close(), 1);
    EXPECT_EQ(p.accepted->bytesread.exchange(0), 4u);
    EXPECT_EQ(p.accepted->bytesread.load(), 0u);
}

TEST(netsocket, clientconnect)
{
    listensocket l("127.0.0.1", "0", 0, '\n');
    ASSERT_NE(l.handle, -1);
    clientsocket c(0, '\n');
    std::string port = std::to_string(l.port);
    EXPECT_EQ(c.connect("localhost", port.c_str()), 1);
    EXPECT_EQ(c.connected, 1);
    EXPECT_EQ(c.port, l.port);
    EXPECT_STREQ(c.host.c_str(), "localhost");
    EXPECT_STREQ(c.porttext.c_str(), port.c_str());
    EXPECT_TRUE(fcntl(c.handle, F_GETFD) & FD_CLOEXEC);
    std::unique_ptr<netsocket> a(l.accept());
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(c.write("ping\n", 5), 5);
    char line[10];
    EXPECT_EQ(a->readline(line, sizeof line), 5);
    EXPECT_EQ(a->write("pong\n", 5), 5);
    EXPECT_EQ(c.readline(line, sizeof line), 5);
    EXPECT_EQ(std::string(line, 5), "pong\n");
    // Connecting again closes the first connection.
    EXPECT_EQ(c.connect(refstring("127.0.0.1"), refstring(port.c_str())), 1);
    a->timeout = 2;
    EXPECT_EQ(a->readline(line, sizeof line), 0);
    EXPECT_EQ(c.disconnect(), 1);
    EXPECT_EQ(c.connected, 0);
}

TEST(netsocket, connectfailures)
{
    // A port nobody listens on.
    int port;
    {
        listensocket l("127.0.0.1", "0", 0, '\n');
        port = l.port;
    }
    clientsocket c(0, '\n');
    EXPECT_EQ(c.connect("127.0.0.1", std::to_string(port).c_str()), -10061);
    EXPECT_EQ(c.connected, 0);
    EXPECT_EQ(c.handle, -1);
    EXPECT_LT(c.connect("", "25"), 0);
}

TEST(netsocket, listenerportinuse)
{
    listensocket first("127.0.0.1", "0", 0, '\n');
    ASSERT_NE(first.handle, -1);
    std::string port = std::to_string(first.port);
    listensocket second("127.0.0.1", port.c_str(), 0, '\n');
    EXPECT_EQ(second.handle, -1);
    EXPECT_EQ(second.accepthandle, -1);
    EXPECT_EQ(second.accept(), nullptr);
}

TEST(netsocket, deferredoptions)
{
    listensocket l("127.0.0.1", "0", netsocket::deferredflag, '\n');
    int peer = rawconnect(l.port);
    std::unique_ptr<netsocket> a(l.accept());
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->connected, 0);
    EXPECT_TRUE(a->flags & netsocket::deferredflag);
    EXPECT_EQ(a->waitinput(0, 0), 0);
    EXPECT_EQ(a->applyoptions(), 1);
    EXPECT_EQ(a->connected, 1);
    EXPECT_FALSE(a->flags & netsocket::deferredflag);
    int nodelay = 0;
    socklen_t len = sizeof nodelay;
    getsockopt(a->handle, IPPROTO_TCP, 1 /* TCP_NODELAY */, &nodelay, &len);
    EXPECT_NE(nodelay, 0);
    a->setbusy(1);
    EXPECT_TRUE(a->flags & netsocket::busyflag);
    a->setbusy(0);
    EXPECT_FALSE(a->flags & netsocket::busyflag);
    ::close(peer);
}

TEST(netsocket, datagramaccept)
{
    listensocket l("127.0.0.1", "0", netsocket::datagramflag, 0);
    ASSERT_NE(l.handle, -1);
    // An unconnected peer, as a TFTP client is: the answer comes from another port.
    int peer = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(l.port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::sendto(peer, "\0\1file", 6, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 6);
    std::unique_ptr<netsocket> a(l.accept());
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->kind, netsocket::kindaccepted);
    EXPECT_NE(a->port, l.port);   // a fresh port of its own
    EXPECT_EQ(l.pending, 0);
    EXPECT_EQ(a->pendingcount(), 6);
    EXPECT_EQ(a->waitinput(0, 0), 1);
    char buffer[100];
    EXPECT_EQ(a->read(buffer, 2), 2);   // at most the rest of one datagram per read
    EXPECT_EQ(a->read(buffer + 2, sizeof buffer), 4);
    EXPECT_EQ(std::string(buffer, 6), std::string("\0\1file", 6));
    // The new socket talks to the sender.
    EXPECT_EQ(a->write("ack", 3), 3);
    sockaddr_in from{};
    socklen_t fromlen = sizeof from;
    EXPECT_EQ(::recvfrom(peer, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &fromlen), 3);
    EXPECT_EQ(std::string(buffer, 3), "ack");
    EXPECT_EQ(ntohs(from.sin_port), a->port);
    // Later datagrams from the peer reach the new socket.
    ASSERT_EQ(::sendto(peer, "next", 4, 0, reinterpret_cast<sockaddr*>(&from), fromlen), 4);
    a->timeout = 2;
    EXPECT_EQ(a->read(buffer, sizeof buffer), 4);
    ::close(peer);

    // A UDP client socket of ours connects and writes.
    clientsocket c(netsocket::datagramflag, 0);
    EXPECT_EQ(c.connect("127.0.0.1", std::to_string(l.port).c_str()), 1);
    EXPECT_EQ(c.write("x", 1), 1);
    std::unique_ptr<netsocket> b(l.accept());
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->pendingcount(), 1);
}

TEST(addresses, resolve)
{
    EXPECT_STREQ(resolvehost("").c_str(), "0.0.0.0");
    EXPECT_STREQ(resolvehost("127.0.0.1").c_str(), "127.0.0.1");
    EXPECT_STREQ(resolvehost("192.0.2.33").c_str(), "192.0.2.33");
    EXPECT_STREQ(resolvehost("localhost").c_str(), "127.0.0.1");
    EXPECT_STREQ(resolvehost("1.2.3").c_str(), "0.0.0.0");
    EXPECT_STREQ(resolvehost("300.1.1.1").c_str(), "0.0.0.0");

    // Nothing that is no port answers 0: port 0 would bind any free port.
    EXPECT_EQ(resolveport(nullptr), -1);
    struct {
        const char* text;
        int port;
    } ports[] = {
        {"8080", 8080}, {"1", 1}, {"65535", 65535}, {"00025", 25}, {"smtp", 25},
        {"", -1}, {"0", -1}, {"00000", -1}, {"65536", -1}, {"99999", -1}, {"123456", -1},
        {"36l43", -1}, {"-5", -1}, {"+25", -1}, {" 25", -1}, {"25 ", -1},
        {"36225   # moved off 2525", -1}, {"no-such-service-here", -1},
    };
    for (auto& row : ports) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(resolveport(row.text), row.port);
    }
    for (const char* text : {"99999", "", "25 # old"}) {
        SCOPED_TRACE(text);
        listensocket none("127.0.0.1", text, 0, '\n');
        EXPECT_TRUE(none.badport);
        EXPECT_EQ(none.port, 0);
        EXPECT_STREQ(none.bindreason(), listensocket::notaport);
    }

    sockaddr_in a{};
    EXPECT_EQ(resolvesockaddr("10.1.2.3", a), 1);
    EXPECT_EQ(ntohl(a.sin_addr.s_addr), 0x0a010203u);
    EXPECT_EQ(resolvesockaddr("localhost", a), 1);
    EXPECT_EQ(ntohl(a.sin_addr.s_addr), 0x7f000001u);
    int err = 0;
    EXPECT_EQ(resolvesockaddr("", a, &err), 0);
    EXPECT_EQ(err, 11001);

    EXPECT_STREQ(reverselookup("").c_str(), "");
    EXPECT_STREQ(reverselookup("127.0.0.1").c_str(), "localhost");
    EXPECT_STREQ(reverselookup("not an address").c_str(), "not an address");
    EXPECT_FALSE(machinename().isempty());
}

TEST(netsocket, linepiecessplitfromonereceive)
{
    pair p;
    ASSERT_NE(p.accepted, nullptr);
    p.accepted->timeout = 5;
    // A short line, a long one cut at the buffer's size, one whose CR would
    // end a full piece (it waits for its LF), the end line and a command
    // that pipelining put behind it.
    std::string text = "short\r\n" + std::string(2500, 'a') + "\r\n" + std::string(999, 'b') + "\r\n.\r\nQUIT\r\n";
    ASSERT_EQ(::send(p.peer, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
    settle();
    std::vector<std::string> expected = {"short\r\n", std::string(1000, 'a'), std::string(1000, 'a'),
                                         std::string(500, 'a') + "\r\n", std::string(999, 'b'), "\r\n", ".\r\n"};
    char buffer[1000];
    for (const std::string& piece : expected) {
        int n = readlinepiece(*p.accepted, buffer, sizeof buffer, 5);
        ASSERT_GT(n, 0);
        EXPECT_EQ(std::string(buffer, static_cast<size_t>(n)), piece);
    }
    // What came behind the text stays for the command reader.
    int n = p.accepted->readline(buffer, sizeof buffer);
    EXPECT_EQ(std::string(buffer, static_cast<size_t>(n > 0 ? n : 0)), "QUIT\r\n");

    // A line in two packets comes whole.
    ASSERT_EQ(::send(p.peer, "par", 3, 0), 3);
    settle();
    ASSERT_EQ(::send(p.peer, "tial\r\n", 6, 0), 6);
    n = readlinepiece(*p.accepted, buffer, sizeof buffer, 5);
    EXPECT_EQ(std::string(buffer, static_cast<size_t>(n > 0 ? n : 0)), "partial\r\n");
    // The peer's end fails the read.
    ::shutdown(p.peer, SHUT_WR);
    EXPECT_LE(readlinepiece(*p.accepted, buffer, sizeof buffer, 5), 0);
}
