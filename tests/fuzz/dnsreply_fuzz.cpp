// libFuzzer target: dnsresolver::query on hostile replies. The resolver talks
// over a socket pair whose other end already holds one reply for each of the
// four queries it may send (MX, AAAA, A, ANY), then end of stream.
//
// First input byte: bit 0 set sends the rest as the whole message (only the
// id is made to match); clear builds a header with our id, the input's flags
// and answer count, the matching question, then the rest of the input.
// Bit 1 announces one byte more than is sent. Bits 4-7 give the floor.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "core/dnsresolver.h"

namespace {

// The resolver's process-wide counter starts at 0 and is incremented before
// each query; kept in step by reading back the ids of the queries sent.
uint16_t nextid = 1;

const unsigned char questionname[] = {7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 3, 'c', 'o', 'm', 0};
const uint16_t querytypes[] = {15, 28, 1, 255};
constexpr size_t maxreply = 8192;

void put16(std::vector<uint8_t>& m, unsigned v)
{
    m.push_back(static_cast<uint8_t>(v >> 8));
    m.push_back(static_cast<uint8_t>(v));
}

bool writeall(int fd, const std::vector<uint8_t>& m)
{
    size_t done = 0;
    while (done < m.size()) {
        ssize_t n = ::write(fd, m.data() + done, m.size() - done);
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    uint8_t mode = data[0];
    data++;
    size = size - 1 < maxreply ? size - 1 : maxreply;

    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        return 0;
    int big = 1 << 20;
    setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);

    for (int k = 0; k < 4; k++) {
        uint16_t id = static_cast<uint16_t>(nextid + k);
        std::vector<uint8_t> m;
        if (mode & 1) {
            m.assign(data, data + size);
            if (m.size() >= 2) {
                m[0] = static_cast<uint8_t>(id >> 8);
                m[1] = static_cast<uint8_t>(id);
            }
        } else {
            put16(m, id);
            put16(m, size >= 2 ? (0x8000u | (data[0] << 8) | data[1]) : 0x8180u);
            put16(m, 1);
            put16(m, size >= 4 ? ((data[2] << 8) | data[3]) : 0);
            put16(m, 0);
            put16(m, 0);
            m.insert(m.end(), questionname, questionname + sizeof questionname);
            put16(m, querytypes[k]);
            put16(m, 1);
            if (size > 4)
                m.insert(m.end(), data + 4, data + size);
        }
        std::vector<uint8_t> framed;
        size_t announced = m.size() + ((mode & 2) ? 1 : 0);
        put16(framed, static_cast<unsigned>(announced > 65535 ? 65535 : announced));
        framed.insert(framed.end(), m.begin(), m.end());
        if (!writeall(fds[1], framed))
            break;
    }
    shutdown(fds[1], SHUT_WR);

    {
        dnsresolver r;
        r.handle = fds[0];
        r.connected = 1;
        r.timeout = 2;
        int32_t floor = (mode >> 4) * 10 - 1;
        uint32_t ttl = 0;
        const char* answer = r.query(refstring("example.com"), floor, ttl);
        if (answer && (answer != r.result || memchr(r.result, 0, sizeof r.result) == nullptr))
            __builtin_trap();
        // The queries it sent tell where the id counter stands now.
        fcntl(fds[1], F_SETFL, O_NONBLOCK);
        std::vector<uint8_t> sent;
        uint8_t piece[4096];
        ssize_t n;
        while ((n = ::read(fds[1], piece, sizeof piece)) > 0)
            sent.insert(sent.end(), piece, piece + n);
        for (size_t at = 0; at + 4 <= sent.size();) {
            size_t length = static_cast<size_t>((sent[at] << 8) | sent[at + 1]);
            nextid = static_cast<uint16_t>(((sent[at + 2] << 8) | sent[at + 3]) + 1);
            at += 2 + length;
        }
        // The destructor closes fds[0] when the query left it open.
    }
    ::close(fds[1]);
    return 0;
}
