#include "core/linepiece.h"

#include <cstring>

#include "core/netsocket.h"

int readlinepiece(netsocket& connection, char* buffer, int max, int timeoutseconds)
{
    int have = 0;
    while (have < max) {
        if (connection.waitinput(timeoutseconds, 0) <= 0)
            return -1;
        int n = connection.peek(buffer + have, max - have);
        if (n <= 0)
            return -1;
        const char* lf = static_cast<const char*>(std::memchr(buffer + have, '\n', static_cast<size_t>(n)));
        int take = lf ? static_cast<int>(lf - (buffer + have)) + 1 : n;
        // A CR that would fill the buffer waits for the next piece: split from
        // its LF it would make the line end look bare.
        if (!lf && have + take == max && buffer[have + take - 1] == '\r' && --take == 0)
            break;
        int r = connection.read(buffer + have, take);
        if (r <= 0)
            return -1;
        have += r;
        if (buffer[have - 1] == '\n')
            break;
    }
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
