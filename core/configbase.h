// configbase: the plain settings of one service's configuration and a default
// for every operation that `configfile` overrides.
//
// Settings are public data members named after the keyword that sets them
// (hyphens dropped: SHARED-FS is SHAREDFS). Before the first `load` every
// string is empty and every number 0; `configbase::load` sets the defaults.
//
// Reading settings from other threads: every reload publishes an immutable
// snapshot (the settings and the symbols) through an atomic pointer. String
// settings are read only through `setting()`, which answers from the
// snapshot the thread pinned for its request or command (`configpin`), or
// else from the one published last; the string members themselves belong to
// the thread that reloads. Numbers are relaxed atomics and may be read
// directly: a reader sees the old or the new value, never a default between.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <iosfwd>
#include <memory>
#include <mutex>

#include "core/refstring.h"

class stringlist;
template <class T>
class skiplist;

// A number setting: read on any thread while the reloader replaces it.
template <class T>
class confignumber {
public:
    confignumber() = default;
    explicit confignumber(T value) : v(value) {}
    confignumber(const confignumber& o) : v(o.get()) {}
    confignumber& operator=(const confignumber& o)
    {
        v.store(o.get(), std::memory_order_relaxed);
        return *this;
    }
    confignumber& operator=(T value)
    {
        v.store(value, std::memory_order_relaxed);
        return *this;
    }
    operator T() const { return get(); }
    T get() const { return v.load(std::memory_order_relaxed); }

private:
    std::atomic<T> v{0};
};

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
    confignumber<int32_t> RELAY;
    confignumber<int32_t> FORWARD;
    confignumber<int32_t> VERBOSE;
    confignumber<int32_t> MAXHOPS;
    confignumber<int32_t> VERIFYFROM; // VERIFY FROM: check the sender address
    confignumber<int32_t> VERIFYTO;   // VERIFY TO: check the recipient addresses
    confignumber<int32_t> MAXSERVERS;
    confignumber<int32_t> PEERSHARE; // percent of MAXSERVERS (and TFTP slots) one peer address may hold
    confignumber<int32_t> MAXDEQUEUE;
    confignumber<int32_t> SHAREDFS;
    confignumber<int32_t> STARTTLS;
    confignumber<int32_t> LEVEL;
    confignumber<int32_t> SSIALL; // server-side includes in every HTML file (SSI without a value)
    confignumber<int32_t> DIRLIST;
    confignumber<int32_t> SERVICE; // service index 0 to 4
    confignumber<int32_t> USERCGI;
    confignumber<int32_t> ALLCGI;
    confignumber<int32_t> ROTATELOGS;
    confignumber<int32_t> NOPOP;
    confignumber<int32_t> NOIMAP;
    confignumber<int32_t> NOQMTP;
    confignumber<int32_t> NOSMTP;
    confignumber<int32_t> NOHTTP;
    confignumber<int32_t> NOFTP;
    confignumber<int32_t> NOTFTP;
    confignumber<int32_t> NONEWS;
    confignumber<int32_t> TIMEOUT;
    confignumber<int32_t> HTTPTIMEOUT;
    confignumber<int32_t> HTTPHEADTIMEOUT; // seconds a whole request head may take to arrive
    confignumber<int32_t> HTTPBODYLIMIT;   // megabytes of a web request body taken in for the pool
    confignumber<int32_t> SCRIPTTIMEOUT;
    confignumber<int32_t> NEWSLOGIN;
    confignumber<int32_t> NEWSEXPIRYDAYS;
    confignumber<int32_t> NEWSINTERVAL;
    confignumber<int32_t> POPINTERVAL;
    confignumber<int32_t> POPBATCH; // grabber: remote deletions committed every this many (0: the grabber's default)
    confignumber<int32_t> SEARCHINTERVAL;
    confignumber<int32_t> ANONYMOUS; // anonymous FTP allowed (NOANONYMOUS clears it)
    confignumber<int32_t> ROAMING;
    confignumber<int32_t> NOPRINT;
    confignumber<int32_t> LOGONNT;
    confignumber<int32_t> SMTPLOGIN;
    confignumber<int32_t> HTTPCACHEINTERVAL;
    confignumber<int32_t> NEWFS;
    confignumber<uint32_t> SIZELIMIT;
    confignumber<uint32_t> MBOXLIMIT;
    confignumber<uint32_t> RCPTLIMIT;
    confignumber<uint32_t> RCPTCOUNT;
    confignumber<uint32_t> RCPTDELAY;
    confignumber<int32_t> LOGFILEFORMAT;
};

