/*
 * Supplies the generic listener with datagram sockets and a tftpsession for each new connection.
 */
#include "webnews/tftp/tftpserver.h"

#include <new>

#include "webnews/tftp/tftpsession.h"

tftpserver::tftpserver(const char* bindaddr, const char* porttext, uint32_t socketflags, mailstore* liststore,
                       configfile* configuration)
    : listener(bindaddr, porttext, socketflags | netsocket::datagramflag, liststore, configuration, 11)
{
}

tftpserver::~tftpserver()
{
    // Clears the flag before joining, while newconnection still dispatches to this class.
    if (joinable()) {
        loopflag = 0;
        join();
    }
}

session* tftpserver::newconnection()
{
    return new (std::nothrow) tftpsession(store, config, flags.load(), 0);
}
