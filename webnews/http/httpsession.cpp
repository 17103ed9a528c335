#include "webnews/http/httpsession.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <ostream>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <strings.h>
#include <unistd.h>

#include "core/configfile.h"
#include "core/httpdate.h"
#include "core/listener.h"
#include "core/locks.h"
#include "core/monotonic.h"
#include "platform/nativepath.h"
#include "platform/neterrno.h"
#include "store/mailstore.h"

namespace {

std::atomic<int> cachedirsmade{0};

} // namespace

int64_t httpsession::monotonicms()
{
    return ::monotonicms();
}

httpsession::httpsession(mailstore* liststore, configfile* configuration, uint32_t socketflags,
                         char terminatorbyte)
    : session(liststore, configuration, socketflags, terminatorbyte)
{
    // Web peers are known by their addresses; no reverse look-ups.
    nolookup = 1;
    timeout = (config ? config->HTTPTIMEOUT : 60) + 5;
    if (config && config->HTTPHEADTIMEOUT > 0)
        headseconds = config->HTTPHEADTIMEOUT;
    headseconds = std::min(headseconds, timeout);
    // A new connection's first head is timed from the accept, also while
    // its first byte has yet to come.
    startheaddeadline();
    if (config && cachedirsmade.exchange(1) == 0) {
        std::string cache = nativepath(config->setting(&configsettings::CACHE).c_str());
        if (!cache.empty()) {
            ::mkdir(cache.c_str(), 0700);
            ::mkdir((cache + "/incoming").c_str(), 0700);
        }
    }
}

httpsession::~httpsession()
{
    closetarget();
    clearout();
    clearhanded();
    if (tunnelfd != -1)
        ::close(tunnelfd);
    dropsource();
    dropspool();
    delete pageengine.load();
}

scriptengine& httpsession::engine()
{
    scriptengine* e = pageengine.load();
    if (!e) {
        e = new scriptengine(store, config);
        e->setsession(this, peerhostname, peeraddress);
        pageengine.store(e);
    }
    return *e;
}

int httpsession::onstart()
{
    session::onstart();
    if (onhttpsport()) {
        if (!enabletls())
            return 0;
    } else if (handle != -1) {
        // Plain connections write with a bounded wait (sendfile included):
        // every read and write polls within the timeout first.
        int f = ::fcntl(handle, F_GETFL);
        if (f != -1)
            ::fcntl(handle, F_SETFL, f | O_NONBLOCK);
    }
    return 1;
}

bool httpsession::onhttpsport()
{
    int secure = config ? resolveport(config->setting(&configsettings::HTTPS_PORT).c_str()) : 0;
    return secure > 0 && netsocket::port == secure;
}

int httpsession::enabletls()
{
    if (loopowner) {
        // The loop drives the handshake as the peer's bytes come, under the
        // head deadline (on the HTTPS port: the one that began at the accept).
        startheaddeadline();
        setcapaths(config->setting(&configsettings::CAFILE), config->setting(&configsettings::CAPATH));
        refstring keyfile = config->setting(&configsettings::KEYFILE);
        refstring certfile = config->setting(&configsettings::CERTFILE);
        if (!tlsstartaccept(keyfile.c_str(), certfile.c_str(), config->LEVEL)) {
            debuglog("HTTP Enable SSL failed");
            session::close();
            return 0;
        }
        handshaking = true;
        return 1;
    }
    // The handshake comes before the head and shares its deadline.
    int saved = timeout;
    timeout = headseconds;
    startdeadline();
    int ok = tlsstartserver(0);
    cleardeadline();
    timeout = saved;
    if (!ok) {
        debuglog("HTTP Enable SSL failed");
        session::close();
        return 0;
    }
    tlson = 1;
    return 1;
}

