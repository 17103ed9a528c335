/*
 * Wraps IPv4 stream and datagram sockets in calls with timeouts, whose failures come back as
 * negative numbers. Received bytes pass through one buffer per socket, allocated on first use:
 * read, readline, peek and peekbyte serve what is pending there before they ask the kernel, and
 * waitfor counts a buffered line as readable. Timed waits go through waitsocket and pollone to
 * poll. A clientsocket gets its descriptor from connect, a listensocket from setup in its
 * constructor, and accept then builds a netsocket for each peer. The functions at the end
 * translate names, ports and addresses.
 */
#include "core/netsocket.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/neterrno.h"

namespace {

std::atomic<unsigned> socketconstructions{0};

// The first socket of the process: no write to a closed connection may kill
// the process (OpenSSL writes with plain write(2), so MSG_NOSIGNAL alone is
// not enough).
void startsockets()
{
    // The counter keeps later constructions away from the once flag. The flag still matters if the
    // counter wraps to 0: SIGPIPE is then not set a second time.
    if (socketconstructions.fetch_add(1) == 0) {
        static std::once_flag once;
        std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
    }
}

int makesocket(bool datagram)
{
    // SOCK_CLOEXEC keeps the descriptor out of programs this process starts; setting it at
    // creation leaves no gap in which another thread could fork and exec.
    return ::socket(AF_INET, (datagram ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0);
}

void setblocking(int fd)
{
    int fl = fcntl(fd, F_GETFL);
    if (fl != -1 && (fl & O_NONBLOCK))
        fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
}

// Linger, keep-alive, no delay and blocking mode. Option failures (a UDP
// socket has no TCP_NODELAY) change nothing for the caller.
void setconnectionoptions(int fd, int lingerseconds)
{
    // With linger on, closing a blocking socket that still has unsent data may wait up to
    // `lingerseconds` for it to go out.
    linger l{};
    l.l_onoff = 1;
    l.l_linger = lingerseconds;
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // connectwithin may have left the descriptor non-blocking; read and readline call recv without
    // MSG_DONTWAIT and count on it to block.
    setblocking(fd);
}

// Milliseconds for poll: -1 for ever; microseconds round up so that a short
// wait is not a mere test.
int pollmilliseconds(int seconds, int microseconds)
{
    if (seconds < 0)
        return -1;
    // The sum is made in 64 bits so that a large number of seconds is cut to INT_MAX instead of
    // overflowing. 0 s and 1500 us give (1500 + 999) / 1000 = 2 ms.
    long long ms = static_cast<long long>(seconds) * 1000 + (std::max(microseconds, 0) + 999) / 1000;
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

// poll on one descriptor: 1 ready, 0 timeout, negative Windows Sockets error.
// A signal does not shorten the wait.
int pollone(int fd, short events, int ms)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms < 0 ? 0 : ms);
    for (;;) {
        pollfd p{fd, events, 0};
        int r = ::poll(&p, 1, ms);
        // poll also wakes for an error or a hang-up that was not asked for. That counts as ready,
        // and the caller's next recv, send or SO_ERROR query tells what happened.
        if (r >= 0)
            return r > 0 ? 1 : 0;
        if (errno != EINTR)
            return negativewsaerror();
        // After a signal only the rest is waited for: 5000 ms interrupted after 1200 continues
        // with about 3800. An endless wait keeps its -1.
        if (ms >= 0) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now()).count();
            ms = left > 0 ? static_cast<int>(left) : 0;
        }
    }
}

refstring dotted(const in_addr& a)
{
    char text[INET_ADDRSTRLEN];
    if (!inet_ntop(AF_INET, &a, text, sizeof text))
        return refstring("0.0.0.0");
    return refstring(text);
}

// Host name of an address by reverse look-up; empty when there is none.
refstring hostnameof(const sockaddr_in& a)
{
    char name[NI_MAXHOST];
    if (getnameinfo(reinterpret_cast<const sockaddr*>(&a), sizeof a, name, sizeof name, nullptr, 0,
                    NI_NAMEREQD) != 0)
        return refstring("");
    return refstring(name);
}

bool isdigits(const char* s)
{
    if (!*s)
        return false;
    for (; *s; s++)
        if (*s < '0' || *s > '9')
            return false;
    return true;
}

