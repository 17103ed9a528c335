#include "core/linepiece.h"

#include <algorithm>
#include <cstring>

#include "core/netsocket.h"

namespace {

// Waits for input. The time-out bounds the wait for a piece's first byte and,
// from there (`have` > 0), the whole piece: a byte a second does not hold the
// connection. False when the time ran out or the connection failed.
bool awaitinput(netsocket& connection, int have, int timeoutseconds)
{
    int seconds = timeoutseconds, microseconds = 0;
    if (have > 0 && !connection.hasdeadline())
        connection.startdeadline();
    if (have > 0 && !connection.waitallowance(seconds, microseconds))
        return false;
    return connection.waitinput(seconds, microseconds) > 0;
}

// A TLS connection: its layer buffers, peeking there costs no system call.
int peekedpiece(netsocket& connection, char* buffer, int max, int timeoutseconds)
{
    int have = 0;
    auto fail = [&connection] {
        connection.cleardeadline();
        return -1;
    };
    while (have < max) {
        if (!awaitinput(connection, have, timeoutseconds))
            return fail();
        int n = connection.peek(buffer + have, max - have);
        if (n <= 0)
            return fail();
        const char* lf = static_cast<const char*>(std::memchr(buffer + have, '\n', static_cast<size_t>(n)));
        int take = lf ? static_cast<int>(lf - (buffer + have)) + 1 : n;
        // A CR that would fill the buffer waits for the next piece: split from
        // its LF it would make the line end look bare.
        if (!lf && have + take == max && buffer[have + take - 1] == '\r' && --take == 0)
            break;
        int r = connection.read(buffer + have, take);
        if (r <= 0)
            return fail();
        have += r;
        if (buffer[have - 1] == '\n')
            break;
    }
    connection.cleardeadline();
    return have;
}

} // namespace

int readlinepiece(netsocket& connection, char* buffer, int max, int timeoutseconds)
{
    if (!connection.bufferedinput())
        return peekedpiece(connection, buffer, max, timeoutseconds);
    int have = 0;
    auto fail = [&connection] {
        connection.cleardeadline();
        return -1;
    };
    // Lines are split out of the pending buffer; the socket is waited on and
    // read (one large receive) only when that buffer is empty.
    while (have < max) {
        if (connection.pendingcount() == 0) {
            if (!awaitinput(connection, have, timeoutseconds))
                return fail();
            int r = connection.fillpending();
            if (r == -1)
                continue;
            if (r <= 0)
                return fail();
        }
        const char* at = connection.recvbuffer + connection.nextpending;
        int n = std::min(connection.pendingcount(), max - have);
        const char* lf = static_cast<const char*>(std::memchr(at, '\n', static_cast<size_t>(n)));
        int take = lf ? static_cast<int>(lf - at) + 1 : n;
        // A CR that would fill the buffer waits for the next piece.
        if (!lf && have + take == max && at[take - 1] == '\r' && --take == 0)
            break;
        if (connection.read(buffer + have, take) != take)
            return fail();
        have += take;
        if (buffer[have - 1] == '\n')
            break;
    }
    connection.cleardeadline();
    return have;
}

void textendtracker::sent(const char* data, int count)
{
    if (count >= 2) {
        tail[0] = data[count - 2];
        tail[1] = data[count - 1];
    } else if (count == 1) {
        tail[0] = tail[1];
        tail[1] = data[0];
    }
}

const char* textendtracker::endline() const
{
    return tail[0] == '\r' && tail[1] == '\n' ? ".\r\n" : "\r\n.\r\n";
}
