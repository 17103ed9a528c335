/*
 * Both ends of a line-based Unix socket. The server binds the socket file and hands out
 * descriptors of permitted peers; controlconnect makes the client's descriptor. Either kind goes
 * into a controlchannel, which owns and closes it, and which keeps received bytes in a buffer
 * between calls, since one recv may bring half a line or several. The escape functions keep line
 * breaks inside a field from ending its line.
 */
#include "platform/controlsocket.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

bool makeaddress(sockaddr_un& address, const char* path)
{
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    size_t n = std::strlen(path);
    // The path must leave room for the terminating NUL, which the memset above has already
    // supplied.
    if (n == 0 || n >= sizeof address.sun_path) {
        errno = ENAMETOOLONG;
        return false;
    }
    std::memcpy(address.sun_path, path, n);
    return true;
}

} // namespace

controlserver::~controlserver()
{
    close();
}

int controlserver::open(const char* path)
{
    // Drops a socket held from an earlier call, together with its file.
    close();
    sockaddr_un address;
    if (!makeaddress(address, path))
        return 0;
    int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s < 0)
        return 0;
    struct stat st;
    // Only a socket is removed. Any other kind of file at this path stays, and bind then fails
    // with EADDRINUSE.
    if (::lstat(path, &st) == 0 && S_ISSOCK(st.st_mode))
        ::unlink(path);
    // The file is made with mode 0600 from the start; chmod afterwards would
    // leave a moment in which others could connect.
    mode_t old = ::umask(0177);
    int rc = ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::umask(old);
    if (rc != 0 || ::chmod(path, 0600) != 0 || ::listen(s, 16) != 0) {
        int e = errno;
        ::close(s);
        errno = e;
        return 0;
    }
    // The members are set only after every step has succeeded, so after a failure the object
    // counts as closed and close() removes no file.
    listenfd = s;
    socketpath = path;
    return 1;
}

long controlserver::peeruid(int connection)
{
    // The kernel records these credentials when the connection is made; the peer does not send
    // them itself.
    ucred cred;
    socklen_t length = sizeof cred;
    if (::getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0)
        return -1;
    return static_cast<long>(cred.uid);
}

int controlserver::accept()
{
    if (listenfd < 0)
        return -1;
    for (;;) {
        // The listening socket is non-blocking, so an empty queue ends the loop with EAGAIN. On
        // Linux the accepted descriptor does not inherit that mode.
        int c = ::accept4(listenfd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        long uid = peeruid(c);
        // A refused peer does not end the call: the loop goes on to the next waiting connection
        // until one is permitted or none is left.
        if (uid < 0 || (uid != 0 && static_cast<uid_t>(uid) != ::geteuid())) {
            ::close(c);
            continue;
        }
        return c;
    }
}

void controlserver::close()
{
    // The file is removed only together with an open socket, so a second call, or one on a server
    // that never opened, touches nothing.
    if (listenfd >= 0) {
        ::close(listenfd);
        listenfd = -1;
        ::unlink(socketpath.c_str());
    }
}

int controlconnect(const char* path)
{
    sockaddr_un address;
    if (!makeaddress(address, path))
        return -1;
    int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return -1;
    for (;;) {
        if (::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
            return s;
        if (errno == EINTR)
            continue;
        int e = errno;
        ::close(s);
        errno = e;
        return -1;
    }
}

controlchannel::~controlchannel()
{
    close();
}

void controlchannel::close()
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

bool controlchannel::readable(int timeoutms)
{
    // A complete buffered line must be looked for before polling, because its bytes have already
    // left the socket and poll would not report them. A closed or ended channel also answers true,
    // so that the caller goes on to readline and learns of the end.
    if (buffer.find('\n') != std::string::npos || ended)
        return true;
    if (fd < 0)
        return true;
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, timeoutms) > 0;
}

int controlchannel::readline(std::string& line, int timeoutms, size_t maxlength)
{
    // The deadline is fixed once for the whole line, so a peer that sends single bytes cannot
    // extend it. The steady clock is not affected by changes of the system time.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutms < 0 ? 0 : timeoutms);
    for (;;) {
        size_t end = buffer.find('\n');
        if (end != std::string::npos) {
            // Nothing is taken out of the buffer here, so a further call with the same limit fails
            // again.
            if (end > maxlength)
                return -1;
            line.assign(buffer, 0, end);
            // Bytes after the newline stay for the next call: "a\nb\n" received at once gives "a"
            // now and "b" next time without another recv.
            buffer.erase(0, end + 1);
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            return 1;
        }
        // Checked before each recv, so the buffer never grows past maxlength plus one chunk of
        // 4096 bytes.
        if (buffer.size() > maxlength)
            return -1;
        if (ended || fd < 0)
            return 0;
        int wait = -1;
        if (timeoutms >= 0) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                              std::chrono::steady_clock::now());
            // With a limit of 0 this is reached at once, so such a call answers only from the
            // buffer. A partial line is kept, and a later call continues it.
            if (left.count() <= 0)
                return -1;
            wait = static_cast<int>(left.count());
        }
        pollfd p{fd, POLLIN, 0};
        int r = ::poll(&p, 1, wait);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return -1;
        char chunk[4096];
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        // End of input and a receive error both set the flag, and the next pass answers 0. Text
        // without a closing newline is not delivered as a line.
        if (n <= 0) {
            ended = true;
            continue;
        }
        buffer.append(chunk, static_cast<size_t>(n));
    }
}

bool controlchannel::writeline(const std::string& text)
{
    if (fd < 0)
        return false;
    std::string data = text + "\n";
    size_t done = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (done < data.size()) {
        // MSG_NOSIGNAL turns a write to a closed peer into EPIPE instead of a SIGPIPE that could
        // end the process. MSG_DONTWAIT keeps a full socket from blocking past the deadline.
        ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                              std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return false;
            // The result of poll is not needed: the next send shows whether there is room, and the
            // deadline is tested again if there is none.
            pollfd p{fd, POLLOUT, 0};
            ::poll(&p, 1, static_cast<int>(left.count()));
            continue;
        }
        return false;
    }
    return true;
}

bool controlchannel::peerclosed()
{
    if (ended)
        return true;
    if (fd < 0)
        return true;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0)
        return false;
    if (p.revents & (POLLHUP | POLLERR))
        return true;
    char c;
    // Peeking leaves the byte in the socket for readline. Only a result of 0 means the end of
    // input; an error does not count as a close here.
    ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0;
}

std::string controlescape(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        // The backslash itself must be doubled, or the text C:\new would come back with a newline
        // in place of "\n".
        case '\\': out += "\\\\"; break;
        case '\r': out += "\\r"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        default: out += c;
        }
    }
    return out;
}

std::string controlunescape(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        // A single backslash at the very end has nothing to escape and is kept as it stands.
        if (c != '\\' || i + 1 == text.size()) {
            out += c;
            continue;
        }
        char n = text[++i];
        // An unknown escape loses only its backslash, so "\x" gives "x"; the same branch turns a
        // doubled backslash into one.
        out += n == 'r' ? '\r' : n == 'n' ? '\n' : n == 't' ? '\t' : n;
    }
    return out;
}