// Unlike isdigits this accepts an empty string, so the caller must rule that out first.
bool isdigitsanddots(const char* s)
{
    for (; *s; s++)
        if ((*s < '0' || *s > '9') && *s != '.')
            return false;
    return true;
}

// connect(2) that a signal does not break and that gives up after `seconds`
// when that is above 0. Answers 0 or a negative Windows Sockets error.
int connectwithin(int fd, const sockaddr_in& a, int seconds)
{
    // Only a limited connect needs non-blocking mode, so that poll can do the waiting. The
    // descriptor stays in that mode on return; setconnectionoptions puts it back.
    if (seconds > 0)
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    int r = ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a);
    if (r == 0)
        return 0;
    // After EINTR the kernel goes on connecting by itself, and a second connect call would fail
    // with EALREADY. Both cases therefore wait for the outcome below.
    if (errno != EINPROGRESS && errno != EINTR)
        return negativewsaerror();
    // In progress: the outcome comes with writability.
    int w = pollone(fd, POLLOUT, seconds > 0 ? seconds * 1000 : -1);
    if (w == 0)
        return -wsaetimedout;
    if (w < 0)
        return w;
    // Writability only says that the attempt has ended. SO_ERROR tells how: 0 for a connection,
    // otherwise the errno value of the failure.
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
        return negativewsaerror();
    return err == 0 ? 0 : -wsaerrorfromerrno(err);
}

// The socket's own address, or with `peer` the peer's; false when there is none.
bool endpoint(int handle, bool peer, sockaddr_in& a)
{
    a = sockaddr_in{};
    socklen_t len = sizeof a;
    if (handle == -1)
        return false;
    sockaddr* sa = reinterpret_cast<sockaddr*>(&a);
    return (peer ? getpeername(handle, sa, &len) : getsockname(handle, sa, &len)) == 0;
}

} // namespace

// ---------------------------------------------------------------- netsocket

netsocket::netsocket(uint32_t socketflags, char terminatorbyte, int socketkind)
    : flags(socketflags), kind(socketkind), terminator(terminatorbyte)
{
    startsockets();
}

// Clearing handlewatched first makes releasehandle close the descriptor at once instead of setting
// it aside; one set aside earlier is closed here.
netsocket::~netsocket()
{
    handlewatched = false;
    releasehandle();
    if (lethandle != -1)
        ::close(lethandle);
    delete[] recvbuffer;
}

// Detaches the descriptor from the object. While it is watched it is kept open in lethandle until
// the destructor runs, so the kernel can not give the same number to a new socket while someone
// still waits on the old one. The remembered addresses belong to the old descriptor and are
// dropped with it.
void netsocket::releasehandle()
{
    if (handle != -1 && handlewatched)
        lethandle = handle;
    else if (handle != -1)
        ::close(handle);
    if (accepthandle == handle)
        accepthandle = -1;
    handle = -1;
    addressknown = 0;
}

char* netsocket::receivebuffer()
{
    if (!recvbuffer)
        recvbuffer = new char[buffersize];
    return recvbuffer;
}

