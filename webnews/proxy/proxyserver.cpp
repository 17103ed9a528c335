#include "webnews/proxy/proxyserver.h"

#include <new>

#include "store/mailstore.h"
#include "webnews/proxy/proxysession.h"

proxyserver::proxyserver(const char* bindaddr, const char* porttext, uint32_t socketflags, mailstore* liststore,
                         configfile* configuration)
    : listener(bindaddr, porttext, socketflags, liststore, configuration, 9)
{
}

proxyserver::~proxyserver()
{
    // The accept loop calls our overrides: it ends before this object does.
    if (joinable()) {
        loopflag = 0;
        join();
    }
}

session* proxyserver::newconnection()
{
    return new (std::nothrow) proxysession(store, config, flags.load(), '\n');
}