int httpsession::upgradetotls()
{
    static const char text[] =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: TLS/1.0, HTTP/1.1\r\nConnection: Upgrade\r\n\r\n";
    status = 101;
    // Bytes that came before the switch are never TLS input: what is here
    // now goes, and no more (a client that keeps sending would hold the
    // thread; what it sends next meets the handshake, which fails).
    inbegin = inend = 0;
    pending = 0;
    nextpending = 0;
    int queued = 0;
    if (::ioctl(handle, FIONREAD, &queued) != 0)
        queued = 0;
    char drop[16384];
    while (queued > 0) {
        ssize_t r = ::recv(handle, drop, std::min(sizeof drop, static_cast<size_t>(queued)), MSG_DONTWAIT);
        if (r <= 0)
            break;
        queued -= static_cast<int>(r);
    }
    // A loop sends it now or never: nothing is queued behind it, and what
    // follows is TLS. 84 bytes always fit an idle connection's socket.
    bool sent = onloop ? loopsend(text, sizeof text - 1) == static_cast<ssize_t>(sizeof text - 1)
                       : sendall(text, sizeof text - 1);
    if (!sent) {
        session::close();
        return 0;
    }
    if (onloop) {
        if (tracelevel > 1)
            debuglog(refstring(std::string(text, sizeof text - 5).c_str()));
        bytessent += static_cast<uint32_t>(sizeof text - 1);
        bytesout += sizeof text - 1;
    }
    return enabletls();
}

int httpsession::ondone()
{
    closetarget();
    purgeproxycache();
    return session::ondone();
}

// ---- input ----

bool httpsession::roomforinput()
{
    if (inbegin == inend)
        inbegin = inend = 0;
    if (inbuf.empty())
        inbuf.resize(inbufstart);
    if (inend == inbuf.size()) {
        if (inbegin > 0) {
            std::memmove(inbuf.data(), inbuf.data() + inbegin, inend - inbegin);
            inend -= inbegin;
            inbegin = 0;
        } else if (inbuf.size() < maxbuffered)
            inbuf.resize(std::min(inbuf.size() * 2, maxbuffered));
    }
    return inend < inbuf.size();
}

int httpsession::fill()
{
    if (!roomforinput())
        return 0;
    if (!connected || handle == -1)
        return 0;
    if (onloop) {
        // A loop never waits: it reads a head only once it is all here, so
        // what is missing now is missing for good (a body cut short).
        if (peereof)
            return 0;
        ssize_t r = looprecv(inbuf.data() + inend, inbuf.size() - inend);
        if (r <= 0)
            return 0;
        inend += static_cast<size_t>(r);
        bytesread += static_cast<uint32_t>(r);
        return static_cast<int>(r);
    }
    if (spoolfd != -1) {
        // The rest of a spooled body comes from its file, then the socket.
        ssize_t r;
        do {
            r = ::read(spoolfd, inbuf.data() + inend, inbuf.size() - inend);
        } while (r < 0 && errno == EINTR);
        if (r > 0) {
            inend += static_cast<size_t>(r);
            return static_cast<int>(r);
        }
        dropspool();
    }
    // A pool run never waits for its client: what the loop took in is all
    // there is.
    if (poolrun)
        return 0;
    int wait = timeout;
    if (headdeadline) {
        int64_t left = headdeadline - monotonicms();
        if (left <= 0)
            return 0;
        wait = static_cast<int>(std::min<int64_t>((left + 999) / 1000, timeout));
    }
    int n;
    if (plainsocket() && pending == 0) {
        // Straight into our buffer rather than through the socket's small
        // one; the wait only when nothing is there yet.
        ssize_t r;
        size_t asked = inbuf.size() - inend;
        for (;;) {
            r = ::recv(handle, inbuf.data() + inend, asked, MSG_DONTWAIT);
            if (r >= 0)
                break;
            if (errno == EINTR)
                continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                break;
            if (waitfor(wait, 0, waitread | waitexcept) <= 0)
                return 0;
        }
        n = r > 0 ? static_cast<int>(r) : 0;
        if (n > 0)
            bytesread += static_cast<uint32_t>(n);
    } else {
        int saved = timeout;
        timeout = wait;
        n = read(inbuf.data() + inend, static_cast<int>(inbuf.size() - inend));
        timeout = saved;
    }
    if (n <= 0)
        return 0;
    inend += static_cast<size_t>(n);
    activitytime = now();
    return n;
}

int httpsession::loopread()
{
    for (;;) {
        if (!roomforinput())
            return 1; // full: the head in it is read before more comes
        size_t room = inbuf.size() - inend;
        ssize_t r = looprecv(inbuf.data() + inend, room);
        if (r > 0) {
            inend += static_cast<size_t>(r);
            bytesread += static_cast<uint32_t>(r);
            activitytime = now();
            // A short plain read emptied the socket: the loop hears of what
            // comes next (or of the end) from epoll, without one more call.
            if (static_cast<size_t>(r) < room && !tlsactive())
                return 1;
            continue;
        }
        if (r == 0) {
            // Only a read that answers 0 proves the end; a short one does not.
            peereof = true;
            return 1;
        }
        return r == loopagain ? 1 : -1;
    }
}