// Bit 1 of addressknown stands for the local end and bit 2 for the peer, while the arrays are
// indexed by `peer` itself, 0 or 1. A remembered end is answered without a system call, but only
// while there is a handle.
bool netsocket::endpointof(bool peer, sockaddr_in& a) const
{
    uint8_t bit = peer ? 2 : 1;
    if ((addressknown & bit) && handle != -1) {
        a = sockaddr_in{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = knownaddress[peer];
        a.sin_port = knownport[peer];
        return true;
    }
    if (!endpoint(handle, peer, a))
        return false;
    // Only an accepted connection's ends are fixed for its life.
    if (kind == kindaccepted && a.sin_family == AF_INET) {
        knownaddress[peer] = a.sin_addr.s_addr;
        knownport[peer] = a.sin_port;
        addressknown |= bit;
    }
    return true;
}

// The caller must keep `n` within `pending`. An emptied buffer starts again at offset 0.
void netsocket::takepending(char* buffer, int n)
{
    memcpy(buffer, recvbuffer + nextpending, n);
    nextpending += n;
    pending -= n;
    if (pending <= 0) {
        pending = 0;
        nextpending = 0;
    }
}

// Replaces whatever was pending. Data longer than the buffer is cut to buffersize, and a caller
// that filled receivebuffer() directly needs no copy.
void netsocket::setpending(const char* data, int n)
{
    n = std::clamp(n, 0, buffersize);
    if (data != receivebuffer())
        memmove(recvbuffer, data, n);
    pending = n;
    nextpending = 0;
}

// A waiting datagram counts as complete whatever it holds. On a stream the terminator must be
// present, so waitfor still polls when only part of a line is buffered.
bool netsocket::haspendingline() const
{
    if (pending <= 0)
        return false;
    if (flags & datagramflag)
        return true;
    return memchr(recvbuffer + nextpending, static_cast<unsigned char>(terminator), pending) != nullptr;
}

bool netsocket::bufferedinput() const
{
    return !(flags & datagramflag);
}

// Never blocks. Answers the number of pending bytes, 0 at the end of the stream, -1 when nothing
// has arrived yet, or another negative error. It calls recv only when the buffer is empty, so
// unread bytes are not overwritten.
int netsocket::fillpending()
{
    if (pending > 0)
        return pending;
    for (;;) {
        ssize_t r = ::recv(handle, receivebuffer(), buffersize, MSG_DONTWAIT);
        if (r > 0) {
            bytesread += static_cast<uint32_t>(r);
            pending = static_cast<int>(r);
            nextpending = 0;
            return pending;
        }
        if (r == 0)
            return 0;
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return -1;
        return negativewsaerror();
    }
}

int netsocket::waitinput(int seconds, int microseconds)
{
    return waitfor(seconds, microseconds, waitread | waitexcept);
}

int netsocket::waitwritable(int seconds, int microseconds)
{
    return waitfor(seconds, microseconds, waitwrite | waitexcept);
}

int netsocket::waitfor(int seconds, int microseconds, int mask)
{
    // An unconnected socket answers like a timeout, without polling its handle.
    if (!connected)
        return 0;
    if ((mask & waitread) && haspendingline())
        return 1;
    return waitsocket(handle, mask, seconds, microseconds);
}

// Hands out pending bytes first, then makes at most one successful recv, so the answer may be less
// than `count`. With 4 bytes pending, `count` 10 and 20 bytes arriving, it copies 4 + 6 and leaves
// 14 pending. A timeout or end of stream after some bytes were copied answers those bytes.
int netsocket::read(char* buffer, int count)
{
    int copied = 0;
    if (pending > 0 && count > 0) {
        copied = std::min(count, pending);
        takepending(buffer, copied);
        // One read gives at most the rest of one datagram.
        if (flags & datagramflag)
            return copied;
    }
    if (copied >= count)
        return copied;
    // An error held back by an earlier read is given once, and only after the bytes that came
    // before it were handed over.
    if (copied == 0 && readerror) {
        int e = readerror;
        readerror = 0;
        return e;
    }
    for (;;) {
        if (timeout != -1) {
            int w = waitfor(timeout, 0, waitread | waitexcept);
            if (w == 0)
                return copied;
            if (w < 0)
                return copied > 0 ? copied : w;
        }
        if (flags & datagramflag) {
            // Goes straight into the caller's buffer, one datagram per call; what does not fit in
            // `count` is discarded by the kernel.
            ssize_t r = ::recv(handle, buffer, count, 0);
            if (r < 0 && errno == EINTR)
                continue;
            if (r <= 0)
                return r == 0 ? 0 : negativewsaerror();
            bytesread += static_cast<uint32_t>(r);
            return static_cast<int>(r);
        }
        ssize_t r = ::recv(handle, receivebuffer(), buffersize, 0);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return copied;
            // The kernel reports a reset once: keep it for the next read, or
            // that read would see a plain end of stream.
            if (copied > 0) {
                readerror = negativewsaerror();
                return copied;
            }
            return negativewsaerror();
        }
        if (r == 0)
            return copied;
        bytesread += static_cast<uint32_t>(r);
        pending = static_cast<int>(r);
        nextpending = 0;
        int n = std::min(count - copied, pending);
        takepending(buffer + copied, n);
        return copied + n;
    }
}

