// A CONNECT tunnel's relay on the loop: bytes move between the client and
// the upstream socket as either side takes them, at most one read's worth
// waiting each way, and each side's end is passed on to the other.
#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/epoll.h>
#include <sys/socket.h>

#include "core/locks.h"
#include "webnews/http/httpsession.h"
#include "webnews/http/loopconn.h"

namespace httploop {

struct relay : attachedrecord {
    relay() : attachedrecord(relaytag) {}
    int fd = -1;               // the upstream socket (the session's tunnelfd)
    uint32_t events = 0;       // the upstream side's interest
    std::string up, down;      // client to upstream, upstream to client
    bool clientended = false, upstreamended = false; // input ended
    bool upshut = false, downshut = false;           // the end passed on
    bool failed = false;
    uint64_t in = 0, out = 0;
};

namespace {

void setrelayinterest(loop& l, relay& r, uint32_t events)
{
    if (!setwatch(l, r.fd, static_cast<attachedrecord*>(&r), r.events, events))
        r.failed = true;
}

// Moves what `from` has to `to` until one of them would wait; once the
// input ended and all of it is out, `to` hears the end. False on a failure.
bool pump(int from, int to, std::string& pending, bool& ended, bool& shut, uint64_t& moved,
          std::atomic<uint32_t>& counted)
{
    char piece[16384];
    for (;;) {
        while (!pending.empty()) {
            ssize_t w = ::send(to, pending.data(), pending.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (w < 0 && errno == EINTR)
                continue;
            if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                return true;
            if (w <= 0)
                return false;
            pending.erase(0, static_cast<size_t>(w));
            moved += static_cast<uint64_t>(w);
            counted += static_cast<uint32_t>(w);
        }
        if (ended)
            break;
        ssize_t r = ::recv(from, piece, sizeof piece, MSG_DONTWAIT);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return true;
        if (r < 0)
            return false;
        if (r == 0) {
            ended = true;
            break;
        }
        pending.append(piece, static_cast<size_t>(r));
    }
    if (!shut) {
        ::shutdown(to, SHUT_WR);
        shut = true;
    }
    return true;
}

} // namespace

void endrelay(loop& l, conn& c)
{
    relay* r = c.tunnel;
    c.tunnel = nullptr;
    setrelayinterest(l, *r, 0);
    try {
        c.s->endtunnel(r->in, r->out);
    } catch (...) {
        leavealllocks();
    }
    delete r;
}

void relaystep(loop& l, conn& c)
{
    relay& r = *c.tunnel;
    httpsession* s = c.s;
    if (!r.failed)
        r.failed = !pump(c.fd, r.fd, r.up, r.clientended, r.upshut, r.in, s->bytesread) ||
                   !pump(r.fd, c.fd, r.down, r.upstreamended, r.downshut, r.out, s->bytessent);
    if (r.failed || (r.upshut && r.downshut) || !s->isrunning()) {
        endrelay(l, c);
        finish(l, c);
        return;
    }
    s->activitytime = s->now();
    uint32_t client = (!r.clientended && r.up.empty() ? EPOLLIN : 0u) | (r.down.empty() ? 0u : EPOLLOUT);
    uint32_t upstream = (!r.upstreamended && r.down.empty() ? EPOLLIN : 0u) | (r.up.empty() ? 0u : EPOLLOUT);
    setinterest(l, c, client);
    setrelayinterest(l, r, upstream);
    if (r.failed) {
        endrelay(l, c);
        finish(l, c);
    }
}

void startrelay(loop& l, conn& c)
{
    auto* r = new relay;
    r->c = &c;
    r->fd = c.s->tunnelfd;
    int f = ::fcntl(r->fd, F_GETFL);
    if (f != -1)
        ::fcntl(r->fd, F_SETFL, f | O_NONBLOCK);
    c.tunnel = r;
    c.deadline = 0;
    setidle(l, c, 0);
    setinterest(l, c, EPOLLIN);
    setrelayinterest(l, *r, EPOLLIN);
    if (!c.events || r->failed) {
        endrelay(l, c);
        finish(l, c);
    }
}

} // namespace httploop
