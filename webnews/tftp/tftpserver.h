// tftpserver: the TFTP listener (scoreboard protocol 11) on UDP. The first
// datagram of a client makes a tftpsession on a socket of its own (a fresh
// local port, connected to the client) with that datagram pending on it.
#pragma once

#include <cstdint>

#include "core/listener.h"

class tftpserver : public listener {
public:
    // Adds the datagram flag to the socket flags.
    tftpserver(const char* bindaddr, const char* porttext, uint32_t socketflags, mailstore* liststore,
               configfile* configuration);
    ~tftpserver() override;

    // A new tftpsession (terminator byte 0), or null.
    session* newconnection() override;
};
