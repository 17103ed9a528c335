// TLS over the socket family (OpenSSL 3). A connection runs plain until a
// handshake switches it to TLS; then the eight I/O operations go through
// OpenSSL, honouring the connection's timeout while waiting for the peer.
// One client context and one server context serve the process; the first
// caller's files (key, certificate, CA file and path) build them and a
// changed file takes effect only in a new process.
//
// TLS 1.2 is the minimum version; `tlsv1` arguments are accepted for their
// callers and ask for nothing more. Callers need not take lock 14: the
// handshake takes no numbered lock, and a caller that holds lock 14 has it
// released for the duration of the handshake (network I/O never runs under it).
#pragma once

#include <cstdint>
#include <string>

#include "core/netsocket.h"
#include "core/refstring.h"

struct ssl_st;
class configbase;

class tlsconnection : public clientsocket {
public:
    tlsconnection(uint32_t socketflags, char terminatorbyte);
    // Shuts TLS down and frees the handle when it is set.
    ~tlsconnection() override;

    // Over TLS: 1 at once when OpenSSL holds decrypted bytes, else waits on
    // the socket like the plain operation.
    int waitinput(int seconds, int microseconds) override;
    // Plain until the TLS start.
    bool bufferedinput() const override { return !tls && clientsocket::bufferedinput(); }
    // Over TLS: SSL_read; 0 at the peer's close_notify or on timeout;
    // -10054 when the connection ended without close_notify (its data may
    // be cut short); other negatives on error.
    int read(char* buffer, int count) override;
    // Over TLS: SSL_peek of one byte: 1; 0 when closed (with or without
    // close_notify); -1 on timeout or error.
    int peekbyte(char* buffer) override;
    // Over TLS: SSL_peek: bytes seen; 0 when nothing came within the timeout
    // or the peer closed; negative on error.
    int peek(char* buffer, int count) override;
    // Over TLS as in the clear: bytes up to and including the terminator; 0
    // when the peer closed (the unfinished line is dropped) or `max` bytes
    // held no terminator (`linetoolong`); -1 on timeout or error.
    int readline(char* buffer, int max) override;
    // Over TLS: every byte; `count`, or -1 on timeout or error.
    int write(const char* buffer, int count) override;
    // Shuts TLS down once (close twice is harmless), frees the handle, then
    // closes the socket. Answers 1.
    int close() override;

    // Client handshake on a connected socket: 1 when complete, else 0 (the
    // caller closes). With verify above 0 the system trust store is used and
    // the host name given to connect() is checked (`host` may be set to the
    // name to check after connecting to an address), and a CA file or path
    // given by setcapaths is trusted too; SNI is sent for names.
    // `certfile` (first caller only) is the client certificate chain.
    int tlsconnect(const char* certfile, int verify, int tlsv1);
    // Server handshake: 1 when complete, else 0 (the caller closes). The
    // first caller's key, certificate chain and CA paths (setcapaths) build
    // the server context. With a verify level above 0 a client certificate is
    // asked for and checked; a client without one still succeeds.
    int tlsaccept(const char* keyfile, const char* certfile, int verifylevel, int tlsv1);
    // Copies both (at most 255 characters each) for a later tlsaccept.
    void setcapaths(const char* cafilepath, const char* capathdir);

    // The files of the process's server context.
    struct serverfiles {
        std::string keyfile, certfile, cafile, capath;
    };
    // Builds the server context now, as the first tlsaccept would with these
    // files; its lines go to the debug log of `logto` (null: errlog). true
    // when this call built it; false when it was built before, and the
    // files it was built with stay (`used` answers them either way).
    static bool prepareserver(const serverfiles& files, configbase* logto, serverfiles& used);
    // The configuration whose service's debug log takes this connection's
    // TLS lines ("SSL Accept failed", the peer's name); null: errlog, the
    // debug log of the service that rotated last.
    configbase* tlslog = nullptr;

