// configbase: the plain settings of one service's configuration and a default
// for every operation that `configfile` overrides.
//
// Settings are public data members named after the keyword that sets them
// (hyphens dropped: SHARED-FS is SHAREDFS). Before the first `load` every
// string is empty and every number 0; `configbase::load` sets the defaults.
//
// Reading settings from other threads: a full parse builds a whole new set of
// settings aside and assigns them member by member under lock 0, so a number
// goes straight from its old value to its new one and is never seen at its
// default in between. Numbers may be read without a lock. A string setting
// copied without a lock is safe in practice (the replaced strings of the last
// generations are kept alive), but `setting()` copies it under the object's
// own reader lock (never lock 0, so request paths of all services do not
// queue on one lock) and is the form to use on hot paths that run while
// files are edited.
#pragma once

#include <cstdint>
#include <ctime>
#include <iosfwd>
#include <shared_mutex>

#include "core/refstring.h"

class stringlist;

// The settings block; configbase derives from it so that a full parse can
// fill a second block aside and assign it in one step.
struct configsettings {
    // String settings.
    refstring DNS, DNSALT;
    refstring LOCAL, DEFAULT;
    refstring QUEUE, MAILBOX;
    refstring NOTIFY;
    refstring BIND;
    refstring KEYFILE, CERTFILE;
    refstring WWWROOT, FTPROOT, TFTPROOT, CGIROOT, USERROOT;
    refstring FTP_PORT, FTPS_PORT, TFTP_PORT, HTTP_PORT, HTTPS_PORT, QMTP_PORT;
    refstring SMTP_PORT, SMTPS_PORT, POP3_PORT, POP3S_PORT, IMAP_PORT, IMAPS_PORT;
    refstring NNTP_PORT, NNTPS_PORT, ADMIN_PORT;
    refstring LANG;
    refstring SSI;
    refstring NEWSHOST;
    refstring CAFILE, CAPATH;
    refstring SMART_HOST, SMART_PORT;
    refstring NEWSBOX, SHAREDBOX, SCRIPTBOX, SYSTEMBOX;
    refstring HTTP_PROXY;
    refstring REFERRAL;
    refstring CACHE;
    refstring ROOT;
    refstring PASVPORTS; // FTP passive ports "LOW-HIGH"; empty: any free port

    // Number settings (on/off settings hold 0 or 1).
    int32_t RELAY = 0;
    int32_t FORWARD = 0;
    int32_t VERBOSE = 0;
    int32_t MAXHOPS = 0;
    int32_t VERIFYFROM = 0; // VERIFY FROM: check the sender address
    int32_t VERIFYTO = 0;   // VERIFY TO: check the recipient addresses
    int32_t MAXSERVERS = 0;
    int32_t PEERSHARE = 0; // percent of MAXSERVERS (and TFTP slots) one peer address may hold
    int32_t MAXDEQUEUE = 0;
    int32_t SHAREDFS = 0;
    int32_t STARTTLS = 0;
    int32_t LEVEL = 0;
    int32_t SSIALL = 0; // server-side includes in every HTML file (SSI without a value)
    int32_t DIRLIST = 0;
    int32_t SERVICE = 0; // service index 0 to 4
    int32_t USERCGI = 0;
    int32_t ALLCGI = 0;
    int32_t ROTATELOGS = 0;
    int32_t NOPOP = 0;
    int32_t NOIMAP = 0;
    int32_t NOQMTP = 0;
    int32_t NOSMTP = 0;
    int32_t NOHTTP = 0;
    int32_t NOFTP = 0;
    int32_t NOTFTP = 0;
    int32_t NONEWS = 0;
    int32_t TIMEOUT = 0;
    int32_t HTTPTIMEOUT = 0;
    int32_t HTTPHEADTIMEOUT = 0; // seconds a whole request head may take to arrive
    int32_t SCRIPTTIMEOUT = 0;
    int32_t NEWSLOGIN = 0;
    int32_t NEWSEXPIRYDAYS = 0;
    int32_t NEWSINTERVAL = 0;
    int32_t POPINTERVAL = 0;
    int32_t POPBATCH = 0; // grabber: remote deletions committed every this many (0: the grabber's default)
    int32_t SEARCHINTERVAL = 0;
    int32_t ANONYMOUS = 0; // anonymous FTP allowed (NOANONYMOUS clears it)
    int32_t ROAMING = 0;
    int32_t NOPRINT = 0;
    int32_t LOGONNT = 0;
    int32_t SMTPLOGIN = 0;
    int32_t HTTPCACHEINTERVAL = 0;
    int32_t NEWFS = 0;
    uint32_t SIZELIMIT = 0;
    uint32_t MBOXLIMIT = 0;
    uint32_t RCPTLIMIT = 0;
    uint32_t RCPTCOUNT = 0;
    uint32_t RCPTDELAY = 0;
    int32_t LOGFILEFORMAT = 0;
};

// Service indexes of the five configuration objects.
enum {
    SERVICE_MAIL = 0,  // mail listeners, ../data/wdmail.txt, log key LOGD
    SERVICE_QUEUE = 1, // mail queue, ../data/wdmail.txt, log key LOGQ
    SERVICE_WEB = 2,   // ../data/wdweb.txt, LOGW
    SERVICE_FTP = 3,   // ../data/wdftp.txt, LOGF
    SERVICE_NEWS = 4,  // ../data/wdnews.txt, LOGN
};

class configbase : public configsettings {
public:
    // Every string empty and every number 0; the first object of the process
    // initialises the time-zone data.
    configbase();
    virtual ~configbase();
    configbase(const configbase&) = delete;
    configbase& operator=(const configbase&) = delete;

    // Virtual operations in slot order. The base answers 0, the empty string
    // or does nothing, except where said.

