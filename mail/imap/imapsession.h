// imapsession: the IMAP4rev1 server side of one accepted connection. The
// listener (imapserver) makes one per connection and runs it on its own
// thread: onstart (greeting, TLS at once on the secure port), oninput once
// per command line, onclose.
//
// Files: imapsession.cpp (greeting, framing, the command table, CAPABILITY,
// NOOP, IDLE, LOGOUT, the mailbox status), imaplogin.cpp (STARTTLS,
// AUTHENTICATE LOGIN, LOGIN), imapnamespaces.cpp (store roots, name checks
// and the keys of the result cache), imapselect.cpp (SELECT, EXAMINE,
// STATUS, CHECK, CLOSE), imapfolders.cpp (CREATE, DELETE, RENAME, LIST,
// LSUB, SUBSCRIBE), imapappend.cpp, imapfetch.cpp, imapflags.cpp (STORE),
// imapcopy.cpp, imapexpunge.cpp, imapsearch.cpp (SEARCH, SORT),
// imapquota.cpp (GETQUOTA, GETQUOTAROOT, SETQUOTA), imapadmin.cpp (the
// administrator's account commands).
//
// States: 0 not authenticated, 1 authenticated (`selected` marks a selected
// mailbox), 2 logged out. A command handler answers false to let the line
// go on to the next entry of the table; a line no entry takes gets BAD.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/refstring.h"
#include "core/session.h"
#include "script/scriptengine.h"

class configfile;
class imapmessageset;
class mailstore;

// One message of the selected mailbox: its UID (its base path in the store
// is imapsession::pathof) and the time of its listing; its sequence number
// is its position, counted from 1.
struct imapmessage {
    static constexpr uint64_t unknownsize = ~static_cast<uint64_t>(0);
    uint32_t listed = 0;
    // Its size as clients see it (RFC822.SIZE), once worked out, and the
    // message file (inode, bytes) it was worked out from: a file replaced
    // or changed since is new content.
    uint64_t clientsize = unknownsize;
    uint64_t fileino = 0, filebytes = 0;
    uint32_t uid = 0;
};

// A message of the selection as the folder's index shows it now.
struct imapmessagestate {
    bool known = false;     // still listed, its status header readable
    uint32_t flags = 0;
    uint32_t arrival = 0;
    bool seen = false;      // for the session's user
    uint64_t clientsize = imapmessage::unknownsize;
    uint64_t fileino = 0, filebytes = 0;   // the message file as the index saw it last
};

class imapsession : public session {
public:
    enum { statenotauthenticated = 0, stateauthenticated = 1, statelogout = 2 };
    // How long a logged-in session waits for the next command, IDLE
    // included (RFC 3501's autologout timer); before a login, TIMEOUT.
    static constexpr int autologoutseconds = 30 * 60;

    imapsession(mailstore* liststore, configfile* configuration, uint32_t socketflags, char terminatorbyte);
    // Releases a held store lock.
    ~imapsession() override;

    // 1, or 0 when TLS on the secure port failed (the connection is closed).
    int onstart() override;
    // One command line: -1 when no line could be read or the session has
    // logged out, else 1 (the connection may already be closed).
    int oninput() override;
    // Empties the message list, releases a held store lock. Answers 1.
    int onclose() override;

    // Re-lists the mailbox named by `mailbox` and answers what the client is
    // to hear: "* n EXPUNGE" for every message of the selection that is gone
    // (in the client's numbering), "* n EXISTS", and unless existsonly
    // "* n RECENT" and "* OK [UNSEEN n]". Empty before any login or
    // selection. With `expunged` the EXPUNGE lines go there instead.
    std::string mailboxstatus(int existsonly, std::string* expunged = nullptr);
    // The index's state of every message of `messages`, by position, taken
    // at once for one command.
    std::vector<imapmessagestate> messagestates();
    // The stored message's base path (its status file is that + ".ctl").
    refstring pathof(const imapmessage& m) const;
    // 1 when `messages` is the list every session of the mailbox numbers by
    // now (nothing changed since it was listed): only then may an answer
    // by message numbers come from the result cache or go into it.
    bool listcurrent();
    // Before answering for mailbox `name` from the result cache: drops the
    // owner's cached answers when the folder's index saw the folder change
    // since the last look (another process or a hand changed its files).
    void forgetstaleanswers(const refstring& name);
    // Keeps a message's client size, worked out from the file of that inode
    // and byte count, in the session and the folder's index.
    void keepclientsize(imapmessage& m, uint64_t size, uint64_t fileino, uint64_t filebytes);
    // The client size known for the message file the index (st) sees now,
    // unknownsize when none; without st, the session's own.
    static uint64_t knownclientsize(const imapmessage& m, const imapmessagestate* st);

    // --- namespaces (imapnamespaces.cpp) ---
    // The store root of a mailbox name in store form: NEWSBOX for "#news",
    // SHAREDBOX for "#shared", SCRIPTBOX for "#script", else `mailboxdir`.
    refstring mailboxroot(const refstring& name);
    // 1 for names whose mailboxes clients only read ("#news").
    static int readonlyname(const refstring& name);
    // 1 for a '#' name outside #news, #shared and #script: those would land
    // under the mailbox root, shared by every user, and are refused.
    static int forbiddenname(const refstring& name);
    // Owner key and cache key of a mailbox name (store form) for the result
    // cache and its change counts; the name keeps its case in both, though
    // the cache lower-cases keys.
    refstring ownerkey(const refstring& name);
    // Owner of the session user's cached LIST and LSUB answers, cleared by
    // every change of the user's folders or subscriptions.
    refstring listownerkey();
    refstring cachekey(const refstring& name, const char* commandtext);
    // 1 when the session is the administrator's (`user` equals ROOT).
    int isadministrator();
    // Takes a mailbox argument at `position` into `name` (store form): 1,
    // 0 when missing, -1 over the argument limit, -2 when the name is
    // refused (the store's name check, an unknown '#' namespace, "").
    int takemailbox(refstring& name, const char*& position);
    // Answers a `takemailbox` result that is not 1 (BAD, or NO for a refused
    // name) and answers true; false for 1.
    bool refusedargument(int got, const char* word);

