// proxyserver: a forwarding port (scoreboard protocol 9), one per PROXY line
// of the web configuration; each connection becomes a proxysession.
#pragma once

#include <cstdint>

#include "core/listener.h"

class proxyserver : public listener {
public:
    proxyserver(const char* bindaddr, const char* porttext, uint32_t socketflags, mailstore* liststore,
                configfile* configuration);
    ~proxyserver() override;

    // A new proxysession, or null.
    session* newconnection() override;
};
