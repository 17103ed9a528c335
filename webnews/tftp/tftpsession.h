// tftpsession: one TFTP transfer (RFC 1350 with the option extension of
// RFC 2347 and the blksize, timeout and tsize options of RFC 2348/2349). A
// read request sends a file from TFTPROOT, a write request stores one into
// TFTPROOT's "incoming" folder. The TFTP listener makes the session for the
// first datagram of a client, on a socket of its own connected to it; oninput
// runs once per datagram or once per receive timeout.
//
// In netascii mode the file is kept in this system's text form (lines end
// with LF) and translated on the wire (CR LF); octet mode moves bytes as
// they are.
//
// A written file appears under its name only whole (temporary name, fsync,
// rename) before the last ACK; an abandoned write leaves the old file.
#pragma once

#include <cstdint>
#include <string>

#include "core/refstring.h"
#include "core/session.h"
#include "webnews/tftp/netascii.h"

class configfile;
class mailstore;

class tftpsession : public session {
public:
    enum { RRQ = 1, WRQ = 2, DATA = 3, ACK = 4, ERROR = 5, OACK = 6 };
    // Largest data block: the 8192-byte packet buffer less the 4-byte head.
    static constexpr uint32_t maxblocksize = linebuffersize - 4;
    // Resends of one packet before the session gives up.
    static constexpr int maxresends = 5;
    // Longest receive timeout a client may ask for.
    static constexpr int maxwaitseconds = 10;

    tftpsession(mailstore* liststore, configfile* configuration, uint32_t socketflags, char terminatorbyte);
    // Closes the file; an unfinished write's temporary file is removed.
    ~tftpsession() override;

    int onstart() override;
    // One datagram or one timeout: 1 to go on, -1 to end.
    int oninput() override;

    uint32_t blocksize = 512;
    int waitseconds = 5;
    int64_t transfersize = -1;
    uint16_t block = 0;        // number of the DATA block out (read) or last acknowledged (write)
    uint64_t blockindex = 0;   // the same, not wrapped: the file position is (index - 1) * blocksize
    int awaitingack = 0;
    int lastblock = 0;
    int octet = 0;
    int netascii = 0;
    int writing = 0;
    int requested = 0;         // the request was handled

private:
    int request(const char* packet, int length, int opcode);
    int onack(uint16_t number);
    int ondata(uint16_t number, const char* data, int length);
    int ontimeout();
    // Sends DATA `block` from the file; -1 when the file cannot be read.
    int senddata();
    void sendpacket(const std::string& packet);
    void senderror(int code, const char* message);
    void sendack(uint16_t number);
    // Closes the file and the socket; the session ends.
    int finish();
    void trace(const std::string& text);

    int file = -1;
    int dirfd = -1;            // write: the folder of the target
    std::string leaf;          // write: the target's name in it
    std::string tempname;      // write: the temporary name until the commit
    std::string lastpacket;    // resent on a timeout
    int resends = 0;
    netasciiencoder asciiout;  // read in netascii: the file is sent in order
    uint64_t asciioffset = 0;  // the file's bytes taken into DATA so far
    netasciidecoder asciiin;   // write in netascii
};