    // Base: sets every default and the service index; answers 1.
    // configfile: reloads when a file changed; answers 1.
    virtual int load(int service, int quick);
    // Route class of a domain: (leading number of its route text) & 7, 0 when none.
    virtual int getrouteclass(const refstring& domain);
    // 1 and key replaced by the newest value of the lower-cased key; 0 and key emptied.
    virtual int getsymbol(refstring& key);
    // Appends every value of the lower-cased key, newest first; 1 when `out` holds any.
    virtual int getsymbols(stringlist& out, const refstring& key);
    // 1 and address replaced by its newest alias target; 0 and address unchanged.
    virtual int getalias(refstring& address);
    // As getalias on the virtual-user table.
    virtual int getvirtuser(refstring& address);
    // Appends the final targets of address; non-zero when something was expanded or added.
    virtual int expandalias(stringlist& out, const refstring& address, int addself);
    // Appends the virtual-user (or virtual-domain) targets; answers the number of entries found.
    virtual int expandvirtuser(stringlist& out, const refstring& address, int trydomain);
    virtual int listlocaldomains(stringlist& out);
    virtual int listnewsgroups(stringlist& out);
    virtual int adduser(const refstring& name, const refstring& password, const refstring& owner,
                        const refstring& altnames, const refstring& fullname);
    virtual int deleteuser(const refstring& name);
    // state in the administration view (0 disabled, 1 enabled, 2..8 special kinds).
    virtual int setaccountstate(const refstring& name, int state, int level, int catchall);
    virtual int disableaccount(const refstring& name);
    // 1 when the accounts file was written, 0 when it could not be opened.
    virtual int saveaccounts();
    virtual int listusers(stringlist& out);
    virtual int listsubaccounts(stringlist& out, const refstring& owner);
    virtual int listaltnames(stringlist& out, const refstring& name);
    virtual int getlevel(const refstring& name);
    // Base answers 0; configfile answers all bits for absent accounts and ROOT.
    virtual uint32_t getrights(const refstring& name);
    virtual int setrights(const refstring& name, uint32_t mask);
    virtual uint32_t getsubrights(const refstring& name);
    virtual int setsubrights(const refstring& name, uint32_t mask);
    virtual uint32_t getuserflags(const refstring& name);
    virtual int setuserflags(const refstring& name, uint32_t flags);
    virtual int setpassword(const refstring& name, const refstring& password);
    // Stored password text into out ("" when absent); 1 when the account exists.
    virtual int getpassword(refstring& out, const refstring& name);
    virtual int getcatchall(const refstring& name);
    // 1 and the quota pair; 0 when absent (outputs untouched).
    virtual int getquota(const refstring& name, uint32_t& quota1, uint32_t& quota2);
    virtual int setquota(const refstring& name, uint32_t quota1, uint32_t quota2);
    virtual int getsubquota(const refstring& name, uint32_t& quota1, uint32_t& quota2);
    virtual int setsubquota(const refstring& name, uint32_t quota1, uint32_t quota2);
    virtual int setaltnames(const refstring& name, const refstring& altnames);
    // The alternate-names field into out ("" when absent); 1 when the account exists.
    virtual int getaltnames(refstring& out, const refstring& name);
    virtual int checkpassword(const refstring& name, const refstring& password);
    // Administration view: stored 0 gives 1, stored 1 gives 0; 0 when absent.
    virtual int getaccountstate(const refstring& name);
    virtual int userexists(const refstring& name);
    virtual int islocaldomain(const refstring& domain);
    virtual int isroute(const refstring& domain);
    // The NEW-FS setting (not overridden).
    virtual int isnewfs();
    // Appends the targets of the user's .forward file; answers the number read.
    virtual int expandforward(stringlist& out, const refstring& user, const refstring& maildomain);
    // Opens new log files when the rotation period changed; the base does nothing.
    virtual void rotatelogs(time_t now);
    // Full name into out ("" when absent); 1 when the account exists.
    virtual int getfullname(refstring& out, const refstring& name);
    // Referral host of a user into out; the base gives REFERRAL. Answers 1 when out is not empty.
    virtual int getreferral(refstring& out, const refstring& name);
    // Mailbox directory of a user into out; the base gives MAILBOX. Answers 1.
    virtual int getmailboxdir(refstring& out, const refstring& user);
    // User-root directory of a user into out; the base gives USERROOT. Answers 1.
    virtual int getuserrootdir(refstring& out, const refstring& user);
    // Mailbox size limit in bytes (0 no limit); the base gives MBOXLIMIT.
    virtual uint32_t getmboxlimit(const refstring& user);
    // Empties the seven tables.
    virtual void clearmaps();

    // The service's log: rotates when due, writes the local-time stamp (24
    // characters of ctime and a blank) unless `notimestamp`, and answers a
    // stream that sends each completed line ("\n") to the main log, or to the
    // debug log when `debug` is set, in one write. Without open log files the
    // lines go to standard error. Peer text goes through `logescape` first.
    std::ostream& log(int debug, int notimestamp = 0);

    int verbosity() const { return VERBOSE; }
    const refstring& queuedir() const { return QUEUE; }
    const refstring& newsbox() const { return NEWSBOX; }
    uint32_t sizelimit() const { return SIZELIMIT; }

    // A copy of a string setting (safe against a full parse on another
    // thread): setting(&configsettings::MAILBOX). Takes no numbered lock.
    refstring setting(refstring configsettings::*member) const;

protected:
    // Sets the defaults of every setting in `s` and its service index.
    static void setdefaults(configsettings& s, int service);
    // Replaces every setting with `s`, `settingsguard` held exclusively
    // (lock 0 is the caller's business).
    void assignsettings(const configsettings& s);

private:
    mutable std::shared_mutex settingsguard;
};
