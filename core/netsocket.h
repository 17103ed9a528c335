// The socket family every connection of the system goes through: `netsocket`
// (a connected socket with a 16 KiB receive buffer, line reading up to a
// terminator byte, timeouts and byte counters), `clientsocket` (connects out),
// `listensocket` (binds, listens and accepts through a factory operation).
// The TLS classes (core/tlsconnection.h) derive from `clientsocket` and
// override the eight I/O operations; a listener derives from `listensocket`.
//
// IPv4 only. Errors are answered as negative Windows Sockets numbers
// (platform/neterrno.h, e.g. -10054); nothing throws. Every socket is made
// close-on-exec and no send can raise SIGPIPE.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/refstring.h"

struct sockaddr_in;

class netsocket {
public:
    // Bits of `flags`.
    enum : uint32_t {
        busyflag = 4,       // a session thread works on it: the socket set skips it
        deferredflag = 8,   // accepted: options applied later by applyoptions()
        datagramflag = 0x10 // UDP (SOCK_DGRAM); otherwise TCP
    };
    // Values of `kind`.
    enum { kindclient = 0, kindlistening = 1, kindaccepted = 2 };
    // Mask bits of waitfor.
    enum { waitread = 1, waitwrite = 2, waitexcept = 4 };
    // One receive takes what a sender has queued, a message's lines at a time.
    static constexpr int buffersize = 16384;

    netsocket(uint32_t socketflags, char terminatorbyte, int socketkind);
    // Closes the handle if one is still open (no shutdown, no virtual call).
    virtual ~netsocket();
    netsocket(const netsocket&) = delete;
    netsocket& operator=(const netsocket&) = delete;

    // Virtual operations in slot order; the TLS connection overrides all of them.

    // waitfor(seconds, microseconds, read | except).
    virtual int waitinput(int seconds, int microseconds);
    // Bytes stored (pending bytes first, at most one receive), 0 at end of
    // stream or on timeout with nothing stored, or a negative error.
    // A datagram socket answers at most the rest of one datagram.
    virtual int read(char* buffer, int count);
    // The next byte without consuming it: 1; 0 when the peer closed; -1 when
    // nothing came within the timeout; negative error.
    virtual int peekbyte(char* buffer);
    // Looks at up to `count` bytes without consuming them: pending part plus
    // what the socket holds now; -10054 when the peek finds the connection
    // closed; with nothing pending and nothing ready the poll's result (0).
    virtual int peek(char* buffer, int count);
    // One line up to and including the terminator byte: its length; 0 when
    // the peer closed or `max` bytes held no terminator (those `max` bytes
    // are stored, `linetoolong` is set and the rest of the line stays for
    // the next call); -1 on timeout; negative error. The buffer is not
    // terminated with a 0 byte. The timeout bounds the wait for the first
    // byte and, from that byte on, the whole line: a peer that trickles a
    // byte at a time does not hold the connection for ever.
    virtual int readline(char* buffer, int max);
    // Sends every byte: `count`; -1 when the socket did not become writable
    // within the timeout; negative error. A count of 0 answers 0.
    virtual int write(const char* buffer, int count);
    // Shuts down and closes the handle, drops pending input, connected 0.
    // The byte counters stay. Answers 1.
    virtual int close();

    // waitfor(seconds, microseconds, write | except).
    int waitwritable(int seconds, int microseconds);
    // 0 at once when not connected; 1 at once for a read wait when the pending
    // bytes hold the terminator byte; else polls this socket: 1 ready, 0 timeout,
    // negative error. Negative seconds wait for ever.
    int waitfor(int seconds, int microseconds, int mask);

    // Only with deferredflag: linger 1 s, keep-alive, no delay, blocking;
    // clears the flag and sets connected. Answers 1.
    int applyoptions();
    // Sets (non-zero) or clears busyflag.
    void setbusy(int flag);

    // Starts (or with 0 ends) a bound on every wait for the peer: from now on
    // reads wait at most until `timeout` seconds from now in all.
    void startdeadline();
    void cleardeadline() { deadline = 0; }
    bool hasdeadline() const { return deadline != 0; }
    // The wait a read may do now: `timeout`, or what is left of the
    // deadline; false when the deadline has passed.
    bool waitallowance(int& seconds, int& microseconds) const;

    // Pending bytes hold the terminator byte (a datagram socket: any pending byte).
    bool haspendingline() const;
    // True when input goes through the pending buffer (a plain stream
    // connection); a TLS connection buffers in its own layer instead.
    virtual bool bufferedinput() const;
    // With nothing pending, one receive of what the socket holds now (up to
    // buffersize) into the pending buffer, without waiting: the bytes now
    // pending; 0 at end of stream; -1 when nothing was there; else a
    // negative error.
    int fillpending();
    int pendingcount() const { return pending > 0 ? pending : 0; }

    // Host name of the local address, else machinename(); "0.0.0.0" when the
    // local address cannot be read.
    refstring localname() const;
    // Dotted local / peer address; "0.0.0.0" when it cannot be read.
    refstring localip() const;
    refstring peerip() const;
    // Local port; 0 when it cannot be read.
    int localport() const;
    // Host name of the peer, else its dotted form; "" without a peer.
    refstring peername() const;

