/*
 * Carries line-based commands and replies over a connection that another thread can interrupt.
 * Incoming bytes gather in inbuf through fill, getline cuts lines from it, and awaitline copies
 * them into a caller's buffer and traces them. The connecting thread publishes its socket under
 * handleguard so that interrupt can shut it down, while stopflag makes waits fail until resume
 * clears it.
 */
#include "script/protocolclient.h"

#include <chrono>
#include <cstring>
#include <string>
#include <sys/socket.h>

#include "platform/neterrno.h"

namespace {

// Length of one connect attempt: long enough for a slow peer, short enough
// for an interrupt to be noticed soon.
constexpr int attemptseconds = 5;

} // namespace

protocolclient::protocolclient() : tlsclientconnection(0, '\n')
{
    timeout = sockettimeout;
}

protocolclient::~protocolclient()
{
    std::lock_guard<std::mutex> g(handleguard);
    publishedhandle = -1;
}

int protocolclient::connect(const char* hostname, const char* portname)
{
    int full = timeout;
    auto start = std::chrono::steady_clock::now();
    // This is also the answer when an interrupt was already set and no attempt is made.
    int r = -wsaetimedout;
    while (!interrupted()) {
        int spent = static_cast<int>(
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count());
        if (full > 0 && spent >= full)
            break;
        // The base connect works with the timeout field, so it is lowered for one attempt and then
        // restored. With 300 seconds in all and 298 spent, the last attempt gets 2; a total of 0
        // or less sets no overall limit.
        timeout = full > 0 ? std::min(attemptseconds, full - spent) : attemptseconds;
        r = tlsclientconnection::connect(hostname, portname);
        timeout = full;
        // Only a timeout is tried again; success or another error ends the loop.
        if (r != -wsaetimedout)
            break;
    }
    timeout = full;
    if (r > 0) {
        std::lock_guard<std::mutex> g(handleguard);
        publishedhandle = handle;
        // An interrupt that came while connecting still ends this connection.
        if (interrupted())
            ::shutdown(handle, SHUT_RDWR);
    }
    return r;
}

int protocolclient::close()
{
    inbuf.clear();
    {
        std::lock_guard<std::mutex> g(handleguard);
        // The handle is withdrawn before the socket closes, so interrupt cannot shut down a
        // descriptor number that has since been given to something else.
        publishedhandle = -1;
    }
    return tlsclientconnection::close();
}

void protocolclient::interrupt()
{
    // The flag is set before the lock is taken. Either connect has published the handle and it is
    // shut down here, or connect publishes it later and then sees the flag.
    stopflag.store(1);
    std::lock_guard<std::mutex> g(handleguard);
    if (publishedhandle != -1)
        ::shutdown(publishedhandle, SHUT_RDWR);
}

void protocolclient::resume()
{
    stopflag.store(0);
}

void protocolclient::traceline(const char* direction, const char* text, size_t length)
{
    if (trace <= 0 || !tracesink)
        return;
    std::string line(direction);
    // Peer text is cut and made printable.
    for (size_t i = 0; i < length && i < 512; i++) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\r' || c == '\n')
            continue;
        line += (c < 0x20 || c == 0x7f) ? '?' : static_cast<char>(c);
    }
    tracesink(refstring(line.c_str()));
}

int protocolclient::sendcommand(const char* text, int secretfrom)
{
    if (!connected || handle == -1)
        return -1;
    size_t n = std::strlen(text);
    if (secretfrom >= 0 && static_cast<size_t>(secretfrom) <= n) {
        std::string masked(text, static_cast<size_t>(secretfrom));
        masked += "****";
        traceline("C: ", masked.data(), masked.size());
    } else {
        traceline("C: ", text, n);
    }
    std::string line(text, n);
    line += "\r\n";
    int w = write(line.data(), static_cast<int>(line.size()));
    return w > 0 ? w : -1;
}

int protocolclient::fill()
{
    if (!connected || handle == -1)
        return -1;
    for (int step = 0;; step++) {
        if (interrupted())
            return -1;
        int w = waitinput(1, 0);
        if (w > 0)
            break;
        // Steps 0 to 298 make 299 waits of one second before silence counts as failure.
        if (w < 0 || step + 1 >= replysteps)
            return -1;
    }
    char block[16384];
    int n = read(block, sizeof block);
    if (n > 0)
        inbuf.append(block, static_cast<size_t>(n));
    return n;
}

int protocolclient::getline(std::string& line, size_t max)
{
    line.clear();
    size_t scanned = 0;
    for (;;) {
        size_t lf = inbuf.find('\n', scanned);
        // The LF must fit within max. With max 4, "abc\n" is a whole line, while "abcd\n" gives
        // "abcd" with 2 and leaves "\n" for the next call.
        if (lf != std::string::npos && lf < max) {
            line.assign(inbuf, 0, lf + 1);
            inbuf.erase(0, lf + 1);
            return 1;
        }
        if (inbuf.size() >= max) {
            line.assign(inbuf, 0, max);
            inbuf.erase(0, max);
            return 2;
        }
        // Bytes already searched are skipped after the next read.
        scanned = inbuf.size();
        int r = fill();
        if (r <= 0) {
            line.swap(inbuf);
            inbuf.clear();
            return r;
        }
    }
}

int protocolclient::awaitline(char* buffer, int max)
{
    buffer[0] = 0;
    std::string line;
    // One byte is kept for the terminating zero, so a 512-byte buffer takes at most 511 bytes of a
    // line.
    int r = getline(line, static_cast<size_t>(max - 1));
    if (r <= 0)
        return r == 0 ? 0 : r;
    std::memcpy(buffer, line.data(), line.size());
    buffer[line.size()] = 0;
    if (r == 2) {
        // Too long for the buffer: the rest of the line is dropped.
        std::string rest;
        int more;
        do
            more = getline(rest, 8192);
        while (more == 2);
    }
    traceline("S: ", buffer, line.size());
    return static_cast<int>(line.size());
}

int protocolclient::starttls(const refstring& certfile)
{
    // Plain bytes that came ahead of the handshake are not trusted.
    inbuf.clear();
    if (tlsconnect(certfile.c_str(), 1, 0) == 1)
        return 1;
    // Closing leaves no plain connection on which a caller could carry on.
    close();
    return 0;
}