headscan httpsession::scanbuffered() const
{
    static constexpr headlimits limits{maxline, maxheaders, maxhead};
    return scanhead(inbuf.data() + inbegin, inend - inbegin, limits);
}

bool httpsession::dropbody()
{
    size_t n = static_cast<size_t>(std::min<uint64_t>(discardleft, inend - inbegin));
    inbegin += n;
    bytesin += n;
    discardleft -= n;
    return discardleft == 0;
}

bool httpsession::bodywanted() const
{
    return !continuepending && bodyleft > inend - inbegin && bodyleft <= maxdiscard;
}

void httpsession::trimbuffer()
{
    if (inbegin == inend && inbuf.size() > inbufstart) {
        std::vector<char>().swap(inbuf);
        inbegin = inend = 0;
    }
}

bool httpsession::clientgone()
{
    if (!connected || handle == -1)
        return true;
    pollfd p{handle, POLLIN | POLLRDHUP, 0};
    if (::poll(&p, 1, 0) < 0)
        return false;
    if (p.revents & (POLLERR | POLLHUP))
        return true;
    if (!peereof && !(p.revents & POLLRDHUP))
        return false;
    // Its end has come. Over TLS nothing can follow a client's end; a
    // plain client that sent more behind its request waits for its answers.
    if (tlsactive())
        return true;
    char c;
    return buffered() <= bodyleft && ::recv(handle, &c, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
}

bool httpsession::loopstart()
{
    if (flags & deferredflag)
        applyoptions();
    if (handle == -1)
        return false;
    // The loop closes at once; a close must not wait for unsent bytes.
    linger off{};
    ::setsockopt(handle, SOL_SOCKET, SO_LINGER, &off, sizeof off);
    // Runs until stopped, as a session's own thread would (requeststop).
    running = 1;
    configpin pin(config);
    return onstart() > 0 && connected;
}

int httpsession::readheadline(std::string& line, size_t limit)
{
    line.clear();
    for (;;) {
        char* start = inbuf.data() + inbegin;
        size_t have = inend - inbegin;
        char* lf = have ? static_cast<char*>(std::memchr(start, '\n', have)) : nullptr;
        size_t take = lf ? static_cast<size_t>(lf - start) + 1 : have;
        if (line.size() + take > limit)
            return -1;
        if (take)
            line.append(start, take);
        inbegin += take;
        if (lf) {
            bytesin += line.size();
            line.pop_back();
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            return 1;
        }
        // Once a head has begun, it must be complete within its own deadline
        // (waiting for the next request of a kept-alive connection is idle time).
        if (!line.empty())
            startheaddeadline();
        if (fill() <= 0)
            return 0;
    }
}

void httpsession::startheaddeadline()
{
    if (!headdeadline)
        headdeadline = monotonicms() + static_cast<int64_t>(headseconds) * 1000;
}

int httpsession::readbody(char* buffer, size_t count)
{
    if (continuepending) {
        continuepending = 0;
        // A pool run has what the loop took in (the loop said go on when
        // it took in more than the client had sent).
        static const char text[] = "HTTP/1.1 100 Continue\r\n\r\n";
        if (!poolrun && !sendall(text, sizeof text - 1))
            return 0;
    }
    if (inbegin == inend && fill() <= 0)
        return 0;
    size_t n = std::min(count, inend - inbegin);
    std::memcpy(buffer, inbuf.data() + inbegin, n);
    inbegin += n;
    bytesin += n;
    return static_cast<int>(n);
}

void httpsession::finishbody()
{
    if (bodyleft == 0)
        return;
    if (continuepending) {
        // Refused before its body was asked for: the client sends none, or
        // sends it after its wait, so the connection ends with this answer.
        continuepending = 0;
        keepalive = 0;
        bodyleft = 0;
        return;
    }
    if (bodyleft > maxdiscard) {
        keepalive = 0;
        return;
    }
    if (onloop) {
        // What is here goes now, the rest as it comes (the loop drops it
        // before it reads the next head).
        size_t n = static_cast<size_t>(std::min<uint64_t>(bodyleft, inend - inbegin));
        inbegin += n;
        bytesin += n;
        discardleft = bodyleft - n;
        bodyleft = 0;
        return;
    }
    char sink[4096];
    while (bodyleft > 0) {
        int n = readbody(sink, std::min<uint64_t>(bodyleft, sizeof sink));
        if (n <= 0) {
            keepalive = 0;
            break;
        }
        bodyleft -= static_cast<uint64_t>(n);
    }
    bodyleft = 0;
}

// ---- output ----

bool httpsession::sendall(const char* data, size_t length, bool more)
{
    if (length == 0)
        return true;
    if (tracelevel > 1) {
        std::string text(data, std::min<size_t>(length, 2048));
        size_t headend = text.find("\r\n\r\n");
        if (headend != std::string::npos)
            text.resize(headend);
        debuglog(refstring(text.c_str()));
    }
    if (poolrun && poolput(data, length) == putfailed)
        return false;
    if (poolrun) {
        bytesout += length;
        return true;
    }
    if ((onloop || holduntil) && handle != -1) {
        // Nothing waits in a loop: what the socket does not take now is
        // queued and goes out on EPOLLOUT. Held output (a failed login's
        // answer, also from the pool) waits for the loop's timer.
        if (!outq.empty() || holduntil)
            return queuebytes(data, length);
        size_t sent = 0;
        while (sent < length) {
            ssize_t r = loopsend(data + sent, length - sent, more);
            if (r == loopagain)
                break;
            if (r < 0)
                return false;
            sent += static_cast<size_t>(r);
            bytessent += static_cast<uint32_t>(r);
            bytesout += static_cast<uint64_t>(r);
        }
        return sent == length || queuebytes(data + sent, length - sent);
    }
    if (plainsocket() && more && handle != -1) {
        // The head of a file sent by sendfile: let the kernel join them.
        size_t sent = 0;
        while (sent < length) {
            ssize_t r = ::send(handle, data + sent, length - sent, MSG_NOSIGNAL | MSG_MORE);
            if (r < 0) {
                if (errno == EINTR)
                    continue;
                if ((errno == EAGAIN || errno == EWOULDBLOCK) && waitfor(timeout, 0, waitwrite | waitexcept) > 0)
                    continue;
                return false;
            }
            sent += static_cast<size_t>(r);
            bytessent += static_cast<uint32_t>(r);
            bytesout += static_cast<uint64_t>(r);
        }
        return true;
    }
    size_t sent = 0;
    while (sent < length) {
        int piece = static_cast<int>(std::min<size_t>(length - sent, 1 << 20));
        int r = write(data + sent, piece);
        if (r <= 0)
            return false;
        sent += static_cast<size_t>(r);
        bytesout += static_cast<uint64_t>(r);
    }
    return true;
}

bool httpsession::queuebytes(const char* data, size_t length)
{
    outpiece p;
    p.bytes.assign(data, length);
    outq.push_back(std::move(p));
    bytesout += length;
    return true;
}

void httpsession::clearout()
{
    outq.clear();
}

int httpsession::flushout(int fd)
{
    if (holduntil)
        return 0;
    int socket = fd != -1 ? fd : handle;
    while (!outq.empty()) {
        outpiece& p = outq.front();
        if (socket == -1) {
            clearout();
            return -1;
        }
        ssize_t r;
        // A file goes through our buffer a piece at a time over TLS, and so
        // does an answer that waited on disk: its space is let go as it goes
        // out, which the pages sendfile leaves in the socket would not
        // survive. An unsent rest stays in the buffer to be offered again.
        bool copied = p.file && (tlsactive() || p.file->freesspace());
        if (copied && p.done == p.bytes.size()) {
            p.bytes.resize(static_cast<size_t>(std::min<uint64_t>(p.count, 64 * 1024)));
            p.done = 0;
            do {
                r = ::pread(p.file->fd, p.bytes.data(), p.bytes.size(), static_cast<off_t>(p.offset));
            } while (r < 0 && errno == EINTR);
            if (r <= 0) {
                // The file ended early: the length we sent is a lie now.
                clearout();
                return -1;
            }
            p.bytes.resize(static_cast<size_t>(r));
            p.offset += static_cast<uint64_t>(r);
            p.count -= static_cast<uint64_t>(r);
            p.file->sentupto(p.offset);
        }
        if (tlsactive()) {
            r = p.done < p.bytes.size() ? loopsend(p.bytes.data() + p.done, p.bytes.size() - p.done) : 0;
            if (r == loopagain)
                return 0;
            if (r < 0) {
                clearout();
                return -1;
            }
            if ((p.done += static_cast<size_t>(r)) < p.bytes.size() || p.count > 0) {
                bytessent += static_cast<uint32_t>(r);
                outsent += static_cast<uint64_t>(r);
                continue;
            }
        } else if (!p.file || copied) {
            r = p.done < p.bytes.size()
                    ? ::send(socket, p.bytes.data() + p.done, p.bytes.size() - p.done, MSG_NOSIGNAL | MSG_DONTWAIT)
                    : 0;
            if (r > 0 && ((p.done += static_cast<size_t>(r)) < p.bytes.size() || p.count > 0)) {
                bytessent += static_cast<uint32_t>(r);
                outsent += static_cast<uint64_t>(r);
                continue;
            }
        } else {
            off_t position = static_cast<off_t>(p.offset);
            r = ::sendfile(socket, p.file->fd, &position, static_cast<size_t>(std::min<uint64_t>(p.count, 1 << 30)));
            if (r == 0) {
                // The file ended early: the length we sent is a lie now.
                clearout();
                return -1;
            }
            if (r > 0) {
                p.offset += static_cast<uint64_t>(r);
                p.count -= static_cast<uint64_t>(r);
                if (p.count > 0) {
                    bytessent += static_cast<uint32_t>(r);
                    outsent += static_cast<uint64_t>(r);
                    continue;
                }
            }
        }
        if (r < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return 0;
            clearout();
            return -1;
        }
        bytessent += static_cast<uint32_t>(r);
        outsent += static_cast<uint64_t>(r);
        activitytime = now();
        outq.pop_front();
    }
    return 1;
}

bool httpsession::sendfiledata(int fd, uint64_t offset, uint64_t count)
{
    if (poolrun && !poolputfile(fd, offset, count))
        return false;
    if (poolrun) {
        bytesout += count;
        return true;
    }
    if (onloop && handle != -1) {
        while (plainsocket() && outq.empty() && !holduntil && count > 0) {
            off_t position = static_cast<off_t>(offset);
            ssize_t r = ::sendfile(handle, fd, &position, static_cast<size_t>(std::min<uint64_t>(count, 1 << 30)));
            if (r < 0 && errno == EINTR)
                continue;
            if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                break;
            if (r <= 0)
                return false;
            offset += static_cast<uint64_t>(r);
            count -= static_cast<uint64_t>(r);
            bytessent += static_cast<uint32_t>(r);
            bytesout += static_cast<uint64_t>(r);
        }
        if (count == 0)
            return true;
        // The rest goes on EPOLLOUT from a descriptor of its own: the
        // request's is closed when it ends.
        outpiece p;
        if (!p.setfile(fd, offset, count))
            return false;
        outq.push_back(std::move(p));
        bytesout += count;
        // Over TLS the file's first pieces go at once when nothing is before them.
        return plainsocket() || outq.size() > 1 || holduntil || flushout() >= 0;
    }
    if (plainsocket() && handle != -1) {
        off_t position = static_cast<off_t>(offset);
        while (count > 0) {
            size_t piece = static_cast<size_t>(std::min<uint64_t>(count, 1 << 30));
            ssize_t r = ::sendfile(handle, fd, &position, piece);
            if (r < 0) {
                if (errno == EINTR)
                    continue;
                if ((errno == EAGAIN || errno == EWOULDBLOCK) && waitfor(timeout, 0, waitwrite | waitexcept) > 0) {
                    activitytime = now();
                    continue;
                }
                return false;
            }
            if (r == 0)
                return false; // the file ended early
            count -= static_cast<uint64_t>(r);
            bytessent += static_cast<uint32_t>(r);
            bytesout += static_cast<uint64_t>(r);
        }
        return true;
    }
    std::vector<char> buffer(static_cast<size_t>(std::min<uint64_t>(count, 64 * 1024)));
    while (count > 0) {
        size_t piece = static_cast<size_t>(std::min<uint64_t>(count, buffer.size()));
        ssize_t r = ::pread(fd, buffer.data(), piece, static_cast<off_t>(offset));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        activitytime = now();
        if (!sendall(buffer.data(), static_cast<size_t>(r)))
            return false;
        offset += static_cast<uint64_t>(r);
        count -= static_cast<uint64_t>(r);
    }
    return true;
}

const char* httpsession::reasonof(int code)
{
    switch (code) {
    case 200: return "OK";
    case 201: return "OK";
    case 206: return "PARTIAL CONTENT";
    case 302: return "MOVED TEMPORARILY";
    case 304: return "NOT MODIFIED";
    case 400: return "BAD REQUEST";
    case 401: return "AUTHORIZATION REQUIRED";
    case 403: return "FORBIDDEN";
    case 404: return "NOT FOUND";
    case 405: return "METHOD NOT ALLOWED";
    case 409: return "CONFLICT";
    case 411: return "LENGTH REQUIRED";
    case 413: return "REQUEST ENTITY TOO LARGE";
    case 414: return "REQUEST-URI TOO LONG";
    case 416: return "REQUESTED RANGE NOT SATISFIABLE";
    case 417: return "EXPECTATION FAILED";
    case 431: return "REQUEST HEADER FIELDS TOO LARGE";
    case 500: return "SERVER ERROR";
    case 501: return "NOT IMPLEMENTED";
    case 502: return "BAD GATEWAY";
    case 503: return "SERVICE UNAVAILABLE";
    default: return "ERROR";
    }
}

std::string httpsession::fixedpage(int code)
{
    std::string title = std::to_string(code) + " " + reasonof(code);
    return "<html><head><title>" + title + "</title></head><body><b>" + title + "</b></body></html>";
}

std::string httpsession::headstart(int code, const char* reason)
{
    std::string head;
    head.reserve(256);
    head += version.empty() ? "HTTP/0.9" : version;
    head += ' ';
    head += std::to_string(code);
    head += ' ';
    head += reason ? reason : reasonof(code);
    head += "\r\n";
    if (requestcount == 1) {
        head += tlson ? "Server: Harrowin-WEB (SSL)\r\n" : "Server: Harrowin-WEB\r\n";
        head += "Date: ";
        head += httpdate(time(nullptr)).c_str();
        head += "\r\n";
    }
    head += keepalive ? "Connection: Keep-Alive\r\n" : "Connection: close\r\n";
    return head;
}

void httpsession::sendfixed(int code, const std::string& extralines)
{
    status = code;
    finishbody();
    std::string page = fixedpage(code);
    std::string head = headstart(code);
    head += extralines;
    head += "Content-Type: text/html\r\nContent-Length: ";
    head += std::to_string(page.size());
    head += "\r\n\r\n";
    if (!ishead)
        head += page;
    sendall(head);
}

void httpsession::endrequest()
{
    logaccess();
    closetarget();
    if (!keepalive) {
        // A pool run's answer is still on its way to the loop.
        if (!poolrun && outq.empty())
            session::close();
        else
            closeafterflush = true;
    }
    busy = 0;
}

void httpsession::endconnection()
{
    if (!poolrun) {
        session::close();
        return;
    }
    keepalive = 0;
    closeafterflush = true;
}

size_t httpsession::headbytes(const char* data, size_t length)
{
    if (!discardwrites)
        return length;
    // HEAD on a page that writes its own head: its lines pass up to the
    // blank line that ends it; the body goes nowhere.
    size_t passed = 0;
    while (passed < length && discardwrites != headdone) {
        char c = data[passed++];
        if (c == '\n')
            discardwrites = discardwrites == withinline ? linestart : headdone;
        else if (c == '\r' && discardwrites == linestart)
            discardwrites = aftercr;
        else if (c != '\r')
            discardwrites = withinline;
    }
    return passed;
}

int httpsession::write(const char* buffer, int count)
{
    auto out = [this](const char* data, int n) {
        if (!poolrun)
            return session::write(data, n);
        if (!connected) {
            // Closed by the run: as a write on a closed socket fails.
            errno = EBADF;
            return negativewsaerror();
        }
        return n > 0 && poolput(data, static_cast<size_t>(n)) == putfailed ? -1 : n;
    };
    if (!discardwrites)
        return out(buffer, count);
    int passed = count > 0 ? static_cast<int>(headbytes(buffer, static_cast<size_t>(count))) : 0;
    if (passed > 0) {
        int r = out(buffer, passed);
        if (r <= 0)
            return r;
        bytesout += static_cast<uint64_t>(passed);
    }
    return count;
}

int httpsession::close()
{
    if (!poolrun)
        return session::close();
    // The loop owns the socket: it closes it once what the run wrote is out.
    connected = 0;
    closeafterflush = true;
    return 1;
}

int httpsession::waitinput(int seconds, int microseconds)
{
    if (!poolrun)
        return session::waitinput(seconds, microseconds);
    // Ready at once: the read answers from what is there, or times out.
    return 1;
}

int httpsession::readline(char* buffer, int max)
{
    if (!poolrun)
        return session::readline(buffer, max);
    linetoolong = false;
    if (max <= 0 || !connected)
        return 0;
    size_t n = std::min(inend - inbegin, static_cast<size_t>(max));
    const char* start = inbuf.data() + inbegin;
    const char* end = static_cast<const char*>(std::memchr(start, terminator, n));
    if (end)
        n = static_cast<size_t>(end - start) + 1;
    else if (n < static_cast<size_t>(max))
        return -1; // the rest of the line is not there, and will not come
    else
        linetoolong = true;
    std::memcpy(buffer, start, n);
    inbegin += n;
    bytesin += n;
    return linetoolong ? 0 : static_cast<int>(n);
}

int httpsession::refuse(int code)
{
    headdeadline = 0;
    keepalive = 0;
    bodyleft = 0;
    if (version.empty())
        version = "HTTP/1.1";
    if (requestcount == 0)
        requestcount = 1;
    sendfixed(code);
    endrequest();
    return 0;
}

void httpsession::settarget(int fd, bool kept)
{
    if (targetfd != -1 && !targetkept)
        ::close(targetfd);
    targetfd = fd;
    targetkept = kept;
}

void httpsession::closetarget()
{
    settarget(-1, false);
    rootref.reset();
    rootfd = -1;
}

// ---- one request ----

int httpsession::oninput()
{
    activitytime = now();
    if (!connected)
        return -1;
    std::string line;
    // A connection that never sends a whole head must not hold its place
    // for the idle timeout.
    if (requestcount == 0)
        startheaddeadline();
    // The request line; empty lines before it are skipped (RFC 9112 2.2).
    int r;
    int blanks = 0;
    do {
        r = readheadline(line, maxline);
        if (r == 0) {
            headdeadline = 0;
            session::close();
            return -1;
        }
        if (r < 0) {
            headdeadline = 0;
            resetrecord();
            return refuse(414);
        }
        // Blank lines dripped before a request count as its head.
        if (line.empty())
            startheaddeadline();
    } while (line.empty() && ++blanks < maxheaders);
    if (tracelevel > 1)
        debuglog(refstring(line.c_str()));
    int started = startrequest(line);
    if (started != 1)
        return refuse(started);
    if (owner)
        owner->countrequest();

    // Header lines up to the blank line, within the deadline the head began with.
    size_t headbytes = line.size();
    startheaddeadline();
    for (;;) {
        r = readheadline(line, maxline);
        if (r == 0) {
            headdeadline = 0;
            session::close();
            return -1;
        }
        if (r < 0)
            return refuse(431);
        headbytes += line.size() + 2;
        if (line.empty()) {
            headdeadline = 0;
            break;
        }
        if (++headercount > maxheaders || headbytes > maxhead)
            return refuse(431);
        if (tracelevel > 1) {
            // Credentials never reach a log.
            if (strncasecmp(line.c_str(), "Authorization:", 14) == 0 ||
                strncasecmp(line.c_str(), "Proxy-Authorization:", 20) == 0)
                debuglog(refstring(line.substr(0, line.find(':') + 1).c_str()) + " ****");
            else
                debuglog(refstring(line.c_str()));
        }
        int refusal = headerline(line);
        if (refusal)
            return refuse(refusal);
    }

    // Framing of the body.
    if (transferencoding && contentlengthseen)
        return refuse(400);
    if (transferencoding == 1)
        return refuse(411);
    if (transferencoding)
        return refuse(501);
    contentlength = contentlengthvalue;
    bodyleft = contentlength;
    // Every HTTP/1.1 request names its host (RFC 9112 3.2); a CONNECT is
    // judged by the tunnel's own rules.
    if (versionnumber > 1.0 && !hostseen && !isconnect)
        return refuse(400);
    if (const std::string* expect = headervalue("HTTP_EXPECT")) {
        if (strcasecmp(expect->c_str(), "100-continue") != 0)
            return refuse(417);
        // An HTTP/1.0 client does not wait for it (RFC 9110 10.1.1).
        continuepending = versionnumber > 1.0 && bodyleft > 0;
    }

    return dispatch(fromhead);
}

bool httpsession::blocksbeforeresolve() const
{
    // The proxy waits on peers. (A password check's penalty wait is a
    // timer of the loop, the TLS switch a handshake the loop drives.)
    return isproxy;
}

bool httpsession::blocksafterresolve() const
{
    // PUT and DELETE write the disk; their rules are judged first, so that
    // the loop takes in only a body that is wanted.
    return isgateway || isssi || isput || isdelete;
}

int httpsession::defer(int from)
{
    // The loop thread's kept files are its own: the pool gets a descriptor
    // that no other thread may close.
    if (targetfd != -1 && targetkept) {
        int fd = ::fcntl(targetfd, F_DUPFD_CLOEXEC, 0);
        if (fd == -1) {
            sendfixed(500);
            endrequest();
            return connected ? 1 : 0;
        }
        settarget(fd, false);
    }
    handoff = from;
    return steppool;
}

int httpsession::dispatch(int from)
{
    if (isconnect) {
        // Over TLS it is refused at once (the loop closes it: the TLS layer
        // is the loop's).
        return onloop && !tlson ? defer(fromresolve) : tunnel();
    }
    if (isoptions && upgradetls && connectionupgrade && !tlson) {
        busy = 1;
        int ok = upgradetotls();
        if (ok && onloop) {
            // Its access line follows the handshake, as it would here.
            endafterhandshake = 1;
            return stephandshake;
        }
        endrequest();
        return ok;
    }
    if (isoptions) {
        // Without a TLS upgrade, OPTIONS is not served.
        static const char text[] =
            "HTTP/1.0 501\r\nConnection: close\r\n\r\n"
            "<html><head><title>501 NOT IMPLEMENTED</title></head><body><b>501 NOT IMPLEMENTED</b></body></html>";
        busy = 1;
        status = 501;
        keepalive = 0;
        sendall(text, sizeof text - 1);
        endrequest();
        return 1;
    }
    if (istrace)
        return refuse(501);

    busy = 1;
    int serve = 1;
    if (from < fromserve) {
        if (onloop && upgradetls && connectionupgrade && !tlson) {
            // The request is resolved and answered once the loop has the
            // handshake done.
            if (!upgradetotls())
                return 0;
            handoff = fromresolve;
            return stephandshake;
        }
        if (onloop && blocksbeforeresolve())
            return defer(fromresolve);
        if (proxylookup)
            settleproxylookup();
        serve = resolve();
        if (serve == resolvepenalty) {
            // The loop runs it again from here after the penalty wait.
            handoff = fromresolve;
            penaltywaited = 1;
            return steppenalty;
        }
        if (serve == resolveinpool) {
            // The password is checked in the pool, which resolves it again.
            checkinpool = 0;
            return defer(fromresolve);
        }
        if (serve && onloop && blocksafterresolve())
            return defer(fromserve);
    }
    if (serve) {
        if (isput)
            serveput();
        else if (isdelete)
            servedelete();
        else
            serveget();
    }
    // The loop reads the rest of the answer, and ends the request with it.
    if (source.handed())
        return 1;
    // A body nobody read is dropped now (or the connection closes).
    finishbody();
    endrequest();
    return connected ? 1 : 0;
}

int httpsession::resumerequest()
{
    int from = handoff;
    handoff = fromhead;
    // The answer goes back through the loop, TLS or not (the loop owns the
    // TLS layer), a tunnel's too.
    poolrun = !onloop;
    struct runend {
        int& flag;
        ~runend() { flag = 0; }
    } ended{poolrun};
    return dispatch(from);
}