    // Members, in the order of the session's data.
    int state = statenotauthenticated;
    refstring user;        // the account after a successful login, lower-cased
    refstring password;    // of the last successful login
    refstring lockname;    // a store lock held for a short update
    refstring mailbox;     // the selected mailbox in store form
    refstring mailboxdir;  // the user's mailbox directory
    std::vector<imapmessage> messages;
    uint32_t listedgeneration = 0;  // change count of `mailbox` when `messages` was listed
    std::string selecteddir;        // the store's directory of `mailbox`
    int readonly = 0;
    int selected = 0;
    int tlsactive = 0;
    int secureport = 0;
    int admin = 0;
    scriptengine script;
    char tag[256];
    std::string command;   // the line after the tag, without its line end

protected:
    // Sends one reply in one write; traced at VERBOSE above `traceabove`.
    void reply(const std::string& text, int traceabove = 1);
    void reply(const char* text, int traceabove = 1) { reply(std::string(text), traceabove); }
    // "<tag> " followed by the text and CR LF.
    void tagged(const std::string& text, int traceabove = 1);
    void traceline(const std::string& text);
    // The text after the command word (`words` words skipped), as
    // "%*s %1023[^\r\n]" takes it; false when it is over the argument limit.
    bool argumenttext(std::string& out, int words = 1);
    // Reads one line straight from the connection with the given timeout
    // into linebuffer: its length, 0 when nothing could be read, -2 when
    // it is longer than the line buffer.
    int readrawline(int seconds);
    // 1 when plaintext logins are forbidden on this connection.
    int plaintextforbidden();
    // Reads the literals announced at the end of `command` into it, each as
    // a quoted string, with the rest of the line after each ("+" first for a
    // synchronizing one), for a command of `words` words whose table entry
    // has `strings` and `rules`. A literal in a place that takes no string
    // is BAD; APPEND's message literal is left to its handler. False once
    // the command has been answered (BAD for an over-size or misplaced
    // literal, one holding NUL, a stray '{' word) or the connection closed;
    // every byte announced without a "+" has then been consumed.
    bool readliterals(unsigned strings, unsigned rules, int words);
    // Consumes the `size` bytes of a refused non-synchronizing literal and
    // the rest of its command (further non-synchronizing literals
    // included); too much to drop ends the connection. False when the
    // connection was closed.
    bool skipliterals(uint64_t size);
    // Reads `size` bytes of a literal within TIMEOUT, handing each piece to
    // `take` (null: dropped); false when they did not all arrive.
    bool readliteral(uint64_t size, const std::function<void(const char*, int)>& take);
    // Sends `bye` (when given), closes the connection, ends the input loop;
    // answers false.
    bool hangup(const char* bye = nullptr);

    // What oninput answers once the handler returns (IDLE ends the session with -1).
    int inputresult = 1;

    // Command handlers; true when the command was handled.
    bool cmdidle();
    bool cmdcapability();
    bool cmdnoop();
    bool cmdlogout();
    bool cmdstarttls();
    bool cmdauthenticate();
    bool cmdlogin();
    bool cmdcheck();
    bool cmdclose();
    bool cmdexpunge();
    bool cmduidexpunge();
    bool cmdstatus();
    bool cmdselect();
    bool cmdstore();
    bool cmdfetch();
    bool cmdcopy();
    bool cmdsearch();
    bool cmdsort();
    // The shared start of SEARCH and SORT: true when the command was
    // answered already (a cached answer still current, or BAD for arguments
    // too long); else the cache's owner and key and the argument text.
    bool searchstart(const char* verb, refstring& cacheowner, refstring& key, std::string& args);
    bool cmdgetquota();
    bool cmdgetquotaroot();
    bool cmdsetquota();
    bool cmdappend();
    bool cmdcreate();
    bool cmddelete();
    bool cmdrename();
    bool cmdsubscribe();
    bool cmdunsubscribe();
    bool cmdlist();
    bool cmdlsub();
    // The reference and pattern of LIST or LSUB ("LIST" or "LSUB" in `word`):
    // false once the command is answered (bad arguments, or a cached
    // listing); else the pattern in store form and the cache key.
    bool listarguments(const char* word, refstring& pattern, refstring& key);
    // The administrator's CREATE and DELETE of "user." names; false for
    // any other session or name.
    bool admincreate();
    bool admindelete();
    bool cmdxwdacct();

    // The login check shared by LOGIN and AUTHENTICATE LOGIN (imaplogin.cpp).
    void logincheck(const refstring& given, const refstring& secret);
    // Enters the authenticated state as `account` (lower-cased).
    void enterauthenticated(const refstring& account);
    // Usage and quota of the user's inbox, read under its store lock.
    uint64_t readusage(const refstring& root, uint64_t& quota);
    // Removes the selection's messages marked \Deleted (those whose UID is
    // in `uids` when given) and answers the EXPUNGE lines (imapexpunge.cpp).
    std::string expunge(const imapmessageset* uids);
    // The largest UID of the selection (0 when empty).
    uint32_t largestuid();
    // The administrator's account creation (imapadmin.cpp): 1 on success.
    int createaccount(const refstring& name, const refstring& secret);

    friend struct imapcommandtable;
};
