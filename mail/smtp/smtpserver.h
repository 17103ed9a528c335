// smtpserver: the SMTP listener. Makes an smtpsession per accepted
// connection (scoreboard protocol 0) and, once a second, asks the smart host
// to deliver waiting mail for our domains (ETRN) every NOTIFY seconds.
// It also starts the grabber, which posts fetched mail to this listener.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "core/listener.h"

class grabber;

class smtpserver : public listener {
public:
    // Listens on bindaddr:porttext; sessions use `configuration`.
    smtpserver(const char* bindaddr, const char* porttext, uint32_t socketflags, mailstore* liststore,
               configfile* configuration);
    // Stops the accept loop and an ETRN cycle still talking to the smart
    // host, empties the SMTP sessions' MX cache, then the listener's destructor.
    ~smtpserver() override;

    // A new smtpsession, or null when it cannot be allocated.
    session* newconnection() override;
    // "421 <host> Too many connections, try again later", the host being
    // the default mail domain.
    refstring busyreply() override;
    // Starts the ETRN cycle on a thread of its own when it is due and the
    // previous one has ended: the smart host's replies may take minutes, and
    // the accept loop must not wait for them.
    void wakeup() override;

    // Time of the last ETRN cycle (0: none yet).
    uint32_t lastetrn = 0;
    // Runs from construction until the destructor stops and joins it.
    std::unique_ptr<grabber> mailgrabber;

private:
    void etrncycle(refstring smarthost, refstring smartport, refstring certfile);

    std::thread etrnthread;
    std::atomic<int> etrnrunning{0};
    std::mutex etrnguard;             // guards the two below
    int etrnhandle = -1;              // the running cycle's connected socket; -1: none
    int etrnstop = 0;                 // the listener is going away
};