// Service indexes of the five configuration objects.
enum {
    SERVICE_MAIL = 0,  // mail listeners, ../data/wdmail.txt, log key LOGD
    SERVICE_QUEUE = 1, // mail queue, ../data/wdmail.txt, log key LOGQ
    SERVICE_WEB = 2,   // ../data/wdweb.txt, LOGW
    SERVICE_FTP = 3,   // ../data/wdftp.txt, LOGF
    SERVICE_NEWS = 4,  // ../data/wdnews.txt, LOGN
};

// One published version of a service's configuration; never changed once
// published. `number` is unique in the process.
struct configsnapshot {
    configsettings settings;
    std::shared_ptr<const skiplist<refstring>> symbols; // null for a plain configbase
    uint64_t number = 0;
};

// Where the newest snapshot is published: readers copy the pointer only when
// the publication number moved (once per reload and thread), under a lock
// held for nothing but that copy or the swap.
class publishedsnapshot {
public:
    std::shared_ptr<const configsnapshot> load() const
    {
        std::lock_guard<std::mutex> g(guard);
        return snap;
    }
    void store(std::shared_ptr<const configsnapshot> next)
    {
        std::lock_guard<std::mutex> g(guard);
        snap.swap(next);
        // The old one is released outside the lock (in `next`).
    }

private:
    mutable std::mutex guard;
    std::shared_ptr<const configsnapshot> snap;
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

    // Every setting at its default (service index 0).
    static const configsettings& defaults();

    int verbosity() const { return VERBOSE; }
    refstring queuedir() const { return setting(&configsettings::QUEUE); }
    refstring newsbox() const { return setting(&configsettings::NEWSBOX); }
    uint32_t sizelimit() const { return SIZELIMIT; }

    // A string setting from the snapshot this thread reads (see top):
    // setting(&configsettings::MAILBOX). Takes no lock.
    refstring setting(refstring configsettings::*member) const;
    // Sets a string setting and publishes the result (tests and programs
    // that fill an object by hand; the reloader's thread only).
    void set(refstring configsettings::*member, const refstring& value);
    // The snapshot published last (null before anything was published).
    std::shared_ptr<const configsnapshot> snapshot() const;
    // The snapshot this thread reads: the pinned one, else the last
    // published, cached per thread until a newer one is published. Valid
    // until the thread's next read of another configuration object.
    const configsnapshot& current() const;

protected:
    // Sets the defaults of every setting in `s` and its service index.
    static void setdefaults(configsettings& s, int service);
    // Replaces every setting with `s` and publishes them with `symbols`
    // (the reloader's thread; lock 0 is the caller's business).
    void assignsettings(const configsettings& s, std::shared_ptr<const skiplist<refstring>> symbols);
    // Publishes the members as they are, with `symbols`.
    void publish(std::shared_ptr<const skiplist<refstring>> symbols);

private:
    friend class configpin;
    publishedsnapshot published;
    std::atomic<uint64_t> publication{0};
};

// Pins the snapshot of a configuration object for the calling thread from
// construction to destruction: a request or command reads one version of the
// settings and symbols throughout, whatever the reloader publishes meanwhile.
// Pins nest; a null object pins nothing.
class configpin {
public:
    explicit configpin(const configbase* config);
    ~configpin();
    configpin(const configpin&) = delete;
    configpin& operator=(const configpin&) = delete;

private:
    const configbase* pinned;
};
