// qmtpserver: the QMTP listener. Makes a qmtpsession per accepted
// connection (scoreboard protocol 10). QMTP has no refusal line: a
// connection over the limits is closed without a word, and the client
// tries again later.
#pragma once

#include <cstdint>

#include "core/listener.h"

class qmtpserver : public listener {
public:
    qmtpserver(const char* bindaddr, const char* porttext, uint32_t socketflags, mailstore* liststore,
               configfile* configuration);
    // Stops the accept loop before the listener's destructor.
    ~qmtpserver() override;

    // A new qmtpsession, or null when it cannot be allocated.
    session* newconnection() override;
};
