/*
 * Accepts news readers and gives each connection an nntpsession, while one news pull on its own
 * thread fetches for them all when NEWSHOST is set. The constructor keeps the pull only if its
 * thread started. wakeup, at shutdown, and the destructor both end in stoppull, which sets the
 * pointer to null, so a second call only wakes sleepers.
 */
#include "webnews/news/nntpserver.h"

#include <new>

#include "core/configfile.h"
#include "store/mailstore.h"
#include "webnews/news/newsgroups.h"
#include "webnews/news/newspullsession.h"
#include "webnews/news/nntpsession.h"

namespace {

// How long the shutdown waits for the pull's thread.
constexpr unsigned pullstopms = 5000;

} // namespace

nntpserver::nntpserver(const char* bindaddr, const char* porttext, uint32_t socketflags, mailstore* liststore,
                       configfile* configuration)
    : listener(bindaddr, porttext, socketflags, liststore, configuration, 6)
{
    if (!config || config->setting(&configsettings::NEWSHOST).isempty())
        return;
    pull = new (std::nothrow) newspullsession(liststore, configuration, socketflags & ~uint32_t(deferredflag),
                                              terminator);
    if (!pull)
        return;
    pull->owner = this;
    if (!pull->start()) {
        delete pull;
        pull = nullptr;
    }
}

nntpserver::~nntpserver()
{
    if (joinable()) {
        // The accept loop ends before the pull is taken down, so no new session starts meanwhile.
        loopflag = 0;
        join();
    }
    stoppull();
}

session* nntpserver::newconnection()
{
    return new (std::nothrow) nntpsession(store, config, flags.load(), terminator);
}

refstring nntpserver::busyreply()
{
    return "400 Service temporarily unavailable, too many connections\r\n";
}

void nntpserver::wakeup()
{
    if (listener::shuttingdown())
        stoppull();
}

void nntpserver::stoppull()
{
    // Done even without a pull, since readers may be asleep in waitforgroup.
    wakenewssleepers();
    if (!pull)
        return;
    pull->requeststop();
    if (!pull->joinwithin(pullstopms)) {
        // Freeing it under a live thread would be worse than the leak.
        debuglog("News pull did not end at shutdown");
        pull = nullptr;
        return;
    }
    pull->closeonce();
    delete pull;
    pull = nullptr;
}
