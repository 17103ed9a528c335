// The netascii transfer form of TFTP (RFC 1350, with RFC 764's line ends):
// on the wire a line ends with CR LF and a lone CR is CR NUL; on this
// system a line ends with LF. Both directions keep state, so a pair split
// by a block boundary is translated the same as a whole one.
#pragma once

#include <cstddef>
#include <string>

// Wire to local: CR LF becomes LF, CR NUL becomes CR; a CR followed by
// anything else is kept with what follows it.
class netasciidecoder {
public:
    // Appends the local form of `length` received bytes to `out`; a CR at
    // the end waits for the next call.
    void decode(const char* data, size_t length, std::string& out);
    // The transfer ended: a CR still waiting is kept as it is.
    void finish(std::string& out);

private:
    bool pendingcr = false;
};

// Local to wire: LF becomes CR LF, CR becomes CR NUL.
class netasciiencoder {
public:
    // Appends the wire form of the bytes at `data` to `out` until `out`
    // holds `room` bytes; the count of input bytes taken. The second byte of
    // a pair that did not fit waits for the next call (its input byte counts
    // as taken).
    size_t encode(const char* data, size_t length, std::string& out, size_t room);
    // A byte of a pair still waits to go out.
    bool pending() const { return holding; }

private:
    bool holding = false;
    char held = 0;
};
