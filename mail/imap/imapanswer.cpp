/*
 * Collects an answer in a growing buffer and writes it to the socket whenever a full chunk has
 * gathered. Both add and direct writers go through space, which makes room, and grow, which counts
 * the bytes. The first failed write sets broken for good, and later output is dropped.
 */
#include "mail/imap/imapanswer.h"

#include <cstring>

#include "core/netsocket.h"

imapanswer::imapanswer(netsocket& socket, size_t limit) : connection(socket), keeplimit(limit), keeping(limit > 0) {}

bool imapanswer::send(const char* data, size_t count)
{
    // Any send, even the one in finish, ends keeping, and flush empties the buffer; a caller that
    // wants the text for its cache must take it before finish.
    keeping = false;
    while (!broken && count > 0) {
        // The socket takes an int; a chunk is far below it.
        int piece = count > (1u << 30) ? (1 << 30) : static_cast<int>(count);
        if (connection.write(data, piece) != piece)
            broken = true;
        data += piece;
        count -= static_cast<size_t>(piece);
    }
    return !broken;
}

bool imapanswer::flush()
{
    bool ok = send(buffer.get(), used);
    used = 0;
    return ok;
}

void imapanswer::reserve(size_t needed)
{
    if (needed <= capacity)
        return;
    // Small answers stay small; large ones reach a chunk in a few steps.
    size_t grown = capacity < 4096 ? 4096 : capacity * 4;
    while (grown < needed)
        grown *= 2;
    if (grown > chunk)
        grown = chunk;
    std::unique_ptr<char[]> bigger(new char[grown]);
    if (used)
        memcpy(bigger.get(), buffer.get(), used);
    buffer = std::move(bigger);
    capacity = grown;
}

void imapanswer::count(size_t added)
{
    total += added;
    if (total > keeplimit)
        keeping = false;
}

void imapanswer::add(const char* data, size_t count)
{
    while (count > 0 && !broken) {
        size_t room = 0;
        char* to = space(count, room);
        if (!to)
            return;
        memcpy(to, data, room);
        grow(room);
        data += room;
        count -= room;
    }
}

char* imapanswer::space(size_t wanted, size_t& room)
{
    room = 0;
    if (broken)
        return nullptr;
    if (used == chunk && !flush())
        return nullptr;
    size_t limit = chunk - used;
    if (wanted > limit)
        wanted = limit;
    // A request for 0 still gets one byte, which fits because a full buffer was flushed above.
    if (wanted == 0)
        wanted = 1;
    reserve(used + wanted);
    room = wanted;
    return buffer.get() + used;
}

void imapanswer::grow(size_t added)
{
    used += added;
    count(added);
}

bool imapanswer::finish(const std::string& last)
{
    if (broken)
        return false;
    if (used + last.size() <= chunk) {
        add(last);
        return flush();
    }
    return flush() && send(last.data(), last.size());
}
