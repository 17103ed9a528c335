#include "webnews/tftp/tftpsession.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <ostream>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "core/configfile.h"
#include "core/listener.h"
#include "core/wirenumber.h"
#include "core/pathcheck.h"
#include "core/servicelog.h"
#include "core/textcase.h"
#include "platform/beneath.h"
#include "platform/durablefile.h"
#include "platform/nativepath.h"
#include "store/mailstore.h"

namespace {

void put16(std::string& p, unsigned v)
{
    p += static_cast<char>((v >> 8) & 0xff);
    p += static_cast<char>(v & 0xff);
}

unsigned get16(const char* p)
{
    return (static_cast<unsigned char>(p[0]) << 8) | static_cast<unsigned char>(p[1]);
}

void putstring(std::string& p, const std::string& s)
{
    p += s;
    p += '\0';
}

// Next 0-terminated string of a packet from `pos`; false when the packet
// ends before its terminator.
bool takestring(const char* packet, int length, int& pos, std::string& out)
{
    const void* end = pos < length ? std::memchr(packet + pos, 0, static_cast<size_t>(length - pos)) : nullptr;
    if (!end)
        return false;
    int e = static_cast<int>(static_cast<const char*>(end) - packet);
    out.assign(packet + pos, static_cast<size_t>(e - pos));
    pos = e + 1;
    return true;
}

void hexdump(std::ostream& out, const char* data, int length)
{
    for (int off = 0; off < length; off += 16) {
        char line[100];
        int n = std::snprintf(line, sizeof line, "%08x    ", off);
        std::string text(line, static_cast<size_t>(n));
        std::string chars;
        for (int i = off; i < off + 16 && i < length; i++) {
            unsigned char c = static_cast<unsigned char>(data[i]);
            std::snprintf(line, sizeof line, "%02x ", c);
            text += line;
            chars += (c >= 0x20 && c < 0x7f) ? static_cast<char>(c) : '.';
        }
        out << text << chars << "\n";
    }
}

} // namespace

tftpsession::tftpsession(mailstore* liststore, configfile* configuration, uint32_t socketflags, char terminatorbyte)
    : session(liststore, configuration, socketflags, terminatorbyte)
{
}

tftpsession::~tftpsession()
{
    if (file >= 0)
        ::close(file);
    if (!tempname.empty() && dirfd >= 0)
        ::unlinkat(dirfd, tempname.c_str(), 0);
    if (dirfd >= 0)
        ::close(dirfd);
}

void tftpsession::trace(const std::string& text)
{
    if (config->VERBOSE > 1)
        config->log(1) << logescape(text.c_str()).c_str() << "\n";
}

int tftpsession::onstart()
{
    session::onstart();
    timeout = waitseconds;
    if (config->VERBOSE)
        config->log(1) << "TFTP connected on port " << localport() << "\n";
    return 1;
}

void tftpsession::sendpacket(const std::string& packet)
{
    lastpacket = packet;
    write(packet.data(), static_cast<int>(packet.size()));
}

void tftpsession::senderror(int code, const char* message)
{
    std::string p;
    put16(p, ERROR);
    put16(p, static_cast<unsigned>(code));
    putstring(p, message);
    write(p.data(), static_cast<int>(p.size()));
    trace("==> ERROR " + std::to_string(code) + " " + message);
}

void tftpsession::sendack(uint16_t number)
{
    std::string p;
    put16(p, ACK);
    put16(p, number);
    sendpacket(p);
    trace("==> ACK " + std::to_string(number));
}

int tftpsession::finish()
{
    if (file >= 0) {
        ::close(file);
        file = -1;
    }
    // An unfinished write leaves nothing behind; the old file stays.
    if (!tempname.empty() && dirfd >= 0) {
        ::unlinkat(dirfd, tempname.c_str(), 0);
        tempname.clear();
    }
    session::close();
    return -1;
}

int tftpsession::oninput()
{
    char* packet = linebuffer;
    int n = read(packet, linebuffersize);
    if (n == 0)
        return ontimeout();
    if (n < 0)
        return finish();
    if (owner)
        owner->countrequest();
    if (config->VERBOSE > 2)
        hexdump(config->log(1), packet, n);
    if (n < 4) {
        senderror(4, "Illegal TFTP operation");
        return 1;
    }
    unsigned opcode = get16(packet);
    switch (opcode) {
    case RRQ:
    case WRQ:
        if (requested) {
            senderror(4, "Illegal TFTP operation");
            return 1;
        }
        return request(packet, n, static_cast<int>(opcode));
    case ACK:
        trace("ACK " + std::to_string(get16(packet + 2)));
        return onack(static_cast<uint16_t>(get16(packet + 2)));
    case DATA:
        trace("DATA " + std::to_string(get16(packet + 2)));
        return ondata(static_cast<uint16_t>(get16(packet + 2)), packet + 4, n - 4);
    case ERROR:
        trace("ERROR " + std::to_string(get16(packet + 2)));
        // The peer gave up on the transfer (RFC 1350): so does the session.
        return finish();
    default:
        trace("UNKNOWN " + std::to_string(opcode));
        senderror(4, "Illegal TFTP operation");
        return 1;
    }
}

