// pop3server: the POP3 listener. Makes a pop3session per accepted
// connection (scoreboard protocol 2); a connection over the limits gets a
// POP3 refusal before it is closed.
#pragma once

#include <cstdint>

#include "core/listener.h"

class pop3server : public listener {
public:
    pop3server(const char* bindaddr, const char* porttext, uint32_t socketflags, mailstore* liststore,
               configfile* configuration);
    // Stops the accept loop before the listener's destructor.
    ~pop3server() override;

    // A new pop3session, or null when it cannot be allocated.
    session* newconnection() override;
    refstring busyreply() override;
};
