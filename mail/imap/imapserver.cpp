/*
 * Gives the listener's accept loop its IMAP parts: a session on the listener's store and
 * configuration, or a refusal line.
 */
#include "mail/imap/imapserver.h"

#include <new>

#include "mail/imap/imapsession.h"

imapserver::imapserver(const char* bindaddr, const char* porttext, uint32_t socketflags, mailstore* liststore,
                       configfile* configuration)
    : listener(bindaddr, porttext, socketflags, liststore, configuration, 3)
{
}

imapserver::~imapserver()
{
    // The loop calls this object's overrides: it must end first.
    if (joinable()) {
        // Cleared before join(), which would otherwise wait on a loop never told to end.
        loopflag = 0;
        join();
    }
}

session* imapserver::newconnection()
{
    return new (std::nothrow) imapsession(store, config, flags.load(), terminator);
}

refstring imapserver::busyreply()
{
    // Untagged, as no command has yet supplied a tag.
    return "* BYE too many connections, try again later\r\n";
}