int tftpsession::ontimeout()
{
    if (!requested || lastpacket.empty() || !(awaitingack || writing))
        return finish();
    if (++resends > maxresends)
        return finish();
    write(lastpacket.data(), static_cast<int>(lastpacket.size()));
    if (awaitingack && get16(lastpacket.data()) == DATA)
        trace("==> DATA (timeout) " + std::to_string(block) + " / " + std::to_string(lastpacket.size() - 4) +
              " bytes of (" + std::to_string(blocksize) + ")");
    return 1;
}

int tftpsession::request(const char* packet, int length, int opcode)
{
    requested = 1;
    int pos = 2;
    std::string name, mode;
    if (!takestring(packet, length, pos, name) || !takestring(packet, length, pos, mode)) {
        senderror(4, "Illegal TFTP operation");
        return finish();
    }
    octet = equalsnocase(mode.c_str(), "octet");
    netascii = equalsnocase(mode.c_str(), "netascii");
    bool askblksize = false, asktimeout = false, asktsize = false;
    std::string key, value;
    while (takestring(packet, length, pos, key) && takestring(packet, length, pos, value)) {
        uint64_t v;
        bool number = parsedecimal(value.data(), value.size(), v, static_cast<uint64_t>(INT64_MAX));
        if (equalsnocase(key.c_str(), "blksize")) {
            // RFC 2348: 8 to 65464; the answer is at most what the packet buffer holds.
            if (number && v >= 8) {
                blocksize = static_cast<uint32_t>(v < maxblocksize ? v : maxblocksize);
                askblksize = true;
            }
        } else if (equalsnocase(key.c_str(), "timeout")) {
            // A longer wait is declined (RFC 2349 wants it taken as asked or
            // not at all): never-acknowledged reads would hold slots for minutes.
            if (number && v >= 1 && v <= maxwaitseconds) {
                waitseconds = static_cast<int>(v);
                timeout = waitseconds;
                asktimeout = true;
            }
        } else if (equalsnocase(key.c_str(), "tsize")) {
            if (number) {
                transfersize = static_cast<int64_t>(v);
                asktsize = true;
            }
        }
    }
    char line[600];
    std::snprintf(line, sizeof line, "%s '%.256s' / '%.64s' / %u block / %lld bytes / %d secs",
                  opcode == RRQ ? "RRQ" : "WRQ", name.c_str(), mode.c_str(), blocksize,
                  static_cast<long long>(transfersize), waitseconds);
    trace(line);

    // The name must stay beneath the root: no "..", no absolute path.
    size_t lead = name.find_first_not_of('/');
    name = lead == std::string::npos ? "" : name.substr(lead);
    refstring root = config->setting(&configsettings::TFTPROOT);
    if (name.empty() || !issaferelative(name) || root.isempty()) {
        senderror(2, "Access violation");
        return finish();
    }
    std::string rootpath = nativepath(root.c_str());

    if (opcode == RRQ) {
        file = openbeneath(rootpath, name, O_RDONLY | O_NONBLOCK);
        struct stat sb;
        if (file < 0 || ::fstat(file, &sb) != 0 || !S_ISREG(sb.st_mode)) {
            senderror(1, "File not found");
            return finish();
        }
        // A download's tsize is the file's size (RFC 2349). In netascii the
        // size on the wire (one byte more for every CR and LF) is known only
        // after reading the whole file, which one datagram, whose sender may
        // be forged, must not cost: the option is declined there (RFC 2347
        // lets a server leave out an option it does not take), and the
        // file's own size, smaller than what is sent, is never given.
        transfersize = static_cast<int64_t>(sb.st_size);
        if (netascii)
            asktsize = false;
    } else {
        writing = 1;
        int incoming = openbeneath(rootpath, "incoming", O_RDONLY | O_DIRECTORY);
        int failure = errno;
        if (incoming >= 0) {
            dirfd = openparentbeneath(incoming, name, leaf);
            failure = errno;
            ::close(incoming);
        }
        struct stat sb;
        if (dirfd >= 0 && ::fstatat(dirfd, leaf.c_str(), &sb, 0) == 0 && !S_ISREG(sb.st_mode)) {
            senderror(2, "Access violation");
            return finish();
        }
        if (dirfd >= 0) {
            std::string pattern = "/proc/self/fd/" + std::to_string(dirfd) + "/.TFTPXXXXXX";
            std::vector<char> p(pattern.begin(), pattern.end());
            p.push_back(0);
            file = ::mkostemp(p.data(), O_CLOEXEC);
            failure = errno;
            if (file >= 0) {
                tempname = std::string(p.data()).substr(pattern.rfind('/') + 1);
                ::fchmod(file, 0644);
            }
        }
        if (file < 0) {
            // The name is taken below incoming/: a folder it names that is
            // not there is a missing file, not a full disk.
            if (failure == ENOENT || failure == ENOTDIR)
                senderror(1, "File not found");
            else if (failure == EACCES || failure == EPERM || failure == EROFS || failure == EXDEV ||
                     failure == ELOOP)
                senderror(2, "Access violation");
            else
                senderror(3, "Disk full or allocation exceeded");
            return finish();
        }
    }

    block = 0;
    blockindex = 0;
    if (askblksize || asktimeout || asktsize) {
        // The OACK names only the options taken; its ACK 0 (read) or DATA 1
        // (write) follows.
        std::string p;
        put16(p, OACK);
        if (askblksize) {
            putstring(p, "blksize");
            putstring(p, std::to_string(blocksize));
        }
        if (asktsize) {
            putstring(p, "tsize");
            putstring(p, std::to_string(transfersize));
        }
        if (asktimeout) {
            putstring(p, "timeout");
            putstring(p, std::to_string(waitseconds));
        }
        sendpacket(p);
        trace("==> OACK");
        awaitingack = opcode == RRQ;
        return 1;
    }
    if (opcode == RRQ) {
        block = 1;
        blockindex = 1;
        return senddata() < 0 ? finish() : 1;
    }
    sendack(0);
    return 1;
}