// Joins the pending bytes with what the kernel holds and consumes neither, so a later read sees
// the same bytes. It does not wait: 0 means nothing is there yet, and a closed stream is told
// apart from that by -wsaeconnreset.
int netsocket::peek(char* buffer, int count)
{
    if (count <= 0)
        return 0;
    int n = std::min(count, pendingcount());
    if (n > 0)
        memcpy(buffer, recvbuffer + nextpending, n);
    if (n >= count)
        return n;
    for (;;) {
        int w = waitfor(0, 0, waitread | waitexcept);
        if (w <= 0)
            return n > 0 ? n : w;
        ssize_t r = ::recv(handle, buffer + n, count - n, MSG_PEEK | MSG_DONTWAIT);
        if (r > 0)
            return n + static_cast<int>(r);
        if (r == 0)
            return n > 0 ? n : -wsaeconnreset;
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return n;
        return n > 0 ? n : negativewsaerror();
    }
}

// Answers 1 with the byte left in place, 0 at the end of the stream or when nothing is there, and
// -1 when the timeout passes first.
int netsocket::peekbyte(char* buffer)
{
    if (pending > 0) {
        *buffer = recvbuffer[nextpending];
        return 1;
    }
    if (timeout != -1 && waitfor(timeout, 0, waitread | waitexcept) <= 0)
        return -1;
    for (;;) {
        ssize_t r = ::recv(handle, buffer, 1, MSG_PEEK);
        if (r >= 0)
            return static_cast<int>(r);
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return 0;
        return negativewsaerror();
    }
}

