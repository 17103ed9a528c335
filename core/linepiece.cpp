#include "core/linepiece.h"

#include <cstring>

#include "core/netsocket.h"

int readlinepiece(netsocket& connection, char* buffer, int max, int timeoutseconds)
{
    int have = 0;
    // The time-out bounds the wait for a piece's first byte and, from there,
    // the whole piece: a byte a second does not hold the connection.
    auto fail = [&connection] {
        connection.cleardeadline();
        return -1;
    };
    while (have < max) {
        int seconds = timeoutseconds, microseconds = 0;
        if (have > 0 && !connection.hasdeadline())
            connection.startdeadline();
        if (have > 0 && !connection.waitallowance(seconds, microseconds))
            return fail();
        if (connection.waitinput(seconds, microseconds) <= 0)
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
