// nntpserver: the NNTP listener (scoreboard protocol 6). Makes an
// nntpsession per connection on NNTP_PORT (TLS at once when that port is
// NNTPS_PORT) and, when NEWSHOST is set, the one news pull, which runs on a
// thread of its own until the listener shuts down.
#pragma once

#include <cstdint>

#include "core/listener.h"

class newspullsession;

class nntpserver : public listener {
public:
    nntpserver(const char* bindaddr, const char* porttext, uint32_t socketflags, mailstore* liststore,
               configfile* configuration);
    // Stops the accept loop and the news pull, then the listener's destructor.
    ~nntpserver() override;

    session* newconnection() override;
    // "400 ..." to a connection over the limits.
    refstring busyreply() override;
    // At shutdown: ends the news pull and wakes readers waiting for it.
    void wakeup() override;

    // The news pull; null when NEWSHOST is empty.
    newspullsession* pull = nullptr;

private:
    void stoppull();
};
