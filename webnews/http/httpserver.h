// httpserver: a web listener (scoreboard protocol 4). Two may run, on
// HTTP_PORT and ADMIN_PORT; either starts TLS at once on connections that
// arrive on the HTTPS_PORT number.
#pragma once

#include <cstdint>

#include "core/listener.h"

class httpserver : public listener {
public:
    httpserver(const char* bindaddr, const char* porttext, uint32_t socketflags, mailstore* liststore,
               configfile* configuration);
    ~httpserver() override;

    // A new httpsession (line terminator line feed), or null.
    session* newconnection() override;
    // A 503 answer for connections over the limits.
    refstring busyreply() override;
    // Every connection, TLS included, is owned by an event loop
    // (httploop.h); a thread of its own only when no loop could start.
    bool launch(session* s) override;
    // Closes the longest idle kept-alive connection of a loop.
    bool makeroom() override;
    void letgo(session* s) override;
    // Wakes the loops given connections in this pass, once each.
    void afterscan() override;
};
