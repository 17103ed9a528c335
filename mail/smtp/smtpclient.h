// smtpclient: the small SMTP client that hands a message to another SMTP
// server (the delivery queue, delivery status notifications and success
// reports to the local service, ETRN to the smart host). It greets, says EHLO
// (HELO when refused), upgrades with STARTTLS when the caller demands TLS,
// sends the envelope with the ESMTP parameters the server announced and
// leaves the message text to the caller.
//
// Calling order: construct, set `verbose` (and `tlsrequired`), open(), set
// `dsn`, `retfull`, `envid`, `body8bit`, sendenvelope(); when it is positive
// writetext() the message text (transparency form, as stored) and enddata(),
// then readreply() for the final answer; quit(). One client per connection,
// owned by the thread that made it.
#pragma once

#include <string>
#include <vector>

#include "core/refstring.h"
#include "core/tlsconnection.h"

class configbase;

// Writes a traced protocol line to log level 1, CR LF as LF, ending in a
// newline.
void tracelog(configbase& config, const char* text);

// The items of a comma-separated recipient list, blanks after each comma
// dropped; empty items are kept.
std::vector<std::string> splitrecipients(const refstring& list);

class smtpclient : public tlsclientconnection {
public:
    // Socket flags 0, terminator '\n', socket timeout 300 seconds. `config`
    // supplies LOCAL, STARTTLS and the log streams; it outlives the client.
    explicit smtpclient(configbase& config);
    // Drops the connection without QUIT when still connected.
    ~smtpclient() override;

    // Connects and greets: the result of the last reply read (positive when
    // the server is ready for MAIL); a negative socket error when the
    // connection cannot be made; 0 or -1 on refusal, time-out or a failed
    // STARTTLS (the connection is then closed).
    int open(const refstring& hostname, const refstring& portname, const char* certfile);

    // Reads one reply, all its lines (a 5xx one too): the byte count of the
    // last line when it is 4xx or better, -1 for 5xx, a closed connection or
    // 299 seconds of silence, 0 or below as the line read answered.
    int readreply();

    // MAIL, one RCPT per comma-separated recipient, DATA. -1 when the list is
    // empty or DATA is not answered with 354 (nothing may be sent then); 0
    // when MAIL is not accepted (also for a 4xx, see lastreply) or no
    // recipient was accepted; otherwise the positive result of the DATA
    // reply: the server waits for the message text. Recipients answered 5xx
    // are listed in rejected(), those answered 4xx in deferred().
    int sendenvelope(const refstring& sender, const refstring& recipients, long size);

    // Sends a piece of the message text: `count`, or -1 as write answers.
    int writetext(const char* text, int count);
    // Ends the text with "." on a line of its own: ".\r\n" after text that
    // ended with CR LF (or none), else "\r\n.\r\n". True when sent.
    bool enddata();

    // ETRN for a node: -1 without sending when the last greeting was HELO or
    // the server did not announce ETRN; otherwise the result of the reply.
    int etrn(const refstring& node);

    // QUIT when connected, read the answer, then close (TLS and socket).
    int quit();
    int disconnect() override { return quit(); }

    // Recipients of the last envelope that the server refused permanently
    // (5xx), comma-separated.
    refstring rejected() const { return rejectedlist; }
    // Recipients of the last envelope answered with a temporary failure
    // (4xx): they must be tried again later, comma-separated.
    refstring deferred() const { return deferredlist; }
    // The last reply line read, with its CR LF.
    refstring lastreply() const { return refstring(reply); }

    // Set by the caller.
    configbase& config;
    int body8bit = 0;     // ask for BODY=8BITMIME
    int dsn = 0;          // send RET, ENVID and NOTIFY
    int tlsrequired = 0;  // the message may travel only over a verified TLS connection
    // Keyword flags of the current connection, renewed by each EHLO.
    int ehlo = 0;
    int have8bitmime = 0;
    int havedsn = 0;
    int haveetrn = 0;
    int havesize = 0;
    int havestarttls = 0;
    int verbose = 0;      // trace level (VERBOSE)
    int retfull = 0;      // RET=FULL rather than RET=HDRS
    refstring envid;      // ENVID value, at most 255 characters

    // The address inside a sender or recipient value: the text between '<'
    // and '>', else the text before a '(' comment without trailing blanks,
    // else the whole value; at most 255 characters.
    static refstring addressof(const refstring& value);

private:
    // Formats into `reply`, traces and writes the command in one piece.
    int sendcommand(const char* text, int traceabove = 1);
    int readline1();
    void trace(const char* text);

    bool textatlinestart = true; // the text sent since DATA ends with CR LF (or is empty)
    char lasttextbyte = 0;
    refstring rejectedlist;
    refstring deferredlist;
    char reply[1024];
};
