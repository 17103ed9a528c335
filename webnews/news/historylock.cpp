/*
 * Hands out one-byte file locks on two files of a directory, each opened by the first call that
 * needs it. Byte 0 of the first is taken by enter and an id's hashed byte by claim, given back
 * with leave and release; join takes a byte of the second and counts those held elsewhere. The
 * locks last no longer than the descriptors.
 */
#include "webnews/news/historylock.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace {

const char lockname[] = "/history.lck";
const char runname[] = "/history.run";
constexpr int runslots = 256;

// One open-file lock on [start, start + 1).
int ofdlock(int fd, short type, uint64_t start, bool wait)
{
    // The zeroed l_pid is needed: the kernel refuses an open-file lock request with any other
    // value there.
    struct flock l = {};
    l.l_type = type;
    l.l_whence = SEEK_SET;
    l.l_start = static_cast<off_t>(start);
    l.l_len = 1;
    for (;;) {
        if (fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &l) == 0)
            return 0;
        // A signal can interrupt the waiting form, which then asks again.
        if (errno != EINTR)
            return -1;
    }
}

// Unkeyed, so that every process picks the same byte; a collision only
// holds back the other id while this one is stored. Above byte 0.
uint64_t claimbyte(const std::string& id)
{
    uint64_t v = 1469598103934665603ull;
    for (unsigned char c : id)
        v = (v ^ c) * 1099511628211ull;
    // The shift keeps the offset within a signed 64-bit off_t: results run from 1 to 2^62, so byte
    // 0 stays free for enter.
    return (v >> 2) + 1;
}

} // namespace

bool historylock::openlock()
{
    if (lockfd < 0)
        lockfd = ::open((dir + lockname).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    return lockfd >= 0;
}

bool historylock::enter()
{
    return openlock() && ofdlock(lockfd, F_WRLCK, 0, true) == 0;
}

void historylock::leave()
{
    if (lockfd >= 0)
        ofdlock(lockfd, F_UNLCK, 0, false);
}

bool historylock::claim(const std::string& id)
{
    return openlock() && ofdlock(lockfd, F_WRLCK, claimbyte(id), false) == 0;
}

void historylock::release(const std::string& id)
{
    if (lockfd >= 0)
        ofdlock(lockfd, F_UNLCK, claimbyte(id), false);
}

bool historylock::samebyte(const std::string& a, const std::string& b)
{
    return claimbyte(a) == claimbyte(b);
}

uint32_t historylock::join()
{
    if (runfd < 0)
        runfd = ::open((dir + runname).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (runfd < 0)
        return 0;
    uint32_t others = 0;
    bool taken = false;
    for (int b = 0; b < runslots; ++b) {
        if (!taken && ofdlock(runfd, F_WRLCK, static_cast<uint64_t>(b), false) == 0) {
            taken = true;
            continue;
        }
        // A query only, nothing is taken. With bytes 0 and 1 held elsewhere and the rest free,
        // this process takes byte 2, probes 3 to 255 and answers 2.
        struct flock l = {};
        l.l_type = F_WRLCK;
        l.l_whence = SEEK_SET;
        l.l_start = b;
        l.l_len = 1;
        if (fcntl(runfd, F_OFD_GETLK, &l) == 0 && l.l_type != F_UNLCK)
            ++others;
    }
    return others;
}

void historylock::close()
{
    // Closing the files drops this process's claims and its run byte.
    if (lockfd >= 0)
        ::close(lockfd);
    if (runfd >= 0)
        ::close(runfd);
    lockfd = runfd = -1;
}