    int tlsconnect(const refstring& certfile, int verify, int tlsv1)
    {
        return tlsconnect(certfile.c_str(), verify, tlsv1);
    }
    int tlsaccept(const refstring& keyfile, const refstring& certfile, int verifylevel, int tlsv1)
    {
        return tlsaccept(keyfile.c_str(), certfile.c_str(), verifylevel, tlsv1);
    }
    void setcapaths(const refstring& cafilepath, const refstring& capathdir)
    {
        setcapaths(cafilepath.c_str(), capathdir.c_str());
    }

    // --- non-blocking use: an event loop drives the connection ---
    // No call below waits. `tlsagain` means: call again (with the same bytes,
    // for a write) once the socket is readable, or writable when
    // tlswantswrite says so. The byte counters are the caller's to keep.
    static constexpr int tlsagain = -2;
    // Server side: makes the TLS object for a handshake that
    // tlshandshakestep drives, with the files and CA paths as tlsaccept
    // takes them; the socket becomes non-blocking. 1, or 0 (the caller closes).
    int tlsstartaccept(const char* keyfile, const char* certfile, int verifylevel);
    // One step of that handshake: 1 complete (cipher and peer name kept),
    // tlsagain, or 0 failed ("SSL Accept failed" in the debug log).
    int tlshandshakestep();
    // One SSL_read: bytes; 0 at the peer's close_notify; tlsagain; -10054
    // when the connection ended without close_notify; -1 on error.
    int tlsreadsome(char* buffer, int count);
    // One SSL_write, which may take only the first records' worth: bytes
    // taken, tlsagain, or -1 on error.
    int tlswritesome(const char* buffer, int count);
    // The last call that answered tlsagain waits for the socket to take bytes.
    bool tlswantswrite() const { return wantwrite; }
    // OpenSSL holds input that a read would give without the socket saying
    // anything: true unless the last read or handshake step ran dry on the
    // socket.
    bool tlsbuffered() const;

    bool tlsactive() const { return tls != nullptr; }
    // The peer ended its side with close_notify: its data came whole.
    bool closenotified() const;
    // Set before tlsaccept: no TLS 1.3 session tickets are sent. A peer that
    // only writes (an FTP upload) never reads them, and its close with them
    // unread resets the connection, which can lose data it sent last.
    bool notickets = false;

    char peercommonname[256];   // common name of the peer's certificate, "" at first
    char ciphername[256];       // negotiated cipher, "" at first
    ssl_st* tls = nullptr;      // null while plain
    // Kept here rather than in the server class so that an outgoing FTP data
    // connection can run the server side of a handshake.
    char cafile[256];
    char capath[256];

private:
    bool wantwrite = false;
    bool drained = true;        // the last read ended on an empty socket
    int acceptverify = 0;       // the verify level of a non-blocking handshake
    void shutdowntls();
    // After a non-blocking call that did not complete: tlsagain, or its
    // failure as `closed` / -10054 / -1. Notes what a wait is for.
    int tlsoutcome(int result, int closed);
    // The handshake on the socket, then finishhandshake; 0 on failure.
    // A new server-side SSL object on the handle, the old one shut; false
    // (logged) when none could be made.
    bool newserverside(const char* keyfile, const char* certfile, int verifylevel);
    int handshake(bool server, int verify);
    int finishhandshake(bool server, int verify);
    // Runs one OpenSSL call until done, waiting on the socket within the
    // timeout: > 0 done; 0 peer closed; -1 timeout or error.
    template <typename F> int tlsio(F op);
};

class tlsclientconnection : public tlsconnection {
public:
    tlsclientconnection(uint32_t socketflags, char terminatorbyte);
    ~tlsclientconnection() override;
};

class tlsserverconnection : public tlsconnection {
public:
    tlsserverconnection(uint32_t socketflags, char terminatorbyte);
    ~tlsserverconnection() override;
};

// A listening socket whose connections are tlsserverconnection objects.
class tlslistener : public listensocket {
public:
    tlslistener(const char* address, const char* porttext, uint32_t socketflags, char terminatorbyte);
    ~tlslistener() override;
    netsocket* newconnection() override;
};

// Sleeps seconds * 1000 + microseconds / 1000 milliseconds, at least 1.
void sleepfor(int seconds, int microseconds);
