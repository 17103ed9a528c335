// remotemailbox: base of the clients that read mailboxes on other servers
// (pop3client, imapclient). An outgoing connection with a mailbox interface
// in fixed virtual slots, a command buffer, a reply buffer and the parsed
// form of the message last fetched (script/messageparser.h).
//
// Protocol operations answer a positive number on success, -1 for a refused
// command, a missing socket or a silent server, and 0 where a feature was not
// offered; the base answers what each slot's comment says.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/refstring.h"
#include "script/messageparser.h"
#include "script/protocolclient.h"

class remotemailbox : public protocolclient {
public:
    remotemailbox();
    ~remotemailbox() override;

    // Forgets the current message; closes the socket unless keepconnection.
    int disconnect() override;
    // Connects (TLS at once with tlsnow): 1; negative when the connection
    // failed; 0 when the TLS handshake failed.
    virtual int open(const refstring& host, const refstring& port, const refstring& certfile, int verify);
    virtual int login(const refstring& user, const refstring& password);      // 0
    virtual int count();                                                      // the message count
    virtual int deletemessage(int number);                                    // 0
    virtual int undelete(int number);                                         // 0
    virtual int expunge();                                                    // 1
    // Sets headersonly, fetches, restores the flag.
    virtual int fetchheaders(int number);
    virtual int fetch(int number);                                            // 0
    virtual int sort(const refstring& criteria, const refstring& search);     // 0
    virtual uint32_t messagesize(int number);                                 // 0
    virtual int unseen();                                                     // 0
    virtual int recent();                                                     // 0
    virtual uint32_t uidvalidity();                                           // 0
    virtual uint32_t uidnext();                                               // 0
    virtual uint32_t uid(int number);                                         // 0
    virtual uint32_t sorteduid(int position);                                 // 0
    virtual uint32_t currentid();                                             // the current number
    virtual int flags(refstring& out);                                        // "\Seen"
    virtual int listfolders(const refstring& pattern);                        // 0
    virtual int createfolder(const refstring& name);                          // 0
    virtual int selectfolder(const refstring& name);                          // 0
    virtual int renamefolder(const refstring& oldname, const refstring& newname); // 0
    virtual int copymessage(int number, const refstring& folder, int move);   // 0
    virtual int movemessage(int number, const refstring& folder);             // 0
    virtual int deletefolder(const refstring& name);                          // 0
    virtual int nextfolder(refstring& out);                                   // 0
    virtual int readreply();                                                  // 0

    // The current message (each answers a new string).
    refstring subject() const;    // "[no subject]" when empty
    refstring to() const;         // "[unknown]" when empty
    refstring cc() const;
    refstring from() const;       // From, else Reply-To, else "[unknown]"
    refstring replyto() const;    // Reply-To, else From, else "[unknown]"
    refstring date() const;       // "[unknown]" when empty
    // The body text (the whole message with raw); never null.
    const char* body() const { return message.body.c_str(); }
    size_t bodylength() const { return message.body.size(); }
    // A header of the top-level block ("" when absent).
    refstring header(const refstring& name) const;
    // Media type of the current Content-Type, "text/plain" when none.
    refstring contenttype() const;
    refstring charset() const;    // "us-ascii" when none
    refstring attachmentname() const { return currentname; }
    refstring contentid() const { return currentcontentid; }
    // Moves to the next attachment and answers its data (null after the last).
    const char* nextattachment();
    refstring lastreply() const { return refstring(replybuffer); }
    // RFC 2047 words decoded, when decodewords is set.
    refstring decodewords(const refstring& text);
    // The name with '\', ':' and '/' turned into '_', and a leading '.' too.
    static refstring safefilename(const refstring& name);

    // Reads the message that follows on the connection into the parsed
    // message: exactly `size` bytes with sizeknown, else up to the "." line
    // (dot-stuffing removed). 1; -1 when the message came incomplete (cut
    // before its end, or over 128 MiB): the connection is then closed.
    int parsemessage(uint64_t size, int inbody);

    // What the script actions use besides.
    refstring hostname() const { return host; }
    refstring port() const { return porttext; }
    uint64_t currentsize() const { return cursize; }
    void setraw(int on) { raw = on; }
    void setextract(int on) { extract = on; }
    void setheadersonly(int on) { headersonly = on; }
    void setdecodewords(int on) { decodewordsflag = on; }
    void setpreferhtml(int on) { preferhtml = on; }

    // Flags the owner sets before fetching.
    uint32_t raw = 0, extract = 0, preferhtml = 0, headersonly = 0, sizeknown = 1, decodewordsflag = 0,
             keepcr = 0, tlsnow = 0, starttlsflag = 0, keepconnection = 0;

    // Kept by login (the saveto action logs in with them elsewhere).
    refstring username;
    refstring password;

    int32_t messagecount = 0;
    uint64_t totalsize = 0;
    int currentnumber = 0;
    refstring certificate;        // the certificate file given to open

protected:
    static constexpr int commandsize = 8192;
    char command[commandsize];
    char replybuffer[512];
    messageparser message;
    size_t cursor = 0;            // attachments taken by nextattachment
    uint64_t cursize = 0;
    refstring currentname, currentcontentid, currenttype, currentcharset;
};
