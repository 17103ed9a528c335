// imapserver: the IMAP4 listener. Makes an imapsession per accepted
// connection (scoreboard protocol 3).
#pragma once

#include <cstdint>

#include "core/listener.h"

class imapserver : public listener {
public:
    imapserver(const char* bindaddr, const char* porttext, uint32_t socketflags, mailstore* liststore,
               configfile* configuration);
    // Stops the accept loop before the listener's destructor.
    ~imapserver() override;

    // A new imapsession, or null when it cannot be allocated.
    session* newconnection() override;
    // "* BYE ..." for a connection over the limits.
    refstring busyreply() override;
};
