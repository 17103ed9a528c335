/*
 * Plugs FTP into the general listener, whose loop calls back here for a new session or a refusal
 * line; the destructor stops and joins that loop while these overrides still exist.
 */
#include "webnews/ftp/ftpserver.h"

#include <new>

#include "webnews/ftp/ftpsession.h"

ftpserver::ftpserver(const char* bindaddr, const char* porttext, uint32_t socketflags, mailstore* liststore,
                     configfile* configuration)
    : listener(bindaddr, porttext, socketflags, liststore, configuration, 5)
{
}

ftpserver::~ftpserver()
{
    // The loop calls this object's overrides: it ends before they go.
    if (joinable()) {
        loopflag = 0;
        join();
    }
}

session* ftpserver::newconnection()
{
    return new (std::nothrow) ftpsession(store, config, flags.load(), terminator);
}

refstring ftpserver::busyreply()
{
    return "421 Too many connections, try again later\r\n";
}
