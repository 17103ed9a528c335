#include "webnews/http/httpserver.h"

#include <new>
#include <string>

#include "core/requestpool.h"
#include "store/mailstore.h"
#include "webnews/http/httpsession.h"
#include "webnews/http/openfiles.h"

httpserver::httpserver(const char* bindaddr, const char* porttext, uint32_t socketflags, mailstore* liststore,
                       configfile* configuration)
    : listener(bindaddr, porttext, socketflags, liststore, configuration, 4)
{
    requestpool::whenidle(releasekeptfiles);
}

httpserver::~httpserver()
{
    // The accept loop calls our overrides: it ends before this object does.
    if (joinable()) {
        loopflag = 0;
        join();
    }
}

session* httpserver::newconnection()
{
    return new (std::nothrow) httpsession(store, config, flags.load(), '\n');
}

refstring httpserver::busyreply()
{
    std::string page = httpsession::fixedpage(503);
    std::string text = "HTTP/1.0 503 SERVICE UNAVAILABLE\r\nConnection: close\r\nContent-Type: text/html\r\n"
                       "Content-Length: " +
                       std::to_string(page.size()) + "\r\n\r\n" + page;
    return refstring(text.c_str());
}

bool httpserver::launch(session* s)
{
    auto* h = static_cast<httpsession*>(s);
    if (!h->onhttpsport() && requestpool::park(h, h->firstheadseconds()))
        return true;
    return listener::launch(s);
}