    // Fields, in the family's order.
    uint16_t port = 0;                 // listening/accepted: local port; client: remote port
    std::atomic<uint32_t> flags;       // busy is set and cleared across threads
    int kind;
    int connected = 0;
    int accepthandle = -1;             // listening handle used by accept
    int handle = -1;                   // the socket; -1 when there is none
    int pending = 0;                   // bytes waiting in `recvbuffer` at `nextpending`
    int readerror = 0;                 // an error met after bytes were returned, told by the next read
    int timeout = -1;                  // seconds a read waits; -1 for ever
    int nextpending = 0;               // offset of the next pending byte
    int64_t deadline = 0;              // steady-clock milliseconds; 0: none (see startdeadline)
    bool linetoolong = false;          // the last readline filled `max` bytes without a line end
    char terminator;
    // Set while an event loop watches the handle (the web's): a close shuts
    // the connection down but leaves the descriptor open in `lethandle`,
    // and the loop closes it once it watches it no more, so that no
    // descriptor reused under the same number is watched in its place.
    bool handlewatched = false;
    int lethandle = -1;
    // buffersize bytes, made at the first receive: a connection whose reads
    // go elsewhere (the web's loops) never pays for it.
    char* recvbuffer = nullptr;
    // Added to atomically; the accept loop takes them with exchange(0).
    std::atomic<uint32_t> bytesread{0};
    std::atomic<uint32_t> bytessent{0};

protected:
    // recvbuffer, made when there is none yet.
    char* receivebuffer();
    // Takes `n` pending bytes into `buffer` (n <= pending).
    void takepending(char* buffer, int n);
    // Puts `data` into the receive buffer as its pending input (at most buffersize).
    void setpending(const char* data, int n);
    // Closes the handle without shutdown (destructors, failed set-ups).
    void releasehandle();

private:
    // An accepted socket's addresses, kept while its handle lasts: asked for
    // on every admission and log line, they never change.
    bool endpointof(bool peer, struct sockaddr_in& address) const;
    mutable uint32_t knownaddress[2] = {0, 0}; // [peer], network order
    mutable uint16_t knownport[2] = {0, 0};
    mutable uint8_t addressknown = 0;                  // bit 1 << peer: cached

    friend class listensocket;
};

class clientsocket : public netsocket {
public:
    clientsocket(uint32_t socketflags, char terminatorbyte);
    // Closes when connected.
    ~clientsocket() override;

    // Connects to host (name or dotted address) and port (number or TCP
    // service name): 1, or a negative Windows Sockets error. Disconnects
    // first when connected.
    virtual int connect(const char* hostname, const char* portname);
    // Closes through close(); protocol clients override it to say goodbye first.
    virtual int disconnect();

    int connect(const refstring& hostname, const refstring& portname)
    {
        return connect(hostname.c_str(), portname.c_str());
    }

    refstring host;      // as last given to a successful connect; "" at first
    refstring porttext;  // likewise
};

class listensocket : public netsocket {
public:
    // Binds to `bindaddress` when given, not empty and resolvable, else to
    // every address; the port is a number from 1 to 65535 or a TCP service
    // name, or "0" for any free port (readable in `port` afterwards); any
    // other text binds nothing (`badport`). Streams listen with a
    // backlog of 4096 (or the system's cap). When bind or listen fails the object exists without a
    // handle (handle -1) and accept answers null.
    listensocket(const char* bindaddress, const char* porttext, uint32_t socketflags, char terminatorbyte);
    listensocket(const char* porttext, uint32_t socketflags, char terminatorbyte);
    ~listensocket() override;

    // The object for the next connection (kind 2, with its handle and local
    // port), or null. Blocks until a peer comes. Without deferredflag the new
    // socket gets its options now and counts as connected. A datagram
    // listener receives the first datagram, makes a new UDP socket on an
    // ephemeral port connected to its sender and leaves the datagram pending
    // on the new object.
    netsocket* accept();
    // From now on a stream listener's accept answers null at once when no
    // peer is waiting (an event loop's accept after readiness).
    void acceptwithoutwait();
    bool nowait = false;
    // Factory for accept(): the base makes a plain netsocket of kind 2 with
    // this socket's flags and terminator byte.
    virtual netsocket* newconnection();

    refstring bindaddress;   // null when none was given
    int binderror = 0;       // errno of the failed socket, bind or listen; 0 when listening
    bool badport = false;    // the port text named no port: nothing was tried
    // Why the socket is not listening: `notaport` or the text of binderror.
    const char* bindreason() const;
    static constexpr const char* notaport = "not a port (a number from 1 to 65535 or a service name)";

private:
    void setup(const char* porttext);
};

// Address functions (IPv4).

// A text that inet_pton accepts is taken as it is; anything else is looked
// up (getaddrinfo) and its first IPv4 address taken. Answers 1, or 0 with
// *wsaerror (when given) set to the positive Windows Sockets number.
int resolvesockaddr(const char* name, sockaddr_in& address, int* wsaerror = nullptr);
// The port of a number from 1 to 65535 or of a TCP service name; -1 for
// anything else (empty, 0, too large, trailing text), so that no caller
// binds or connects to port 0 by mistake.
int resolveport(const char* name);
// Dotted address of a host name or dotted address; "0.0.0.0" for an empty
// text, for a name that does not resolve and holds anything but digits and
// '.', and for a dotted text inet_pton rejects; a dotted text accepted by
// inet_pton is answered unchanged.
refstring resolvehost(const refstring& name);
// Host name of a dotted address, else the address itself; "" stays "".
refstring reverselookup(const refstring& address);
// The machine's host name; "localhost" when it cannot be read. Thread-safe.
refstring machinename();

// Waits on one descriptor for the netsocket::waitfor mask bits (read, write,
// except): 1 ready, 0 timeout, negative Windows Sockets error. Negative
// seconds wait for ever; a signal does not shorten the wait.
int waitsocket(int handle, int mask, int seconds, int microseconds);
