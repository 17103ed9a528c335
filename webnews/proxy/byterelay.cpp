/*
 * Runs one loop on the calling thread that polls the sides still open, reads a piece from a ready
 * side and writes all of it to the other before reading again. One buffer therefore serves both
 * directions, and a slow receiver holds up both. The poll timeout brings control back to keepgoing
 * when nothing moves.
 */
#include "webnews/proxy/byterelay.h"

#include <cerrno>
#include <poll.h>
#include <sys/socket.h>

namespace {

constexpr int chunk = 8192;
constexpr int pollms = 1000;

// Writes all of it, waiting for room on a non-blocking socket; false on
// failure or when asked to stop.
bool sendall(int fd, const char* data, ssize_t n, const std::function<bool()>& keepgoing)
{
    while (n > 0) {
        ssize_t w = ::send(fd, data, static_cast<size_t>(n), MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR)
            continue;
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!keepgoing())
                return false;
            // The result of poll is not needed: the next send finds out whether there is room, and
            // a timeout leads back to keepgoing.
            pollfd p{fd, POLLOUT, 0};
            ::poll(&p, 1, pollms);
            continue;
        }
        if (w <= 0)
            return false;
        data += w;
        n -= w;
    }
    return true;
}

} // namespace

int relaybytes(int a, int b, const relaycounts& counts, const std::function<bool()>& keepgoing)
{
    int fds[2] = {a, b};
    std::atomic<uint32_t>* counters[2] = {counts.atob, counts.btoa};
    bool open[2] = {true, true}; // input of side i still flowing
    char buffer[chunk];
    while (open[0] || open[1]) {
        if (!keepgoing())
            return 0;
        pollfd p[2];
        int n = 0;
        // Maps a poll slot to its side: with side 0 finished, slot 0 holds side 1.
        int side[2];
        for (int i = 0; i < 2; ++i)
            if (open[i]) {
                p[n] = {fds[i], POLLIN, 0};
                side[n++] = i;
            }
        int r = ::poll(p, static_cast<nfds_t>(n), pollms);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            return 0;
        for (int k = 0; k < n; ++k) {
            // Hang-ups and errors count as well as input; recv then tells which it was.
            if (!p[k].revents)
                continue;
            int i = side[k];
            ssize_t got = ::recv(fds[i], buffer, sizeof buffer, 0);
            if (got < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
            if (got < 0)
                return 0;
            if (got == 0) {
                // No longer polled, as an ended input would report ready at once every time.
                open[i] = false;
                ::shutdown(fds[1 - i], SHUT_WR);
                continue;
            }
            if (!sendall(fds[1 - i], buffer, got, keepgoing))
                return 0;
            // Counted only after the whole piece was sent; a null counter is skipped.
            if (counters[i])
                counters[i]->fetch_add(static_cast<uint32_t>(got), std::memory_order_relaxed);
        }
    }
    return 1;
}
