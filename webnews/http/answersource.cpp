// An answer's producer handed from a pool run to the connection's loop: a
// program's output pipe, or the proxy's upstream socket, once the answer
// has passed what may wait for its client in memory and on disk. The loop
// reads it only as the client takes what is queued, so the producer waits
// on its own descriptor (back-pressure), and nothing is cut: the rest of the
// answer arrives whole whenever the client reads. The request ends with it.
#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "platform/spawn.h"
#include "webnews/http/httpsession.h"

void httpsession::handsource(int fd, pid_t child, uint64_t left, bool lengthknown)
{
    int f = ::fcntl(fd, F_GETFL);
    if (f != -1)
        ::fcntl(fd, F_SETFL, f | O_NONBLOCK);
    source.fd = fd;
    source.child = child;
    source.left = left;
    source.lengthknown = lengthknown;
    source.cut = false;
    source.ended = false;
    // The target was for the gateway alone: while the answer waits for its
    // client the connection holds its socket and this descriptor, no more.
    closetarget();
}

ssize_t httpsession::readsource()
{
    // The proxy's answer ends at its length; a program's output is read
    // (and what comes after its length dropped) to its end.
    if (source.child == -1 && source.lengthknown && source.left == 0) {
        source.ended = true;
        return 0;
    }
    char piece[65536];
    size_t want = source.left > 0 ? static_cast<size_t>(std::min<uint64_t>(source.left, sizeof piece)) : sizeof piece;
    ssize_t n;
    do {
        n = ::read(source.fd, piece, want);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return loopagain;
    if (n <= 0) {
        // Without a length the producer's clean end ends the answer; a
        // reset, or an end short of the length, is a cut answer.
        source.cut = n < 0 || (source.lengthknown && source.left > 0);
        source.ended = true;
        return 0;
    }
    activitytime = now();
    size_t take = static_cast<size_t>(std::min<uint64_t>(static_cast<uint64_t>(n), source.left));
    if (take > 0) {
        queuebytes(piece, take);
        source.left -= take;
    }
    return n;
}

void httpsession::endsource()
{
    if (source.child != -1) {
        reapended(source.child);
        gatewayrunning.store(0);
        // The program's standard input.
        dropspool();
    }
    if (source.cut || !source.lengthknown)
        keepalive = 0;
    source = answersource{};
    finishbody();
    endrequest();
}

void httpsession::dropsource()
{
    if (source.fd != -1)
        ::close(source.fd);
    if (source.child != -1) {
        if (childended(source.child))
            reapended(source.child);
        else
            endchild(source.child);
        gatewayrunning.store(0);
    }
    source = answersource{};
}
