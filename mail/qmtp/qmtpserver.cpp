/*
 * Hands the listener's store, configuration and flags to each new session, and ends the accept
 * thread on destruction.
 */
#include "mail/qmtp/qmtpserver.h"

#include <new>

#include "mail/qmtp/qmtpsession.h"
#include "store/mailstore.h"

qmtpserver::qmtpserver(const char* bindaddr, const char* porttext, uint32_t socketflags, mailstore* liststore,
                       configfile* configuration)
    : listener(bindaddr, porttext, socketflags, liststore, configuration, 10)
{
}

qmtpserver::~qmtpserver()
{
    // The loop calls this object's overrides: it ends before they go.
    if (joinable()) {
        // Cleared before the join, which would otherwise wait on a loop still running.
        loopflag = 0;
        join();
    }
}

session* qmtpserver::newconnection()
{
    return new (std::nothrow) qmtpsession(store, config, flags.load(), terminator);
}
