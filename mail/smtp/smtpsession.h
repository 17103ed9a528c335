// smtpsession: the SMTP server side of one accepted connection. The
// listener makes one per connection and runs it on its own thread: onstart
// (greeting, TLS on the secure port), oninput once per line, onclose.
//
// Files: smtpsession.cpp (greeting, command table, AUTH, STARTTLS, ETRN,
// parameters), smtprelay.cpp (MAIL and RCPT decisions, the MX cache),
// smtpdata.cpp (DATA, reading the message, end of data),
// smtpdelivery.cpp (server filters, local delivery, the queue entry, reports).
//
// States: 0 connected (also after STARTTLS), 1 greeted, 2 sender accepted,
// 3 recipient accepted, 4 reading data, 5 after a message, 6 closed.
//
// A message is answered "250 ... accepted" only after every local copy and
// the queue entry of its remote recipients are on disk; when that cannot be
// done the answer is 451 and nothing of the message stays behind.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

#include "core/dnsresolver.h"
#include "core/refstring.h"
#include "core/session.h"
#include "core/skiplist.h"
#include "script/scriptengine.h"

class configfile;
class mailstore;
class storefile;
class stringlist;

class smtpsession : public session {
public:
    // States of the session.
    enum { stateconnected = 0, stategreeted = 1, statesender = 2, staterecipient = 3, statedata = 4,
           statedone = 5, stateclosed = 6 };

    smtpsession(mailstore* liststore, configfile* configuration, uint32_t socketflags, char terminatorbyte);
    // Drops an unfinished message and disconnects the resolver, as onclose
    // does, without its log line.
    ~smtpsession() override;

    // 1, or 0 when TLS on the secure port failed (the connection is closed).
    int onstart() override;
    // One line: -1 when no line could be read, 0 when STARTTLS failed, else 1
    // (the connection may already be closed, as after QUIT).
    int oninput() override;
    // Empties the recipient sets, drops an unfinished message. Answers 1.
    int onclose() override;
    // The folder local mail goes into: "inbox".
    virtual refstring defaultmailbox();

    // "Sun, 06 Nov 1994 08:49:37 GMT" (UTC).
    static refstring rfc1123date(time_t t);
    // Text after the last '@' (an address literal keeps its brackets); ""
    // without '@'.
    static refstring maildomain(const refstring& address);
    // The peer's host name without the host prefix ("/=PREFIX", default "mail.").
    refstring peerdomain(const refstring& name);
    // Dotted or colon-separated parts in reverse order (1.2.3.4 -> 4.3.2.1).
    static refstring reverseaddress(const refstring& address);
    // The mail host of a domain through the process-wide cache; "" when none.
    refstring mxlookup(const refstring& domain, int32_t& preference);
    // Empties the process-wide MX cache of the sessions.
    static void clearmxcache();

    // Delivers the received message: local copies, then one queue entry for
    // the remote recipients. Answers the deliveries made (+1 for the queue
    // entry); `failures` and `errors` name the local recipients over quota.
    // `commitfailed` is set when a copy or the queue entry could not be
    // committed: then everything delivered was taken back and the answer is 0.
    int deliver(int& failures, refstring& errors, const refstring& mailbox, int& commitfailed);
    // Sends one delivery-success report to `reportaddress` through the local
    // SMTP service: 0 when nothing could be sent, else the final reply's result.
    int successreport(const refstring& deliveredfile, const refstring& id, const refstring& reportaddress,
                      const refstring& account);

    // Members, in the order of the session's data.
    dnsresolver resolver;
    int state = stateconnected;
    int esmtp = 0;
    int headerdone = 0;
    int hops = 0;
    uint32_t rcptcount = 0;        // recipients past the relay check on this connection
    storefile* message = nullptr;  // the message being received
    refstring messagepath;
    refstring messageid;
    refstring envid;
    refstring orcpt;
    refstring sender;
    refstring deferred;            // value of a Deferred-Delivery: header line
    refstring authuser;
    refstring authpassword;
    refstring lastdomain;
    int notifynever = 0;
    int retfull = 0;
    int notifysuccess = 0;         // 1 NOTIFY=SUCCESS, 2 with RET=FULL on a RCPT
    int body8bit = 0;
    int hasmessageid = 0;
    int hasdate = 0;
    int32_t mxpreference = -1;
    int authenticated = 0;
    int verp = 0;
    int severaldomains = 0;
    int starttlsrequired = 0;
    int tlsactive = 0;
    int secureport = 0;
    skiplist<refstring> remoterecipients{0};
    skiplist<refstring> localrecipients{0};
    uint64_t size = 0;             // SIZE of MAIL until DATA, then the message's size
    scriptengine script;

    // Reception state of the data (state 4).
    int atlinestart = 1;           // the next bytes begin a line
    int lastendedcrlf = 1;         // the previous data line ended with CR LF
    int storefailed = 0;           // a write to the message file failed

    // Test hook: the port used for reports to the local SMTP service
    // (empty: the SMTP_PORT setting).
    static void setreportport(const refstring& port);

protected:
    // Sends one reply in one write and traces it; the relay refusal is traced
    // already at VERBOSE above 0.
    void reply(const char* text, int traceabove = 1);
    void reply(const std::string& text, int traceabove = 1) { reply(text.c_str(), traceabove); }
    void traceline(const char* text);

    // Command handlers (smtpsession.cpp); true when the command was handled.
    bool cmdnoop();
    bool cmdrset();
    bool cmdvrfy();
    bool cmdstarttls();
    bool cmdehlo();
    bool cmdhelo();
    bool cmdquit();
    bool cmdauth();
    bool cmdmail();
    bool cmdrcpt();
    bool cmdetrn();
    bool cmddata();

    // Parameter parsing of MAIL and RCPT.
    refstring readaddress(const char* line, int skip);
    void readmailparameters(const char* line);
    void readrcptparameters(const char* line);

    // Relay rules (smtprelay.cpp): each sends exactly one reply.
    void maildecision(const refstring& address);
    void rcptdecision(const refstring& address);

    // Data (smtpdata.cpp).
    void startdata();
    // Reads and stores data until the end or the connection ends: -1 when
    // the connection ended, 1 otherwise.
    int readdata();
    void storedataline(const char* line, int length);
    // Stores data bytes unless storing failed or SIZELIMIT is passed; counts them in `size`.
    void writedata(const char* data, int length);
    void enddata();

    // Delivery (smtpdelivery.cpp).
    // 1 when kept, 0 when a server filter discarded the message.
    int runserverfilters();
    void runaccountfilter(const refstring& account, const refstring& domain, const refstring& delivered);
    // A delivery status notification for recipients that could not be served.
    void failurereport(const refstring& failed, const refstring& reason);
    // The (lower-cased) account's mailbox directory and its used bytes; quota
    // gets the inbox's own, else the configured limit (0: none).
    uint64_t mailboxusage(const refstring& account, refstring& dir, uint64_t& quota);

    void resettransaction();
    void dropmessage();

    // After a command line longer than the line buffer: reads to its end,
    // answers "500 Line too long"; -1 when the connection ended.
    int skiplongline();

    // Reads one line of an AUTH exchange, untraced; false when the
    // connection ended (it is then closed).
    bool readauthline(std::string& value);

    int sizetoobig = 0;            // MAIL declared a SIZE above SIZELIMIT
    int tlsfailed = 0;             // STARTTLS failed: the connection is closed

    friend struct smtpcommandtable;
};
