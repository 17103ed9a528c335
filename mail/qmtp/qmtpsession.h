// qmtpsession: the server side of one QMTP connection. A client sends any
// number of messages, each as three netstrings (the message, the envelope
// sender, the list of recipient netstrings) and gets one netstring answer
// per recipient: "K" delivered, "Z" try again later, "D" refused for good.
// There is no greeting and no relaying: every recipient must be a local
// account.
//
// Framing is strict: a length is 1 to 10 digits within 32 bits and ends
// with ':', every netstring ends with ',', the sender and each recipient
// hold at most `maxaddress` bytes, at most `maxrecipients` recipients, the recipient netstrings fill the list's
// length exactly and there is at least one. Anything else closes the
// connection, and the unfinished message file goes with it.
//
// The message is stored in the store's form (CR LF line ends, a leading
// "." doubled), so POP3 and the queue send it on as they send SMTP mail.
#pragma once

#include <cstdint>
#include <string>

#include "core/lists.h"
#include "core/refstring.h"
#include "core/session.h"

class configfile;
class mailstore;
class storefile;

class qmtpsession : public session {
public:
    enum { statemessage = 0, statesender = 1, statelist = 2, staterecipient = 3 };
    // Longest sender or recipient.
    static constexpr uint32_t maxaddress = 8192;
    // Most recipients of one message (as SMTP allows in one transaction).
    static constexpr uint32_t maxrecipients = 1000;

    // The line terminator is always ':' (the end of a netstring's length).
    qmtpsession(mailstore* liststore, configfile* configuration, uint32_t socketflags, char terminatorbyte);
    // Removes an unfinished message file, as onclose does.
    ~qmtpsession() override;

    // No greeting. Answers 1.
    int onstart() override;
    // One netstring step: 1 to go on; -1 when the connection ended or broke
    // the framing (it is then closed).
    int oninput() override;
    // Empties the recipients and removes an unfinished message file. Answers 1.
    int onclose() override;

    // Delivers the pending message to every recipient and answers each: the
    // number delivered; `failures` counts the refused ones, `failed` lists
    // them comma-separated. `answers` gets the netstrings to send.
    int deliver(int& failures, refstring& failed, std::string& answers);

    int state = statemessage;
    storefile* message = nullptr;   // the temporary file being written
    refstring messagepath;          // its name while a message is pending
    refstring messageid;
    refstring sender;               // as received; not used for delivery
    uint64_t messagesize = 0;       // bytes stored
    stringlist recipients;

private:
    // Reads a length field ("digits:"): 1 with the value and the bytes it
    // took, 0 when the connection ended or the field is not a length.
    int readlength(uint64_t& value, uint32_t& consumed);
    // Exactly `count` bytes; false when the connection ended first.
    bool readexact(char* buffer, uint32_t count);
    // The ',' that ends a netstring.
    bool readcomma();
    // Reads the message bytes (state 0) into a new temporary file in store
    // form, or drops them when the message is too big; false when the
    // connection ended.
    bool readmessage(uint64_t length);
    // Ends the connection on a broken frame; answers -1.
    int framingerror(const char* what);
    void dropmessage();
    // "%08lX.%08lX@%s": time, session number, local host name; the time
    // part grows within a session so two messages never share an id.
    void makemessageid();

    uint64_t listlength = 0;        // the recipient list's declared length
    uint64_t listread = 0;          // bytes of it read so far
    int toobig = 0;                 // the message was read unstored (SIZELIMIT)
    int storefailed = 0;            // the message file could not be written whole
    uint32_t lastidtime = 0;
    char data[8192 + 1];
};
