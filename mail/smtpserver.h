// smtpserver: the SMTP listener. Makes an smtpsession per accepted
// connection (scoreboard protocol 0) and, once a second, asks the smart host
// to deliver waiting mail for our domains (ETRN) every NOTIFY seconds.
#pragma once

#include <cstdint>

#include "core/listener.h"

class smtpserver : public listener {
public:
    // Listens on bindaddr:porttext; sessions use `configuration`.
    smtpserver(const char* bindaddr, const char* porttext, uint32_t socketflags, mailstore* liststore,
               configfile* configuration);
    // Empties the SMTP sessions' MX cache, then the listener's destructor.
    ~smtpserver() override;

    // A new smtpsession, or null when it cannot be allocated.
    session* newconnection() override;
    // The ETRN cycle.
    void wakeup() override;

    // Time of the last ETRN cycle (0: none yet).
    uint32_t lastetrn = 0;
};
