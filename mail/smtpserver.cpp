/*
 * Adds the SMTP side to the listener: a factory for sessions and a timed ETRN round. The round
 * opens one client to the smart host and sends an ETRN for the DEFAULT setting, then one per
 * usable local domain; lastetrn spaces the rounds.
 */
#include "mail/smtpserver.h"

#include <cctype>
#include <cstdlib>
#include <new>

#include "core/configfile.h"
#include "core/lists.h"
#include "mail/smtpclient.h"
#include "mail/smtpsession.h"
#include "mail/store/mailstore.h"

smtpserver::smtpserver(const char* bindaddr, const char* porttext, uint32_t socketflags, mailstore* liststore,
                       configfile* configuration)
    : listener(bindaddr, porttext, socketflags, liststore, configuration, 0)
{
}

smtpserver::~smtpserver()
{
    smtpsession::clearmxcache();
}

session* smtpserver::newconnection()
{
    return new (std::nothrow) smtpsession(store, config, flags.load(), terminator);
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
    // Unsigned subtraction stays right across a wrap of the clock value: last 4294967290 and now
    // 10 give 16.
    if (lastetrn != 0 && now - lastetrn < static_cast<uint32_t>(interval))
        return;

    {
        smtpclient client(*config);
        client.verbose = config->VERBOSE;
        refstring certfile = config->setting(&configsettings::CERTFILE);
        if (client.open(smarthost, config->setting(&configsettings::SMART_PORT), certfile.c_str()) > 0) {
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
    }
    // Set after a failed open too, so the next attempt waits a full interval.
    lastetrn = now;
}
