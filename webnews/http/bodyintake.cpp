// The body of a request handed to the pool is taken in by the connection's
// loop first: a pool thread then reads it from memory or from a file, and
// never waits for a slow or silent client.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "core/configfile.h"
#include "core/peershares.h"
#include "platform/durablefile.h"
#include "webnews/http/httpsession.h"

// An unnamed file in the temporary directory: it goes with its descriptor.
int httpsession::makespoolfile()
{
    const char* dir = std::getenv("TMPDIR");
    if (!dir || !*dir)
        dir = "/tmp";
    int fd = ::open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd != -1)
        return fd;
    std::string path = std::string(dir) + "/wdbodyXXXXXX";
    fd = ::mkostemp(path.data(), O_CLOEXEC);
    if (fd != -1)
        ::unlink(path.c_str());
    return fd;
}

uint64_t httpsession::bodylimit() const
{
    int32_t megabytes = config && config->HTTPBODYLIMIT > 0 ? config->HTTPBODYLIMIT : 100;
    return static_cast<uint64_t>(megabytes) * 1024 * 1024;
}

uint64_t httpsession::diskshare() const
{
    return 4 * bodylimit();
}

bool httpsession::bodyarrived() const
{
    return bodyleft <= inend - inbegin || (spoolfd != -1 && spoolwanted == 0);
}

int httpsession::bodyintake()
{
    size_t here = inend - inbegin;
    // Also a body spooled before the request went back to wait (a penalty):
    // it is not taken, nor its share claimed, twice.
    if (bodyarrived())
        return intakenone;
    // What follows these heads is not a body.
    if (isconnect || (upgradetls && connectionupgrade && !tlson))
        return intakenone;
    // Refused from its head: nothing to take in.
    if ((isscript && contentlength > scriptbodylimit()) ||
        (isput && config->SIZELIMIT && contentlength > config->SIZELIMIT))
        return intakenone;
    if (contentlength > bodylimit()) {
        refuseintake(413);
        return intakerefused;
    }
    // The rest will not come: the request meets its cut body.
    if (peereof)
        return intakenone;
    // A body the buffer cannot hold goes to a file, within its address's
    // share (claimed before the client is told to go on): one address must
    // not fill the temporary directory with bodies it never finishes.
    bool spool = bodyleft > maxdiscard;
    if (spool) {
        if (!peershares::take(peeraddress.c_str(), peershares::spooledbodies, static_cast<int64_t>(contentlength),
                              static_cast<int64_t>(diskshare()))) {
            refuseintake(503);
            return intakerefused;
        }
        spoolshare = contentlength;
    }
    if (continuepending) {
        // The client waits for this before it sends the body; 25 bytes
        // always fit an idle connection's socket.
        static const char text[] = "HTTP/1.1 100 Continue\r\n\r\n";
        ssize_t w = loopsend(text, sizeof text - 1);
        if (w != static_cast<ssize_t>(sizeof text - 1))
            return intakefailed;
        bytessent += static_cast<uint32_t>(w);
        continuepending = 0;
    }
    if (!spool)
        return intakebuffer;
    spoolfd = makespoolfile();
    if (spoolfd == -1 || (here > 0 && !writeall(spoolfd, inbuf.data() + inbegin, here))) {
        refuseintake(500);
        return intakerefused;
    }
    // What is buffered is all body (more is to come): it now starts the file.
    inbegin = inend = 0;
    spoolwanted = bodyleft - here;
    return intakespool;
}

int httpsession::loopspool()
{
    char piece[65536];
    while (spoolwanted > 0) {
        size_t want = static_cast<size_t>(std::min<uint64_t>(spoolwanted, sizeof piece));
        // Never past the body: a pipelined request stays in the socket.
        ssize_t r = looprecv(piece, want);
        if (r > 0) {
            if (!writeall(spoolfd, piece, static_cast<size_t>(r)))
                return -2;
            spoolwanted -= static_cast<uint64_t>(r);
            bytesread += static_cast<uint32_t>(r);
            activitytime = now();
            continue;
        }
        if (r == 0) {
            peereof = true;
            break;
        }
        return r == loopagain ? 0 : -1;
    }
    return ::lseek(spoolfd, 0, SEEK_SET) == 0 ? 1 : -2;
}

void httpsession::spoolfailed()
{
    // The body could not be kept (a full disk): the client is told, and the
    // rest of the body is not read.
    refuseintake(500);
}

void httpsession::refuseintake(int code)
{
    dropspool();
    handoff = fromhead;
    onloop = 1;
    refuse(code);
    onloop = 0;
}

void httpsession::dropspool()
{
    if (spoolfd != -1)
        ::close(spoolfd);
    spoolfd = -1;
    spoolwanted = 0;
    peershares::give(peeraddress.c_str(), peershares::spooledbodies, static_cast<int64_t>(spoolshare));
    spoolshare = 0;
}
