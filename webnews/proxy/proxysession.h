// proxysession: one forwarded connection of a forwarding port. The accepted
// connection is joined to a new connection to the target that the symbol
// "_proxy_<local port>" names ("host:port"), and bytes are copied both ways
// on the session's own thread until both directions are done.
//
// The outgoing side is a socket of this session, not a second session: one
// thread owns both handles, so neither can be closed under the other.
// It counts against the listener's MAXSERVERS while it is open.
#pragma once

#include <cstdint>
#include <mutex>

#include "core/netsocket.h"
#include "core/session.h"

class configfile;
class mailstore;

class proxysession : public session {
public:
    proxysession(mailstore* liststore, configfile* configuration, uint32_t socketflags, char terminatorbyte);
    ~proxysession() override;

    // The base's start, then the target look-up and connect; 0 (and the
    // client's connection closed) when there is no target or it cannot be
    // reached or the listener is at its limit.
    int onstart() override;
    // Relays until the pair ends, then closes both; answers 0.
    int oninput() override;
    // Shuts the outgoing connection down too, so a blocked relay returns.
    void cancel() override;

private:
    void closeremote();

    clientsocket remote;
    std::mutex remoteguard; // the listener's thread shuts the handle down
    int remotehandle = -1;  // under remoteguard: the connected outgoing handle
    int remotecounted = 0;  // the outgoing side holds a place in the listener's count
};
