// session: base of every protocol session (SMTP, POP3, IMAP4, QMTP, NNTP and
// the news pull, FTP, TFTP, HTTP, port forwarding). One object serves one
// accepted connection on a thread of its own, or, for web connections, in an
// event loop (webnews/http/httploop.h): the listener makes it through its
// factory, launches it, and reaps and deletes it when the connection has
// ended.
//
// Stopping: no thread is ever killed. The listener (CGI time limit, reaping,
// shutdown) calls `requeststop`: the running flag is cleared, the session's
// `cancel` hook ends its outside work (a CGI child's process group, a script
// run) and the connection is shut down (shutdown(2), the handle stays open),
// so a thread blocked in a read returns. Only the session's own thread, or
// the listener after that thread ended, closes the handle; the listener
// joins the thread before deleting the object; `onclose` runs once.
//
// The shared tables (result cache, roaming table, DNS-name cache) live in
// core/resultcache.h, core/roaming.h and core/dnsnamecache.h; the members
// here are the session-facing forms.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "core/refstring.h"
#include "core/threadbase.h"
#include "core/tlsconnection.h"

class configfile;
class listener;
class mailstore;
class socketset;

class session : public tlsserverconnection, public threadbase {
public:
    static constexpr int linebuffersize = 8192;

    // storetype is the listener's store class (mailstore): the session owns
    // a clone of it. A template so that core needs no link to the store
    // library: the clone and its delete are compiled where the protocol
    // session is, which knows the store.
    template <class storetype>
    session(storetype* liststore, configfile* configuration, uint32_t socketflags, char terminatorbyte)
        : session(configuration, socketflags, terminatorbyte)
    {
        if (liststore) {
            store = static_cast<mailstore*>(liststore->clone());
            storedeleter = [](mailstore* s) { delete static_cast<storetype*>(s); };
        }
    }
    // A session without a store (tests, and sessions that need none).
    session(std::nullptr_t, configfile* configuration, uint32_t socketflags, char terminatorbyte)
        : session(configuration, socketflags, terminatorbyte)
    {
    }
    // Adds the socket's byte counters to the listener, deletes the store
    // clone, uncounts the object. The thread must have been joined.
    ~session() override;

    // Thread body: applyoptions when deferred, onstart, the oninput loop
    // while running (each oninput with the configuration snapshot pinned,
    // core/configbase.h), ondone; exceptions are logged and the numbered locks
    // released. Clears the busy flag last and wakes the listener's set. A
    // second start of an ended session (input arrived after its loop ended)
    // runs one oninput and nothing else.
    uint32_t run() override;

    // 1 while the session should go on; a set process-wide stop flag stops it first.
    int isrunning();
    // Running flag 0, then close(). Only on the session's own thread.
    int stop();
    // Running flag 0, onclose (once per object), then the TLS connection's close. Answers 1.
    int close() override;

    // Protocol operations; protocol sessions override them and call the base
    // versions where their protocol says so.
    // Base: names of both ends (through the DNS-name cache unless
    // `nolookup`), the "Connected to" trace at VERBOSE above 1, one
    // connection counted on the listener. Answers 1.
    virtual int onstart();
    // The server side of a TLS handshake with the configured key, certificate,
    // CA locations and LEVEL, under lock 14. 1 when it succeeded.
    int tlsstartserver(int tlsv1);
    // Base: activity time = now; reads one line (at most 8191 bytes) into
    // `linebuffer` followed by a 0 byte; closes the session when the read
    // answers 0 or less. Answers what readline answered (0 when not connected).
    virtual int oninput();
    // Base: " Disconnected" trace at VERBOSE above 1 while connected. Answers 1.
    virtual int onclose();
    // Base: purges the result cache every 300 s and sweeps the roaming table
    // every 60 s (entries older than 900 s). Answers 1.
    virtual int ondone();
    // Ends the session's outside work (child process group, script run) so
    // that its thread returns; called from the listener's thread. The base
    // has none.
    virtual void cancel();

    // From the listener's thread: stop without closing the handle (see top).
    void requeststop();
    // Runs onclose unless it ran already for this object.
    void closeonce();

    // Result cache (lock 2), see core/resultcache.h. addcache stores nothing
    // when SEARCHINTERVAL is 0 or less; keys and owners are lower-cased;
    // getcache answers nothing older than its lifetime.
    void addcache(const refstring& key, const refstring& owner, const refstring& value);
    int getcache(const refstring& key, refstring& value);
    void clearcache(const refstring& owner);
    static void purgecache();
    static int takechanged(const refstring& owner);
    // How often the owner's entries were cleared (each change of its mailbox).
    static uint32_t changecount(const refstring& owner);

    // Empties the DNS-name cache (the listener's destructor).
    static void clearnamecache();
    // Host name of this connection's peer (peer 1) or local end (peer 0)
    // through the DNS-name cache: "localhost" for 127.0.0.1; a dotless name
    // gets "." LOCAL; a peer's reverse name is used only when a forward
    // look-up of it includes the address, else the dotted address.
    refstring lookupname(const refstring& address, int peer);
    // 1 when the peer (address or host name) or `name` equals or matches an
    // entry of the configuration list under the symbol key (aliases expanded).
    int peerinlist(const refstring& key, const refstring& name);
    // The account name for a login given the host name the client used.
    refstring prefixlogin(const refstring& login, const refstring& password, const refstring& hostname);
    // The account name for a login: the local host name, the login itself,
    // then every local domain.
    refstring resolvelogin(const refstring& login, const refstring& password);

    // Makes every session stop at its next isrunning check (shutdown).
    static void stopallsessions();
    static int stopping();
    // Clears the stop flag (tests that run several listeners in turn).
    static void resetstop();

    // Process-wide counters.
    static int livesessions();
    static int activethreads();

    // Seconds since 1970; tests may replace it (null restores time()).
    static void setclock(uint32_t (*clock)());
    static uint32_t now();

    // Fields of the session base.
    mailstore* store = nullptr;          // own clone; deleted by the session
    configfile* config;                  // the listener's; not owned
    // Last line read by the base oninput, 0-terminated; linebuffersize
    // bytes, made when the session's thread starts (web connections served
    // by the loops read heads into buffers of their own).
    char* linebuffer = nullptr;
    refstring localhostname;
    refstring localaddress;
    refstring peerhostname;
    refstring peeraddress;
    std::atomic<uint32_t> activitytime;  // CGI time limit measures from it
    socketset* sockset = nullptr;        // the listener's set (set after the accept)
    listener* owner = nullptr;           // the owning listener (set after the accept)
    std::atomic<int> gatewayrunning{0};  // 1 while an outside program, extension or script page runs
    int nolookup = 0;                    // onstart keeps addresses as names (HTTP)
    uint32_t sessionnumber;              // 1 for the first session of the process
    int tracelevel;                      // VERBOSE at construction
    std::atomic<int> threadstarted{0};   // 1 once run has begun
    int admitted = 0;                    // counted in its listener's connection count
    const refstring emptystring;         // stays empty

protected:
    // Writes one line to the debug log of the configuration (time-stamped).
    void debuglog(const refstring& text);

private:
    // The oninput loop, then ondone.
    void serve();
    void makelinebuffer();
    session(configfile* configuration, uint32_t socketflags, char terminatorbyte);
    void (*storedeleter)(mailstore*) = nullptr;
    std::atomic<int> onclosedone{0};
    // Keeps the handle from being closed under a shutdown(2) from the listener.
    std::mutex handleguard;
};
