// protocolclient: what the remote mailbox clients and the message senders
// share on top of a TLS-capable outgoing connection: commands written as one
// line with CR LF, reply lines awaited in one-second steps (at most 299), a
// protocol trace that masks secrets, a TLS upgrade that always verifies the
// server, and an interrupt another thread may use to make every wait end.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>

#include "core/refstring.h"
#include "core/tlsconnection.h"

class protocolclient : public tlsclientconnection {
public:
    static constexpr int replysteps = 299;
    static constexpr int sockettimeout = 300;

    protocolclient();
    ~protocolclient() override;

    // Connects as clientsocket::connect does, in attempts of a few seconds
    // while the server stays silent, so that interrupt() is noticed; gives up
    // after the socket timeout. 1, or a negative Windows Sockets error.
    int connect(const char* hostname, const char* portname) override;
    using clientsocket::connect;
    int close() override;

    // Any thread: every wait of this client ends at once and fails until resume().
    void interrupt();
    void resume();
    bool interrupted() const { return stopflag.load() != 0; }
    bool isconnected() const { return connected != 0 && handle != -1; }

    // Writes text and CR LF: the count written, or -1 without a connection.
    // The trace shows the text, with everything from position `secretfrom`
    // on (when not negative) replaced by "****".
    int sendcommand(const char* text, int secretfrom = -1);
    // Waits for a line in one-second steps (at most replysteps) and reads it
    // into buffer (at most max - 1 bytes, terminated; the rest of a longer
    // line is read and dropped). The length; -1 without a connection, on
    // silence or interrupt; 0 or negative when the read failed.
    int awaitline(char* buffer, int max);
    // The next line (with its LF) or, when no LF comes within `max` bytes,
    // those bytes: 1 for a whole line, 2 for a cut one; 0 when the peer
    // closed first (bytes of an unfinished line stay in `line`); -1 without a
    // connection, when nothing came for replysteps seconds, or on interrupt;
    // negative on a read error. Not traced.
    int getline(std::string& line, size_t max);
    // TLS on the connected socket, verifying the chain (system trust store)
    // and the host name whatever the caller asked for. 1; 0 after closing the
    // connection when the handshake or the verification failed.
    int starttls(const refstring& certfile);

    // Writes one trace line ("C: " or "S: " and the text) to the sink when
    // the trace level is above 0.
    void traceline(const char* direction, const char* text, size_t length);

    int trace = 0;
    // Receives trace lines (without line end); none: no trace.
    std::function<void(const refstring&)> tracesink;

private:
    // Waits for input in one-second steps and appends what one read gives:
    // its result; -1 on silence or interrupt.
    int fill();

    std::string inbuf;      // bytes read and not yet taken
    std::atomic<int> stopflag{0};
    std::mutex handleguard;
    int publishedhandle = -1;
};
