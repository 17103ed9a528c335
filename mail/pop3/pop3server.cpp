/*
 * Supplies the POP3 parts of a listening server: a session for a new connection and the line for a
 * busy server.
 */
#include "mail/pop3/pop3server.h"

#include <new>

#include "mail/pop3/pop3session.h"
#include "store/mailstore.h"

pop3server::pop3server(const char* bindaddr, const char* porttext, uint32_t socketflags, mailstore* liststore,
                       configfile* configuration)
    : listener(bindaddr, porttext, socketflags, liststore, configuration, 2)
{
}

pop3server::~pop3server()
{
    // The loop calls this object's overrides: it ends before they go.
    if (joinable()) {
        // Cleared before the join, which would otherwise wait for a loop still told to run.
        loopflag = 0;
        join();
    }
}

session* pop3server::newconnection()
{
    // Gives null instead of throwing when memory runs out.
    return new (std::nothrow) pop3session(store, config, flags.load(), terminator);
}

refstring pop3server::busyreply()
{
    return "-ERR too many connections, try again later\r\n";
}
