// configfile: the configuration object of one service: the settings of
// configbase read from its configuration file, seven look-up tables, the
// state of its files and the operations the servers call.
//
// Files: configparse.cpp (reading lines, value forms, the keyword groups),
// configsections.cpp (pass 2: VHOST/VUSER/VDIR sections), configreload.cpp
// (change detection, the full parse and its swap, the symbol look-ups, log
// rotation); accounts, aliases, virtual users, domains and paths live in
// configaccounts*.cpp and the other files of that engineer.
//
// Locking: every table is read and changed under lock 0, except the
// settings and the symbols: a full parse completes them aside and publishes
// them whole as an immutable snapshot (configbase.h), which readers use
// without any lock. One reloader thread (core/configreloader.h) calls `load`
// once a second; nothing on a request path does. `load` takes lock 0 itself
// and only for the swap of a parse built aside and for the side-file
// loaders; callers should NOT hold lock 0 around `load`, so that the name
// look-ups of a parse never run under it.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/configbase.h"
#include "core/lists.h"
#include "core/refstring.h"
#include "core/skiplist.h"

// What identifies one version of a file: a change of any field is a change,
// so an edit within the same second, an older file copied back or an edit
// that kept the old time (the change time moves anyway) is seen.
struct filestamp {
    int exists = 0;
    int64_t seconds = 0;
    int64_t nanoseconds = 0;
    int64_t size = 0;
    uint64_t inode = 0;
    uint64_t device = 0;
    int64_t changeseconds = 0;
    int64_t changenanoseconds = 0;

    static filestamp of(const refstring& path);
    bool operator==(const filestamp& o) const = default;
};

class configfile : public configbase {
public:
    // `path` is the object's own configuration file ('\' becomes '/'); the
    // tables start empty, the settings stay zero until the first load.
    explicit configfile(const refstring& path);
    ~configfile() override;

    // Reloads when the configuration file, an included file or a side file
    // (aliases, virtual users, accounts) changed: a full parse built aside and
    // swapped in under lock 0, then the side files and pass 2 of the sections.
    // A `QUICK` line or quick != 0 skips every name look-up except BIND's.
    // Answers 1.
    int load(int service, int quick) override;
    int getsymbol(refstring& key) override;
    // The same answer without a refstring on the way (the request path).
    int getsymbol(std::string_view key, std::string& value);
    int getsymbols(stringlist& out, const refstring& key) override;
    void rotatelogs(time_t now) override;
    void clearmaps() override;
    // Moves on after every change of any configuration's symbols, aliases,
    // virtual users or accounts: caches of answers derived from them key on it.
    static uint64_t lookupversion();

    // The mistakes the last full parse found ("FILE:LINE: line: why"): lines
    // that match no keyword, values that are not what their keyword takes,
    // a last line without a line feed, lines that wait for a restart.
    // When the program asked for it, each parse of a changed file says them
    // once, in the service's log and on standard error.
    std::vector<std::string> problems();
    static void reportproblems(bool on);
    // The next parse of each file says its problems again (a reload asked for).
    static void saythemagain();
    // The next load parses the files whether they changed or not.
    void rereadnext() { reread = true; }
    // Says one line as the problems are said: in the service's log, and on
    // standard error when the program asked for it.
    void say(const std::string& text);

    // What the running program holds of a line that waits for a restart:
    // the line's value as it stood at start (restartvalue) and what the
    // program runs on ("SMTP listens on 127.0.0.1:2525").
    struct restartheld {
        std::string value, says;
    };
    // After start: `keywords` (keyword, what the program runs on) wait for a
    // restart. Each later parse says of every such line whose value differs
    // from the one published now that it waits, and what holds until then.
    void holdforrestart(const std::vector<std::pair<std::string, std::string>>& keywords);

    // Test hook: how names are turned into dotted addresses during a parse
    // ("0.0.0.0" when they do not resolve). Null restores the DNS.
    static void setnamelookup(refstring (*lookup)(const refstring& name));

