// smtpqueue: the queue runner that relays mail for remote recipients. Before
// each pass it takes the remote-run requests (ETRN); it routes a domain
// through the smart host ("/=EXEMPT" patterns, "/=SIZEEXEMPT"), to a dotted
// address or "localhost" directly, else by its mail exchangers (DNS, DNSALT
// or the system's name servers), with a process-wide MX cache under lock 6;
// and it hands the message over with smtpclient.
//
// With "*" among the "/=EXEMPT" values and SMART_HOST set, every entry goes
// to the smart host in one transaction.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "core/refstring.h"
#include "mail/queue/queuerunner.h"

class configfile;
class mailstorebase;

// One answer of the MX cache.
struct routerecord {
    refstring host;          // the first host, or the last that took a connection
    uint32_t stored = 0;     // seconds since 1970
    int preference = 0;
    uint32_t lifetime = 0;   // seconds
    // Every host in the order to try: lowest preference first, those of equal
    // preference in the order of the answer.
    std::vector<std::pair<int, refstring>> hosts;
};

class smtpqueue : public queuerunner {
public:
    // What deliver leaves in *status.
    enum { statusretry = 0, statusfailed = 1, statusrelayed = 5, statusnotls = 6 };

    // port: the SMTP port text ("25" when empty); config: the mail queue's
    // configuration (service 1).
    smtpqueue(const refstring& port, mailstorebase* store, configfile* config);
    ~smtpqueue() override;

    using queuerunner::run;
    // Remote-run requests into the run-now set, then the base run.
    int run(int threaded, int maxthreads, int arg) override;
    // All through the smart host, else the base process.
    int process() override;
    // One SMTP transaction for the comma-separated recipients (their domain
    // is that of the first). 1 when the server accepted the message; the
    // recipients it refused permanently are then in rejected(), those it
    // deferred (4xx) in deferred(). 0 with *status: 0 try again, 1 permanent
    // failure (no route, null MX, sender or every recipient refused with
    // 5xx), 6 TLS required but not had. 1 with *status 5: delivered to a
    // server without DSN while notifications were asked for.
    int deliver(const refstring& base, const refstring& id, const refstring& sender, const refstring& recipients,
                int* status, uint32_t flags, long size) override;

    // What findroutes found.
    enum {
        routedirect = 0,     // the smart host, an address or localhost
        routeexchangers = 1, // the domain's MX hosts or address (name servers or cache)
        routenullmx = 2,     // the domain accepts no mail
        routeunknown = 3,    // no MX or address record and no smart host
        routelater = 4,      // no name server answered and no smart host
    };
    // The hosts of the domain, all in route.hosts, to be tried in that order
    // before the entry is rescheduled.
    int findroutes(const refstring& domain, routerecord& route);

    // Of the last deliver on the calling thread.
    static refstring rejected();
    static refstring deferred();

    // Test hooks: the name servers' port ("53"), and the MX cache.
    static refstring dnsport;
    static int cachedroute(const refstring& domain, routerecord& out);
    static void forgetroutes();

protected:
    void lastoutcome(refstring& rejected, refstring& deferred) override;

private:
    int smarthostmode();
    int processsmarthost();
};
