// ftpserver: the FTP listener (scoreboard protocol 5). Makes an ftpsession
// per accepted connection; on a port equal to FTPS_PORT the sessions start
// with TLS at once.
#pragma once

#include <cstdint>

#include "core/listener.h"

class ftpserver : public listener {
public:
    ftpserver(const char* bindaddr, const char* porttext, uint32_t socketflags, mailstore* liststore,
              configfile* configuration);
    ~ftpserver() override;

    // A new ftpsession, or null when it cannot be allocated.
    session* newconnection() override;
    // "421 ..." to a connection over the limits.
    refstring busyreply() override;
};
