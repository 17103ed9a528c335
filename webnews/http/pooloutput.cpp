// What a pool thread produces for the client (a program's or an extension's
// answer, a proxied one) never goes to the socket from the pool: it is
// handed to the connection's loop, which writes it as the client takes it.
// A client that reads slowly or not at all costs memory up to handmemory,
// then space in an unnamed file, but never a pool thread.
#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "platform/durablefile.h"
#include "webnews/http/httploop.h"
#include "webnews/http/httpsession.h"

namespace {

// Pieces in memory are joined up to this size.
constexpr size_t joinlimit = 64 * 1024;

} // namespace

bool httpsession::poolput(const char* data, size_t length)
{
    bool tell = false;
    int file = -1;
    uint64_t at = 0;
    {
        std::lock_guard<std::mutex> hold(handed.guard);
        if (handed.closed)
            return false;
        if (handed.memory + length <= handmemory) {
            outpiece* last = handed.pieces.empty() ? nullptr : &handed.pieces.back();
            if (last && last->fd == -1 && last->bytes.size() + length <= joinlimit) {
                last->bytes.append(data, length);
            } else {
                outpiece p;
                p.bytes.assign(data, length);
                handed.pieces.push_back(std::move(p));
            }
            handed.memory += length;
            tell = !handed.notified;
            handed.notified = true;
        } else {
            if (handed.fileend + length > handfilemax)
                return false;
            if (handed.file == -1)
                handed.file = makespoolfile();
            if (handed.file == -1)
                return false;
            // Only this thread appends: the bytes go in outside the lock.
            file = handed.file;
            at = handed.fileend;
        }
    }
    if (file != -1) {
        size_t done = 0;
        while (done < length) {
            ssize_t w = ::pwrite(file, data + done, length - done, static_cast<off_t>(at + done));
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0)
                return false;
            done += static_cast<size_t>(w);
        }
        std::lock_guard<std::mutex> hold(handed.guard);
        if (handed.closed)
            return false;
        outpiece* last = handed.pieces.empty() ? nullptr : &handed.pieces.back();
        if (last && last->fd != -1 && last->offset + last->count == at) {
            last->count += length;
        } else {
            outpiece p;
            if (!p.setfile(file, at, length))
                return false;
            handed.pieces.push_back(std::move(p));
        }
        handed.fileend = at + length;
        tell = !handed.notified;
        handed.notified = true;
    }
    if (tell)
        httploop::outputready(this);
    return true;
}

bool httpsession::poolputfile(int fd, uint64_t offset, uint64_t count)
{
    // A file the request opened is sent from its own descriptor: nothing is
    // copied.
    outpiece p;
    if (!p.setfile(fd, offset, count))
        return false;
    bool tell;
    {
        std::lock_guard<std::mutex> hold(handed.guard);
        if (handed.closed) {
            ::close(p.fd);
            return false;
        }
        handed.pieces.push_back(std::move(p));
        tell = !handed.notified;
        handed.notified = true;
    }
    if (tell)
        httploop::outputready(this);
    return true;
}

bool httpsession::takeoutput(bool all)
{
    std::lock_guard<std::mutex> hold(handed.guard);
    bool took = false;
    if (all || outq.empty()) {
        // Told again of what comes next.
        handed.notified = false;
        took = !handed.pieces.empty();
        for (outpiece& p : handed.pieces)
            outq.push_back(std::move(p));
        handed.pieces.clear();
        handed.memory = 0;
    }
    if (all) {
        // The run is over: the next one starts afresh.
        if (handed.file != -1)
            ::close(handed.file);
        handed.file = -1;
        handed.fileend = 0;
        handed.closed = false;
    }
    return took;
}

void httpsession::closeoutput()
{
    std::lock_guard<std::mutex> hold(handed.guard);
    handed.closed = true;
}

void httpsession::clearhanded()
{
    std::lock_guard<std::mutex> hold(handed.guard);
    for (outpiece& p : handed.pieces)
        if (p.fd != -1)
            ::close(p.fd);
    handed.pieces.clear();
    handed.memory = 0;
    if (handed.file != -1)
        ::close(handed.file);
    handed.file = -1;
}