namespace {

int64_t steadymilliseconds()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

void netsocket::startdeadline()
{
    // A deadline of 0 means none, which is also the result of an endless timeout. With a timeout
    // of 5 at clock 100000 the deadline is 105000.
    deadline = timeout < 0 ? 0 : steadymilliseconds() + int64_t{timeout} * 1000;
}

// Turns the time left into arguments for waitfor: 2345 ms become 2 s and 345000 us. Without a
// deadline the whole timeout is allowed; false means the deadline has passed.
bool netsocket::waitallowance(int& seconds, int& microseconds) const
{
    seconds = timeout;
    microseconds = 0;
    if (deadline == 0 || timeout < 0)
        return true;
    int64_t left = deadline - steadymilliseconds();
    if (left <= 0)
        return false;
    seconds = static_cast<int>(std::min<int64_t>(left / 1000, timeout));
    microseconds = static_cast<int>(left % 1000) * 1000;
    return true;
}

// Answers the line's length with its terminator included, and adds no zero byte. 0 means the end
// of the stream or, with linetoolong set, a line that did not fit; -1 means the time ran out.
// Bytes taken before such an end are in `buffer` and no longer pending.
int netsocket::readline(char* buffer, int max)
{
    linetoolong = false;
    if (max <= 0)
        return 0;
    // The line's own bound starts at its first byte, unless the caller's runs.
    bool own = deadline == 0;
    // Only a deadline started in this call is cleared, so one the caller set keeps running over
    // several lines.
    auto done = [&](int result) {
        if (own)
            deadline = 0;
        return result;
    };
    int moved = 0;
    for (;;) {
        while (pending > 0) {
            char c = recvbuffer[nextpending++];
            pending--;
            buffer[moved++] = c;
            // Tested before the length, so a line of exactly `max` bytes fits: with `max` 4, "abc"
            // and its terminator answer 4, while "abcd" sets linetoolong and leaves its terminator
            // pending.
            if (c == terminator) {
                if (pending == 0)
                    nextpending = 0;
                return done(moved);
            }
            if (moved >= max) {
                // The rest of the line stays pending for the next call.
                if (pending == 0)
                    nextpending = 0;
                linetoolong = true;
                return done(0);
            }
        }
        nextpending = 0;
        // The wait for the first byte gets the whole timeout. After that the deadline is fixed, so
        // a peer sending one byte at a time can not stretch the line beyond it.
        if (own && moved > 0 && deadline == 0)
            startdeadline();
        int seconds, microseconds;
        if (!waitallowance(seconds, microseconds))
            return done(-1);
        if (timeout != -1 && waitfor(seconds, microseconds, waitread | waitexcept) <= 0)
            return done(-1);
        ssize_t r = ::recv(handle, receivebuffer(), buffersize, 0);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return done(r == 0 ? 0 : negativewsaerror());
        bytesread += static_cast<uint32_t>(r);
        pending = static_cast<int>(r);
    }
}

// Sends everything or answers a negative number; bytes already sent by then are counted in
// bytessent but not reported. The timeout applies to each wait for room, so a long transfer may
// take longer in total as long as the peer keeps reading.
int netsocket::write(const char* buffer, int count)
{
    if (count < 0)
        count = 0;
    int sent = 0;
    for (;;) {
        // Never blocks in send: a peer that reads nothing costs at most the timeout.
        ssize_t r = ::send(handle, buffer + sent, count - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (r < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                return negativewsaerror();
            r = 0;
        }
        bytessent += static_cast<uint32_t>(r);
        sent += static_cast<int>(r);
        if (sent >= count)
            return sent;
        if (waitfor(timeout, 0, waitwrite | waitexcept) <= 0)
            return -1;
    }
}

int netsocket::close()
{
    // Shutdown comes before the release because a watched descriptor stays open for now; the peer
    // still sees the connection end at once.
    if (handle != -1)
        ::shutdown(handle, SHUT_RDWR);
    releasehandle();
    connected = 0;
    pending = 0;
    nextpending = 0;
    readerror = 0;
    return 1;
}

// Completes a connection that accept left deferred: until `connected` is set here, waitfor answers
// 0. Clearing the flag makes a second call do nothing.
int netsocket::applyoptions()
{
    if (flags & deferredflag) {
        if (handle != -1)
            setconnectionoptions(handle, 1);
        flags &= ~static_cast<uint32_t>(deferredflag);
        connected = 1;
    }
    return 1;
}

void netsocket::setbusy(int flag)
{
    if (flag)
        flags |= busyflag;
    else
        flags &= ~static_cast<uint32_t>(busyflag);
}

refstring netsocket::localname() const
{
    sockaddr_in a;
    if (!endpointof(false, a))
        return refstring("0.0.0.0");
    refstring name = hostnameof(a);
    return name.isempty() ? machinename() : name;
}

refstring netsocket::localip() const
{
    sockaddr_in a;
    if (!endpointof(false, a))
        return refstring("0.0.0.0");
    return dotted(a.sin_addr);
}

int netsocket::localport() const
{
    sockaddr_in a;
    if (!endpointof(false, a))
        return 0;
    return ntohs(a.sin_port);
}

refstring netsocket::peerip() const
{
    sockaddr_in a;
    if (!endpointof(true, a))
        return refstring("0.0.0.0");
    return dotted(a.sin_addr);
}

refstring netsocket::peername() const
{
    sockaddr_in a;
    if (!endpointof(true, a))
        return refstring("");
    refstring name = hostnameof(a);
    return name.isempty() ? dotted(a.sin_addr) : name;
}

// ------------------------------------------------------------- clientsocket

clientsocket::clientsocket(uint32_t socketflags, char terminatorbyte)
    : netsocket(socketflags, terminatorbyte, kindclient), host(""), porttext("")
{
}

// The base destructor closes the descriptor without a shutdown, so a live connection is ended here
// first.
clientsocket::~clientsocket()
{
    if (connected)
        clientsocket::close();
}

int clientsocket::connect(const char* hostname, const char* portname)
{
    if (connected)
        disconnect();
    // A handle left from a failed set-up is not reused.
    releasehandle();
    pending = 0;
    nextpending = 0;

    // The port is checked before the host, so a bad one costs no name look-up.
    int portnumber = resolveport(portname);
    if (portnumber < 0) {
        errno = EINVAL;
        return negativewsaerror();
    }
    sockaddr_in a{};
    int err = 0;
    if (!resolvesockaddr(hostname, a, &err))
        return -err;
    a.sin_port = htons(static_cast<uint16_t>(portnumber));

    int fd = makesocket(flags & datagramflag);
    if (fd < 0)
        return negativewsaerror();
    int r = connectwithin(fd, a, timeout);
    if (r < 0) {
        ::close(fd);
        return r;
    }
    // The handle is stored only once the connection stands; the failures above close their own
    // descriptor or never made one.
    handle = fd;
    port = static_cast<uint16_t>(portnumber);
    setconnectionoptions(fd, 1);
    host = refstring(hostname ? hostname : "");
    porttext = refstring(portname ? portname : "");
    connected = 1;
    return 1;
}

int clientsocket::disconnect()
{
    close();
    return 1;
}

// ------------------------------------------------------------- listensocket

listensocket::listensocket(const char* address, const char* porttext, uint32_t socketflags,
                           char terminatorbyte)
    : netsocket(socketflags, terminatorbyte, kindlistening)
{
    if (address)
        bindaddress = refstring(address);
    setup(porttext);
}

listensocket::listensocket(const char* porttext, uint32_t socketflags, char terminatorbyte)
    : netsocket(socketflags, terminatorbyte, kindlistening)
{
    setup(porttext);
}

listensocket::~listensocket()
{
    listensocket::close();
}

// A burst of thousands of connections waits in the kernel while the accept
// loop catches up, instead of having its SYNs dropped and retried a second
// later; the system's somaxconn caps it.
constexpr int listenbacklog = 4096;

// On failure the object still exists, with no handle, accepthandle not set and the reason in
// binderror; accepthandle is set last, after bind and listen have both succeeded.
void listensocket::setup(const char* porttext)
{
    bool datagram = flags & datagramflag;
    // "0" asks for any free port (passive FTP data, tests); any other text
    // that is no port binds nothing.
    int portnumber = porttext && std::strcmp(porttext, "0") == 0 ? 0 : resolveport(porttext);
    if (portnumber < 0) {
        badport = true;
        binderror = EINVAL;
        handle = -1;
        return;
    }
    port = static_cast<uint16_t>(portnumber);
    handle = makesocket(datagram);
    if (handle < 0) {
        binderror = errno;
        handle = -1;
        return;
    }
    // Only TCP: on UDP the option lets a second socket share a port that is
    // in use, and take its datagrams, where bind should fail.
    if (portnumber != 0 && !datagram) {
        int one = 1;
        // Lets a restarted server bind its port while connections of the previous run are still in
        // TIME_WAIT.
        setsockopt(handle, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    sockaddr_in resolved{};
    if (!bindaddress.isempty() && resolvesockaddr(bindaddress.c_str(), resolved))
        a.sin_addr = resolved.sin_addr;
    a.sin_port = htons(static_cast<uint16_t>(portnumber));
    if (::bind(handle, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        (!datagram && ::listen(handle, listenbacklog) != 0)) {
        // Saved before releasehandle, whose close may change errno.
        binderror = errno;
        releasehandle();
        return;
    }
    // Read back from the kernel, which picked the number if port 0 was asked for.
    port = static_cast<uint16_t>(localport());
    accepthandle = handle;
}

// With a non-blocking listener, accept answers null instead of hanging when a connection that poll
// reported has vanished by the time it is taken.
void listensocket::acceptwithoutwait()
{
    if (handle == -1 || (flags & datagramflag))
        return;
    int f = ::fcntl(handle, F_GETFL);
    if (f != -1 && ::fcntl(handle, F_SETFL, f | O_NONBLOCK) == 0)
        nowait = true;
}

netsocket* listensocket::newconnection()
{
    return new netsocket(flags, terminator, kindaccepted);
}

// Answers a new socket that the caller owns, or null when nothing could be accepted; a descriptor
// made on the way is closed in that case.
netsocket* listensocket::accept()
{
    if (accepthandle == -1)
        return nullptr;
    bool datagram = flags & datagramflag;
    int fd = -1;
    ssize_t received = 0;
    sockaddr_in from{};
    if (datagram) {
        // The UDP "accept": a socket of its own on an ephemeral port, talking
        // to the sender of the first datagram.
        sockaddr_in local{};
        socklen_t len = sizeof local;
        if (getsockname(accepthandle, reinterpret_cast<sockaddr*>(&local), &len) != 0)
            return nullptr;
        // Keeps the listener's own address but lets the kernel choose a free port when the new
        // socket is bound.
        local.sin_port = 0;
        fd = makesocket(true);
        if (fd < 0)
            return nullptr;
        socklen_t fromlen = sizeof from;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
            ::close(fd);
            return nullptr;
        }
        do {
            received = ::recvfrom(accepthandle, receivebuffer(), buffersize, 0,
                                  reinterpret_cast<sockaddr*>(&from), &fromlen);
        } while (received < 0 && errno == EINTR);
        // Once connected, the new socket receives only this sender's datagrams, and the listener's
        // port stays free for others.
        if (received < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&from), fromlen) != 0) {
            ::close(fd);
            return nullptr;
        }
    } else {
        socklen_t fromlen = sizeof from;
        do {
            fd = ::accept4(accepthandle, reinterpret_cast<sockaddr*>(&from), &fromlen, SOCK_CLOEXEC);
        } while (fd < 0 && errno == EINTR);
        if (fd < 0)
            return nullptr;
    }
    bool deferred = flags & deferredflag;
    if (!deferred)
        setconnectionoptions(fd, 5);
    netsocket* s = newconnection();
    if (!s) {
        ::close(fd);
        return nullptr;
    }
    s->kind = kindaccepted;
    s->handle = fd;
    // Remembered now because getpeername fails once the connection has been reset; peerip can
    // still answer then.
    if (from.sin_family == AF_INET) {
        s->knownaddress[1] = from.sin_addr.s_addr;
        s->knownport[1] = from.sin_port;
        s->addressknown |= 2;
    }
    // A stream connection arrives on the listening port.
    s->port = datagram ? static_cast<uint16_t>(s->localport()) : port;
    // Options applied here count as applyoptions having run.
    if (!deferred)
        s->connected = 1;
    // The first datagram was read from the listener into the listener's buffer, so it is copied
    // over; the new socket's first read returns it.
    if (datagram)
        s->setpending(recvbuffer, static_cast<int>(received));
    return s;
}

// ---------------------------------------------------------- address functions

int resolvesockaddr(const char* name, sockaddr_in& address, int* wsaerror)
{
    address = sockaddr_in{};
    address.sin_family = AF_INET;
    if (wsaerror)
        *wsaerror = 0;
    if (!name || !*name) {
        if (wsaerror)
            *wsaerror = wsahost_not_found;
        return 0;
    }
    // An address in dotted form is settled here without asking the resolver.
    if (inet_pton(AF_INET, name, &address.sin_addr) == 1)
        return 1;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    // Naming one socket type keeps getaddrinfo from listing each address once per type; only the
    // first entry is used.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    int r = getaddrinfo(name, nullptr, &hints, &found);
    if (r != 0 || !found) {
        if (wsaerror)
            *wsaerror = r != 0 ? wsaerrorfromgai(r) : wsahost_not_found;
        return 0;
    }
    address.sin_addr = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr;
    freeaddrinfo(found);
    return 1;
}

int resolveport(const char* name)
{
    if (!name || !*name)
        return -1;
    if (isdigits(name)) {
        // The length limit keeps atoi from overflowing: "99999" still converts and fails the range
        // test, "00080" gives 80, and "000080" is refused. "0" is refused too, which is why setup
        // handles it before calling.
        if (strlen(name) > 5)
            return -1;
        int n = atoi(name);
        return n >= 1 && n <= 65535 ? n : -1;
    }
    // The reentrant look-up keeps its result in the local buffer, so threads do not overwrite each
    // other's entry. Its port is in network byte order.
    servent entry;
    servent* result = nullptr;
    char buffer[1024];
    if (getservbyname_r(name, "tcp", &entry, buffer, sizeof buffer, &result) != 0 || !result)
        return -1;
    int n = ntohs(static_cast<uint16_t>(result->s_port));
    return n >= 1 ? n : -1;
}

const char* listensocket::bindreason() const
{
    return badport ? notaport : std::strerror(binderror);
}

refstring resolvehost(const refstring& name)
{
    if (name.isempty())
        return refstring("0.0.0.0");
    in_addr a;
    if (inet_pton(AF_INET, name.c_str(), &a) == 1)
        return name;
    // Digits and dots that are no address are not looked up either.
    if (isdigitsanddots(name.c_str()))
        return refstring("0.0.0.0");
    sockaddr_in found{};
    if (!resolvesockaddr(name.c_str(), found))
        return refstring("0.0.0.0");
    return dotted(found.sin_addr);
}

// Gives its argument back when it is empty, is no IPv4 address or has no name, so the answer can
// be shown as it is.
refstring reverselookup(const refstring& address)
{
    if (address.isempty())
        return address;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    if (inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1)
        return address;
    refstring name = hostnameof(a);
    return name.isempty() ? address : name;
}

int waitsocket(int handle, int mask, int seconds, int microseconds)
{
    short events = 0;
    if (mask & netsocket::waitread)
        events |= POLLIN;
    if (mask & netsocket::waitwrite)
        events |= POLLOUT;
    if (mask & netsocket::waitexcept)
        events |= POLLPRI;
    return pollone(handle, events, pollmilliseconds(seconds, microseconds));
}

refstring machinename()
{
    char name[256];
    if (gethostname(name, sizeof name) != 0)
        return refstring("localhost");
    // gethostname may leave a name that was cut to fit without its closing zero.
    name[sizeof name - 1] = 0;
    return refstring(name);
}
