// pop3session: the POP3 server side of one accepted connection (RFC 1939,
// with CAPA, TOP, UIDL, PIPELINING and STLS). The listener makes one per
// connection and runs it on its own thread: onstart (greeting, TLS on the
// POP3S port), oninput once per command line, onclose.
//
// Files: pop3session.cpp (greeting, command table, login, the listing
// commands and QUIT), pop3retrieval.cpp (TOP, RETR and the action scripts).
//
// States: 0 waiting for USER, 1 waiting for PASS, 2 transaction, 3 closing.
//
// Messages go out exactly as stored (the store keeps the SMTP wire form, dots
// already doubled). Marked messages are removed only by QUIT in the
// transaction state; any other end of the connection removes nothing.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/refstring.h"
#include "core/session.h"
#include "script/scriptengine.h"

class configfile;
class mailstore;
class storefile;

class pop3session : public session {
public:
    enum { stateuser = 0, statepass = 1, statetransaction = 2, stateclosing = 3 };

    // Read time-out of a logged-in client: RFC 1939's autologout timer.
    static constexpr int autologoutseconds = 600;

    pop3session(mailstore* liststore, configfile* configuration, uint32_t socketflags, char terminatorbyte);
    // Releases a store lock still held, as onclose does.
    ~pop3session() override;

    // Greeting: 1, or 0 when TLS on the POP3S port failed (closed).
    int onstart() override;
    // One command line: 1 to go on, 0 when a write or STLS failed (closed),
    // -1 when no line could be read.
    int oninput() override;
    // Forgets the listing and releases the store lock; removes nothing.
    int onclose() override;

    // One message of the listing made at login; its position from 1 is the
    // POP3 message number.
    struct listedmessage {
        refstring path;      // the stored message (its status file is path + ".ctl")
        uint64_t size = 0;   // bytes at login
        int marked = 0;      // DELE marked it
        uint32_t uid = 0;
        refstring messageid; // of its status header ("" when unreadable)
    };

    int state = stateuser;
    refstring user;                       // login name; the account after PASS
    refstring mailbox = "inbox";          // the folder listed ("name!folder" picks another)
    refstring lockname;                   // the store lock held while QUIT updates the usage
    refstring mailboxdir;                 // the account's mailbox directory
    std::vector<listedmessage> messages;
    uint32_t markedcount = 0;
    uint64_t totalsize = 0;               // bytes of the listing, marked ones included
    int othermailbox = 0;                 // USER named a folder after '!': never changed
    int securestart = 0;                  // TLS from the first byte (POP3S port)
    int tlsactive = 0;                    // STLS succeeded
    std::vector<refstring> uidls;         // unique ids, made at the first UIDL
    std::string sendbuffer;               // a message on its way out
    scriptengine script;

protected:
    // Sends one reply in one write and traces it above `traceabove`;
    // false when the write failed.
    bool reply(const std::string& text, int traceabove = 1);
    void traceline(const char* text);

    // Command handlers: each answers false when the session must end (a
    // write or the TLS handshake failed; the connection is closed).
    bool cmdquit();
    bool cmdrset();
    bool cmdnoop();
    bool cmdcapa();
    bool cmdstls();
    bool cmduser();
    bool cmdpass();
    bool cmdstat();
    bool cmdlist();
    bool cmduidl();
    bool cmddele();
    bool cmdtop();
    bool cmdretr();

    // Lists `mailbox` of `user` into `messages`; state 2.
    void openmailbox();
    // 1 when the account may log in by POP3 (enabled, with the POP3 right).
    int mayuse(const refstring& account, const char*& refusal);
    // The message number after the command word: 0 when there is none or it
    // is no number; `present` tells whether anything followed.
    uint32_t messagenumber(const char* args, bool& present);
    // The entry of a number that exists and is not marked; null otherwise,
    // with the error reply in `error`.
    listedmessage* pick(uint32_t number, bool present, std::string& error);
    // Fills `uidls` (once per session).
    void makeuidls();
    // Runs the server's and the account's action scripts on a message.
    void runactions(const refstring& path);
    // Logs a peer that went while a message was being sent; answers false.
    bool sendlost();
    // "+OK message %lu follows" and the message or its first lines, then the
    // end line; false when a write failed.
    bool sendmessage(uint32_t number, storefile* f, int toplines);

    friend struct pop3commandtable;
};
