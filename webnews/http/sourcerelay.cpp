// The loop's side of an answer's producer that a pool run handed over
// (httpsession::source, answersource.cpp): what is queued goes to the
// client first, and only then is the producer read, a few pieces a pass,
// so that it waits for its client; once its output has ended a program's
// end is awaited (a watch on its exit, else the sweep looks), and the
// request ends as the answer says.
#include <sys/epoll.h>
#include <unistd.h>

#include "core/locks.h"
#include "platform/spawn.h"
#include "webnews/http/httpsession.h"
#include "webnews/http/loopconn.h"

namespace httploop {

struct source : attachedrecord {
    source() : attachedrecord(sourcetag) {}
    int fd = -1;             // what the set watches: the producer, then a program's exit watch
    uint32_t events = 0;
    bool exitwatch = false;  // fd is the exit watch
};

namespace {

// Pieces read in one pass before the others get their turn.
constexpr int passpieces = 16;

void watch(loop& l, source& f, int fd, uint32_t events)
{
    if (f.fd != fd) {
        setwatch(l, f.fd, &f, f.events, 0);
        f.fd = fd;
    }
    if (fd != -1 && !setwatch(l, fd, &f, f.events, events))
        f.events = 0;
}

// The producer leaves the set (its exit watch is closed).
void unwatch(loop& l, source& f)
{
    int fd = f.fd;
    watch(l, f, -1, 0);
    if (f.exitwatch && fd != -1)
        ::close(fd);
    f.exitwatch = false;
}

} // namespace

void startsource(loop& l, conn& c, int64_t now)
{
    c.feed = new source;
    c.feed->c = &c;
    c.deadline = 0;
    setidle(l, c, 0);
    sourcestep(l, c, now);
}

void sourcestep(loop& l, conn& c, int64_t now)
{
    httpsession* s = c.s;
    source& f = *c.feed;
    if (!s->isrunning() || s->handle == -1) {
        finish(l, c);
        return;
    }
    uint64_t before = s->outsent;
    for (int pieces = 0; s->source.fd != -1 || s->outpending();) {
        if (s->outpending()) {
            int r = s->flushout();
            if (r < 0) {
                finish(l, c);
                return;
            }
            if (r == 0) {
                // The client reads slowly: the producer waits meanwhile.
                watch(l, f, -1, 0);
                setinterest(l, c, EPOLLOUT);
                if (s->outsent != before || !c.deadline)
                    c.deadline = idledeadline(*s, now);
                return;
            }
        }
        if (s->source.fd == -1)
            break;
        if (++pieces > passpieces) {
            setinterest(l, c, 0);
            watch(l, f, s->source.fd, EPOLLIN);
            return;
        }
        ssize_t n = s->readsource();
        if (n == httpsession::loopagain) {
            setinterest(l, c, 0);
            c.deadline = 0;
            watch(l, f, s->source.fd, EPOLLIN);
            return;
        }
        if (n == 0) {
            // Out of the set before it is closed.
            watch(l, f, -1, 0);
            ::close(s->source.fd);
            s->source.fd = -1;
        }
    }
    // Its output has ended and is out: a program is awaited to its end.
    setinterest(l, c, 0);
    c.deadline = 0;
    pid_t child = s->source.child;
    if (child != -1 && !childended(child)) {
        if (!f.exitwatch) {
            int w = childexitwatch(child);
            if (w != -1) {
                watch(l, f, w, EPOLLIN);
                f.exitwatch = true;
            }
        }
        return; // without a watch the sweep looks again
    }
    unwatch(l, f);
    delete c.feed;
    c.feed = nullptr;
    try {
        s->endsource();
    } catch (...) {
        leavealllocks();
        s->session::close();
    }
    drive(l, c, now);
}

void dropsource(loop& l, conn& c)
{
    if (c.feed) {
        unwatch(l, *c.feed);
        delete c.feed;
        c.feed = nullptr;
    }
    c.s->dropsource();
}

} // namespace httploop
