// The loop's I/O on a web connection, plain or TLS, and the TLS handshake
// the loop drives as the peer's bytes come: nothing here waits.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <sys/epoll.h>
#include <sys/socket.h>

#include "core/configfile.h"
#include "webnews/http/httpsession.h"

ssize_t httpsession::looprecv(char* buffer, size_t count)
{
    if (tlsactive()) {
        int r = tlsreadsome(buffer, static_cast<int>(std::min<size_t>(count, INT_MAX)));
        recvneedswrite = r == tlsagain && tlswantswrite();
        if (r == tlsagain)
            return loopagain;
        // Ended without close_notify: the end of input all the same (a
        // body cut short is met as one).
        if (r < -1)
            return 0;
        return r;
    }
    for (;;) {
        ssize_t r = ::recv(handle, buffer, count, MSG_DONTWAIT);
        if (r >= 0)
            return r;
        if (errno == EINTR)
            continue;
        return errno == EAGAIN || errno == EWOULDBLOCK ? loopagain : -1;
    }
}

ssize_t httpsession::loopsend(const char* data, size_t count, bool more)
{
    if (tlsactive()) {
        int r = tlswritesome(data, static_cast<int>(std::min<size_t>(count, 1 << 20)));
        sendneedsread = r == tlsagain && !tlswantswrite();
        if (r == tlsagain)
            return loopagain;
        return r > 0 ? r : -1;
    }
    for (;;) {
        ssize_t r = ::send(handle, data, count, MSG_NOSIGNAL | MSG_DONTWAIT | (more ? MSG_MORE : 0));
        if (r >= 0)
            return r;
        if (errno == EINTR)
            continue;
        return errno == EAGAIN || errno == EWOULDBLOCK ? loopagain : -1;
    }
}

int httpsession::loophandshake()
{
    int r = tlshandshakestep();
    if (r == tlsagain)
        return 0;
    handshaking = false;
    if (r == 1)
        tlson = 1;
    else
        debuglog("HTTP Enable SSL failed");
    // The request that asked for the switch is logged also when it failed;
    // one still to be served after it is logged when it is.
    if (endafterhandshake || (r != 1 && handoff != fromhead)) {
        endafterhandshake = 0;
        handoff = fromhead;
        configpin pin(config);
        endrequest();
    }
    if (r != 1 || !connected)
        return -1;
    // After an upgrade the next head is timed from its first byte; on the
    // HTTPS port the first head keeps the deadline that began at the accept.
    if (requestcount > 0)
        headdeadline = 0;
    return 1;
}

uint32_t httpsession::loopinterest(uint32_t events) const
{
    if (!events || !tlsactive())
        return events;
    if (handshaking)
        return (tlswantswrite() ? EPOLLOUT : EPOLLIN) | EPOLLRDHUP;
    if ((events & EPOLLIN) && recvneedswrite)
        events |= EPOLLOUT;
    if ((events & EPOLLOUT) && sendneedsread)
        events |= EPOLLIN;
    return events;
}