int tftpsession::senddata()
{
    std::string p;
    put16(p, DATA);
    put16(p, block);
    ssize_t n = 0;
    if (netascii) {
        // The wire form is longer than the file: blocks are made in order
        // (a resend repeats the packet kept), a pair cut by the block's end
        // finishing the next one.
        size_t room = 4 + blocksize;
        std::string raw(blocksize, '\0');
        for (;;) {
            asciiout.encode(nullptr, 0, p, room);
            if (p.size() >= room)
                break;
            do {
                n = ::pread(file, raw.data(), room - p.size(), static_cast<off_t>(asciioffset));
            } while (n < 0 && errno == EINTR);
            if (n <= 0)
                break;
            asciioffset += asciiout.encode(raw.data(), static_cast<size_t>(n), p, room);
        }
        if (n < 0) {
            senderror(3, "Disk full or allocation exceeded");
            return -1;
        }
        n = static_cast<ssize_t>(p.size() - 4);
    } else {
        p.resize(4 + blocksize);
        off_t position = static_cast<off_t>((blockindex - 1) * blocksize);
        do {
            n = ::pread(file, p.data() + 4, blocksize, position);
        } while (n < 0 && errno == EINTR);
        if (n < 0) {
            senderror(3, "Disk full or allocation exceeded");
            return -1;
        }
        p.resize(4 + static_cast<size_t>(n));
    }
    lastblock = static_cast<uint32_t>(n) < blocksize;
    awaitingack = 1;
    resends = 0;
    sendpacket(p);
    trace("==> DATA " + std::to_string(block) + " / " + std::to_string(n) + " bytes");
    return 1;
}

int tftpsession::onack(uint16_t number)
{
    // Only the ACK of the packet out moves on; a duplicate (resending on it
    // is the Sorcerer's Apprentice bug) or any other number is ignored.
    if (writing || !awaitingack || number != block)
        return 1;
    if (lastblock)
        return finish();
    block = static_cast<uint16_t>(block + 1);
    blockindex++;
    return senddata() < 0 ? finish() : 1;
}

int tftpsession::ondata(uint16_t number, const char* data, int length)
{
    if (!writing || file < 0)
        return 1;
    uint16_t expected = static_cast<uint16_t>(block + 1);
    if (number == block && blockindex > 0) {
        // The client did not see our ACK: it is sent again.
        sendack(block);
        return 1;
    }
    if (number != expected)
        return 1;
    if (length < 0 || static_cast<uint32_t>(length) > blocksize) {
        senderror(4, "Illegal TFTP operation");
        return finish();
    }
    bool last = static_cast<uint32_t>(length) < blocksize;
    bool written;
    if (netascii) {
        std::string text;
        asciiin.decode(data, static_cast<size_t>(length), text);
        if (last)
            asciiin.finish(text);
        written = writeall(file, text.data(), text.size());
    } else {
        written = writeall(file, data, static_cast<size_t>(length));
    }
    if (!written) {
        senderror(3, "Disk full or allocation exceeded");
        return finish();
    }
    block = expected;
    blockindex++;
    resends = 0;
    if (!last) {
        sendack(block);
        return 1;
    }
    // The last block: the file is whole on disk before its ACK says so.
    bool ok = ::fsync(file) == 0 && ::renameat(dirfd, tempname.c_str(), dirfd, leaf.c_str()) == 0;
    if (ok)
        tempname.clear();
    ok = ok && ::fsync(dirfd) == 0;
    if (!ok) {
        senderror(3, "Disk full or allocation exceeded");
        return finish();
    }
    sendack(block);
    return finish();
}
