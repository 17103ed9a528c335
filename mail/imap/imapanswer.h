// The untagged part of an answer that may be large (FETCH): gathered in one
// buffer of at most `chunk` bytes and sent each time it fills, so a message
// of any size costs one buffer and a client that reads nothing holds the
// sender on the socket, not in memory. While nothing has been sent and the
// whole stays within `keeplimit`, the answer is kept whole for the result
// cache. A small answer leaves in one write together with its tagged line.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

class netsocket;

class imapanswer {
public:
    // Fills of this size leave as one write.
    static constexpr size_t chunk = 256 * 1024;

    // keeplimit 0: never kept.
    imapanswer(netsocket& connection, size_t keeplimit);
    imapanswer(const imapanswer&) = delete;
    imapanswer& operator=(const imapanswer&) = delete;

    void add(const char* data, size_t count);
    void add(const std::string& text) { add(text.data(), text.size()); }
    // Room at the end of the buffer for up to `wanted` bytes (sending what
    // it holds when it is full): its start, with `room` set to at least 1
    // and at most `wanted`; null when a send failed. grow() takes the bytes
    // put there.
    char* space(size_t wanted, size_t& room);
    void grow(size_t count);
    // Sends what waits and then `last`, in one write when they fit a chunk.
    // False when a send failed (now or before).
    bool finish(const std::string& last);

    // The whole answer while it is kept for the cache; else empty.
    bool kept() const { return keeping; }
    std::string_view text() const { return {buffer.get(), used}; }
    // A send failed (timeout or connection error): the rest is dropped.
    bool failed() const { return broken; }

private:
    bool send(const char* data, size_t count);
    bool flush();
    void reserve(size_t needed);
    void count(size_t added);

    netsocket& connection;
    size_t keeplimit;
    bool keeping;
    bool broken = false;
    size_t total = 0;     // bytes of the answer so far
    size_t used = 0;      // bytes waiting in buffer
    size_t capacity = 0;  // grows with the answer, up to chunk
    std::unique_ptr<char[]> buffer;
};