    // --- accounts, aliases, virtual users, domains (core/configaccounts*.cpp) ---
    int getrouteclass(const refstring& domain) override;
    int getalias(refstring& address) override;
    int getvirtuser(refstring& address) override;
    int expandalias(stringlist& out, const refstring& address, int addself) override;
    int expandvirtuser(stringlist& out, const refstring& address, int trydomain) override;
    int listlocaldomains(stringlist& out) override;
    int listnewsgroups(stringlist& out) override;
    int adduser(const refstring& name, const refstring& password, const refstring& owner,
                const refstring& altnames, const refstring& fullname) override;
    int deleteuser(const refstring& name) override;
    int setaccountstate(const refstring& name, int state, int level, int catchall) override;
    int disableaccount(const refstring& name) override;
    int saveaccounts() override;
    int listusers(stringlist& out) override;
    int listsubaccounts(stringlist& out, const refstring& owner) override;
    int listaltnames(stringlist& out, const refstring& name) override;
    int getlevel(const refstring& name) override;
    uint32_t getrights(const refstring& name) override;
    int setrights(const refstring& name, uint32_t mask) override;
    uint32_t getsubrights(const refstring& name) override;
    int setsubrights(const refstring& name, uint32_t mask) override;
    uint32_t getuserflags(const refstring& name) override;
    int setuserflags(const refstring& name, uint32_t flags) override;
    int setpassword(const refstring& name, const refstring& password) override;
    int getpassword(refstring& out, const refstring& name) override;
    int getcatchall(const refstring& name) override;
    int getquota(const refstring& name, uint32_t& quota1, uint32_t& quota2) override;
    int setquota(const refstring& name, uint32_t quota1, uint32_t quota2) override;
    int getsubquota(const refstring& name, uint32_t& quota1, uint32_t& quota2) override;
    int setsubquota(const refstring& name, uint32_t quota1, uint32_t quota2) override;
    int setaltnames(const refstring& name, const refstring& altnames) override;
    int getaltnames(refstring& out, const refstring& name) override;
    int checkpassword(const refstring& name, const refstring& password) override;
    int getaccountstate(const refstring& name) override;
    int userexists(const refstring& name) override;
    int islocaldomain(const refstring& domain) override;
    int isroute(const refstring& domain) override;
    int expandforward(stringlist& out, const refstring& user, const refstring& maildomain) override;
    int getfullname(refstring& out, const refstring& name) override;
    int getreferral(refstring& out, const refstring& name) override;
    int getmailboxdir(refstring& out, const refstring& user) override;
    int getuserrootdir(refstring& out, const refstring& user) override;
    uint32_t getmboxlimit(const refstring& user) override;
    // Side-file loaders: called by load with lock 0 held, in the order
    // aliases, virtual users, accounts. loadvirtusers empties the virtual-user
    // and virtual-domain tables; loadaccounts rebuilds the accounts table and
    // this object's derived entries (virtual users, virtual domains, the
    // per-user REFERRAL symbols in *symbols).
    virtual void loadaccounts(const refstring& path);
    virtual void loadvirtusers(const refstring& path);
    virtual void loadaliases(const refstring& path);
    // Called when the last configfile of the process goes: empties the
    // process-wide accounts table.
    static void clearaccounts();
    // --- end accounts ---

    // Tables (keys lower-cased by whoever inserts them); all under lock 0.
    skiplist<refstring> aliases{1};      // alias name -> one target per entry
    skiplist<refstring> virtusers{1};    // user@domain -> target
    skiplist<refstring> virtdomains{1};  // domain -> catch-all target
    skiplist<refstring> localdomains{0}; // domain or dotted address -> ""
    skiplist<refstring> routes{0};       // domain, gateway or address -> route text
    skiplist<refstring> newsgroups{0};   // newsgroup name -> ""
    // Symbols, newest first: the table being built. A full parse fills a new
    // one under lock 0 and then publishes it; it is not changed once
    // published (tests that add to it directly run on one thread).
    std::shared_ptr<skiplist<refstring>> symbols;

    // Side files, each empty until a line names it; a full parse keeps them.
    refstring aliaspath;    // ALIAS
    refstring virtuserpath; // VIRTUSERTABLE
    refstring accountspath; // ACCOUNTS
    // The object's own file ('/' separators).
    refstring configpath;
    // The file named by the service's log key; survives reparses.
    refstring logpath;

    // --- accounts, aliases, virtual users, domains (core/configaccounts*.cpp) ---
    // --- end accounts ---

    // The state of one full parse (core/configparse.h; internal).
    struct parsestate;

private:
    bool changed();
    void fullparse(int service, int quick);
    void pass1(parsestate& p);
    void pass2(parsestate& p);
    int readlines(parsestate& p);
    void sayproblems(const parsestate& p);
    std::vector<std::string> lastproblems; // under lock 0
    std::map<std::string, restartheld> heldforrestart; // under lock 0

    filestamp ownstamp;      // the configuration file as last parsed
    filestamp aliasstamp;    // the aliases file as last read
    filestamp virtuserstamp; // the virtual-user file as last read
    filestamp accountsstamp; // the accounts file as this object last read it
    std::map<std::string, filestamp> included; // INCLUDE files as last parsed
    int parsed = 0;          // a full parse happened
    std::atomic<bool> reread{false}; // the next load parses (rereadnext)
    std::mutex reloading;    // one load of this object at a time

    // Publishes the settings with `symbols` as the table readers see.
    void publishsymbols();
    // After a change of the aliases, virtual users or accounts.
    static void notelookupchange();
    // The symbols of the snapshot this thread reads (configbase::current).
    const skiplist<refstring>* readsymbols() const;
    // The same, with the number of the snapshot the table belongs to.
    const skiplist<refstring>* readsymbols(uint64_t& number) const;
    const std::pair<int, refstring>& symbolanswer(std::string_view asked);
};

// Routines beside the object.

// The value without its surrounding double quotes: a leading '"' is dropped,
// and a trailing '"' too when there was a leading one. Answers `out`.
refstring& stripquotes(refstring& out, const refstring& value);
// The machine's full name (computed once per process; "localhost" when the
// machine name does not resolve, the dotted address when the reverse look-up
// fails) and the part of it after its first '.' (all of it without a '.').
refstring hostfqdn();
refstring hostdomain();

// --- accounts, aliases, virtual users, domains (core/configaccounts*.cpp) ---
// Text before the last '@' of an address (all of it without one).
refstring localpartof(const refstring& address);
// Text after the last '@' of an address ("" without one).
refstring domainpartof(const refstring& address);
// The 16-bit hash of a user name that picks its fanned-out directories
// (at most 0x0FFF); hashed as passed.
uint32_t namehash16(const refstring& name);
// The two fan-out letters of a name: 'a' + (h / 256) % 26 and 'a' + (h & 0xFF) % 26.
refstring fanoutletters(const refstring& name);
// One element of a comma-separated list, taken in turn by the shared counter
// (incremented atomically): "a,b,c" answers b, c, a, b, ... An empty list
// answers "".
refstring pickroundrobin(const refstring& list, std::atomic<uint32_t>& counter);
// --- end accounts ---
