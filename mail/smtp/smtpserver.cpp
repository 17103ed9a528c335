#include "mail/smtp/smtpserver.h"

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <new>
#include <sys/socket.h>

#include "core/configfile.h"
#include "core/lists.h"
#include "core/locks.h"
#include "mail/grabber/grabber.h"
#include "mail/smtp/smtpclient.h"
#include "mail/smtp/smtpsession.h"
#include "store/mailstore.h"

smtpserver::smtpserver(const char* bindaddr, const char* porttext, uint32_t socketflags, mailstore* liststore,
                       configfile* configuration)
    : listener(bindaddr, porttext, socketflags, liststore, configuration, 0)
{
    // The grabber posts to this listener's own port (the bound one when "0" was asked).
    mailgrabber = std::make_unique<grabber>(liststore, configuration, refstring(std::to_string(port).c_str()));
    mailgrabber->start();
}

smtpserver::~smtpserver()
{
    mailgrabber.reset();
    // No wakeup may start a cycle while this object is being taken apart.
    if (joinable()) {
        loopflag = 0;
        join();
    }
    {
        std::lock_guard<std::mutex> g(etrnguard);
        etrnstop = 1;
    }
    // A cycle blocked on a silent smart host returns once its connection is
    // shut down; repeated, since the connection may still be being made.
    while (etrnrunning.load()) {
        {
            std::lock_guard<std::mutex> g(etrnguard);
            if (etrnhandle != -1)
                ::shutdown(etrnhandle, SHUT_RDWR);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (etrnthread.joinable())
        etrnthread.join();
    smtpsession::clearmxcache();
}

namespace {

// The ETRN cycle's client. The client's own handle is set and cleared on the
// cycle's thread only, so the socket is published under the server's guard
// once connected and withdrawn before it is closed: the destructor's shutdown
// never reads a handle being set nor hits a number the system reused.
class etrnclient : public smtpclient {
public:
    etrnclient(configbase& settings, std::mutex& handleguard, int& publishedhandle)
        : smtpclient(settings), guard(handleguard), published(publishedhandle)
    {
    }
    ~etrnclient() override { withdraw(); }

    int connect(const char* hostname, const char* portname) override
    {
        int r = smtpclient::connect(hostname, portname);
        if (r > 0) {
            std::lock_guard<std::mutex> g(guard);
            published = handle;
        }
        return r;
    }
    int close() override
    {
        withdraw();
        return smtpclient::close();
    }

private:
    void withdraw()
    {
        std::lock_guard<std::mutex> g(guard);
        published = -1;
    }

    std::mutex& guard;
    int& published;
};

} // namespace

session* smtpserver::newconnection()
{
    return new (std::nothrow) smtpsession(store, config, flags.load(), terminator);
}

refstring smtpserver::busyreply()
{
    // No name look-up on the accept thread: the configured mail domain.
    refstring host = config->setting(&configsettings::DEFAULT);
    if (host.isempty())
        host = "localhost";
    return "421 " + host + " Too many connections, try again later\r\n";
}

void smtpserver::wakeup()
{
    refstring smarthost = config->setting(&configsettings::SMART_HOST);
    refstring notify = config->setting(&configsettings::NOTIFY);
    if (smarthost.isempty() || notify.isempty())
        return;
    long interval = std::atol(notify.c_str());
    if (interval == 0)
        return;
    uint32_t now = session::now();
    if (lastetrn != 0 && now - lastetrn < static_cast<uint32_t>(interval))
        return;
    if (etrnrunning.load())
        return;
    if (etrnthread.joinable())
        etrnthread.join();
    // An empty SMART_PORT is the default, as for the queue's deliveries.
    refstring smartport = config->setting(&configsettings::SMART_PORT);
    if (smartport.isempty())
        smartport = configbase::defaults().SMART_PORT;
    etrnrunning = 1;
    try {
        etrnthread = std::thread(&smtpserver::etrncycle, this, smarthost, smartport,
                                 config->setting(&configsettings::CERTFILE));
    } catch (...) {
        etrnrunning = 0;
        throw;
    }
    lastetrn = now;
}

void smtpserver::etrncycle(refstring smarthost, refstring smartport, refstring certfile)
{
    try {
        etrnclient client(*config, etrnguard, etrnhandle);
        client.verbose = config->VERBOSE;
        bool go;
        {
            std::lock_guard<std::mutex> g(etrnguard);
            go = !etrnstop;
        }
        if (go && client.open(smarthost, smartport, certfile.c_str()) > 0) {
            client.etrn(config->setting(&configsettings::DEFAULT));
            stringlist domains;
            config->listlocaldomains(domains);
            refstring d;
            while (domains.popfront(d)) {
                if (d.isempty() || std::isdigit(static_cast<unsigned char>(d.c_str()[d.length() - 1])))
                    continue;
                client.etrn(d);
            }
        }
        // The client goes without QUIT.
    } catch (...) {
        debuglog("Exception occurred - server wakeup processing");
        leavealllocks();
    }
    etrnrunning = 0;
}
