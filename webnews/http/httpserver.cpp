#include "webnews/http/httpserver.h"

#include <new>
#include <string>
#include <sys/resource.h>

#include "store/mailstore.h"
#include "webnews/http/httploop.h"
#include "webnews/http/httpsession.h"
#include "webnews/proxy/cacheprune.h"

httpserver::httpserver(const char* bindaddr, const char* porttext, uint32_t socketflags, mailstore* liststore,
                       configfile* configuration)
    : listener(bindaddr, porttext, socketflags, liststore, configuration, 4)
{
    // Thousands of idle connections need as many descriptors: the soft
    // limit goes up to the hard one.
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
}

httpserver::~httpserver()
{
    // The accept loop calls our overrides: it ends before this object does.
    if (joinable()) {
        loopflag = 0;
        join();
    }
    // The base destructor deletes what is left: the loops let go first.
    for (netsocket* m : sockets.members())
        if (m != this && m->kind == kindaccepted)
            letgo(static_cast<session*>(m));
    // A prune of the proxy cache logs through the configuration, which goes
    // after the listeners.
    cacheprune::wait();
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
    if (httploop::adopt(h, true))
        return true;
    return listener::launch(s);
}

bool httpserver::makeroom()
{
    return httploop::evictidle();
}

void httpserver::letgo(session* s)
{
    httploop::release(static_cast<httpsession*>(s));
}

void httpserver::afterscan()
{
    httploop::wakeadopted();
}
