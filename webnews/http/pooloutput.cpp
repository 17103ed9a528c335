// What a pool thread produces for the client (a program's or an extension's
// answer, a proxied one) never goes to the socket from the pool: it is
// handed to the connection's loop, which writes it as the client takes it.
// A client that reads slowly or not at all costs memory up to handmemory,
// then space in one unnamed file within its address's share of what waits
// on disk; past that its producer waits for it, never a pool thread for
// long: a program's output pipe and the proxy's upstream socket go to the
// loop (handsource), and a producer inside the process (an extension, a
// script page) waits parked, counted outside the pool's threads.
#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "core/peershares.h"
#include "platform/durablefile.h"
#include "webnews/http/httploop.h"
#include "webnews/http/httpsession.h"
#include "webnews/http/requestpool.h"

namespace {

// Pieces in memory are joined up to this size.
constexpr size_t joinlimit = 64 * 1024;
// The space of sent bytes is let go in steps of at least this.
constexpr uint64_t freestep = 256 * 1024;

} // namespace

httpsession::outfile::~outfile()
{
    if (fd != -1)
        ::close(fd);
    if (!address.empty())
        peershares::give(address, peershares::waitinganswers, static_cast<int64_t>(written.load() - sent));
}

void httpsession::outfile::sentupto(uint64_t end)
{
    if (address.empty() || end <= sent)
        return;
    peershares::give(address, peershares::waitinganswers, static_cast<int64_t>(end - sent));
    sent = end;
    uint64_t upto = end & ~uint64_t{4095};
    if (upto - freed >= freestep) {
        ::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(freed),
                    static_cast<off_t>(upto - freed));
        freed = upto;
    }
}

bool httpsession::outpiece::setfile(int from, uint64_t at, uint64_t length)
{
    int own = ::fcntl(from, F_DUPFD_CLOEXEC, 0);
    if (own == -1)
        return false;
    file = std::make_shared<outfile>(own);
    offset = at;
    count = length;
    return true;
}

httpsession::putresult httpsession::poolput(const char* data, size_t length, bool handing)
{
    // In pieces, so that a large write (a whole page of server-side
    // includes) waits for room a piece at a time.
    putresult answer = putdone;
    while (length > 0) {
        size_t n = std::min(length, joinlimit);
        // Once past the bounds, the rest is kept in memory with it: the
        // producer stops after this write.
        putresult r = poolputpiece(data, n, handing && answer != putfull);
        if (r == putfailed)
            return putfailed;
        if (r == putfull)
            answer = putfull;
        data += n;
        length -= n;
    }
    return answer;
}

httpsession::putresult httpsession::poolputpiece(const char* data, size_t length, bool handing)
{
    bool tell = false;
    std::shared_ptr<outfile> file;
    uint64_t at = 0;
    {
        std::unique_lock<std::mutex> hold(handed.guard);
        for (;;) {
            if (handed.closed)
                return putfailed;
            if (handed.memory + length <= handmemory)
                break;
            // Past memory: the file, within the share of what waits on disk.
            if (!handed.file) {
                int fd = makespoolfile();
                if (fd != -1) {
                    handed.file = std::make_shared<outfile>(fd);
                    handed.file->address = peeraddress.c_str();
                }
            }
            if (handed.file && peershares::take(handed.file->address, peershares::waitinganswers,
                                                static_cast<int64_t>(length), static_cast<int64_t>(diskshare()),
                                                static_cast<int64_t>(diskshare() * processshares))) {
                handed.file->written += length;
                file = handed.file;
                // Only this thread appends (at the file's end, where the
                // loop's reads never move it): outside the lock.
                at = handed.fileend;
                handed.fileend += length;
                break;
            }
            if (handing) {
                // Kept with what is in memory; the producer hands over now.
                break;
            }
            // In process: wait until the loop has taken what is in memory.
            requestpool::park();
            handed.room.wait(hold, [this, length] { return handed.closed || handed.memory + length <= handmemory; });
            requestpool::unpark();
        }
        if (!file) {
            outpiece* last = handed.pieces.empty() ? nullptr : &handed.pieces.back();
            if (last && !last->file && last->bytes.size() + length <= joinlimit) {
                last->bytes.append(data, length);
            } else {
                outpiece p;
                p.bytes.assign(data, length);
                handed.pieces.push_back(std::move(p));
            }
            bool over = handed.memory + length > handmemory;
            handed.memory += length;
            tell = !handed.notified;
            handed.notified = true;
            if (tell) {
                hold.unlock();
                httploop::outputready(this);
            }
            return over && handing ? putfull : putdone;
        }
    }
    if (!writeall(file->fd, data, length)) {
        std::lock_guard<std::mutex> hold(handed.guard);
        // Nothing after it can be sent: the answer ends here.
        handed.closed = true;
        return putfailed;
    }
    {
        std::lock_guard<std::mutex> hold(handed.guard);
        if (handed.closed)
            return putfailed;
        outpiece* last = handed.pieces.empty() ? nullptr : &handed.pieces.back();
        if (last && last->file == file && last->offset + last->count == at) {
            last->count += length;
        } else {
            outpiece p;
            p.file = file;
            p.offset = at;
            p.count = length;
            handed.pieces.push_back(std::move(p));
        }
        tell = !handed.notified;
        handed.notified = true;
    }
    if (tell)
        httploop::outputready(this);
    return putdone;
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
        if (handed.closed)
            return false;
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
        handed.room.notify_all();
    }
    if (all) {
        // The run is over: the next one starts afresh (the pieces queued
        // keep the file until they are out).
        handed.file.reset();
        handed.fileend = 0;
        handed.closed = false;
    }
    return took;
}

void httpsession::closeoutput()
{
    std::lock_guard<std::mutex> hold(handed.guard);
    handed.closed = true;
    handed.room.notify_all();
}

void httpsession::clearhanded()
{
    std::lock_guard<std::mutex> hold(handed.guard);
    handed.pieces.clear();
    handed.memory = 0;
    handed.file.reset();
}
