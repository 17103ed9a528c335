// grabber: fetches mail from remote POP3 and IMAP4 mailboxes listed in
// ../data/replicate.txt and hands each message to this program's own SMTP
// listener, or with "-imap" appends it through its own IMAP4 listener. One
// thread, started by the SMTP listener; the list is read afresh each pass.
//
// Nothing is lost: a remote message is marked deleted only after the local
// server accepted it (SMTP 250 after DATA, APPEND OK); a message fetched
// incomplete is not posted. Deletions are committed in batches (see pull),
// so an interrupted pass posts again at most the batch it was in.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "core/refstring.h"
#include "core/threadbase.h"
#include "script/imapclient.h"
#include "script/imapsender.h"
#include "script/pop3client.h"
#include "script/smtpsender.h"

class configfile;
class mailstore;

class grabber : public threadbase {
public:
    static constexpr const char* listpath = "../data/replicate.txt";
    static constexpr unsigned firstpause = 30;      // seconds before the first pass
    static constexpr unsigned defaultpause = 900;   // POPINTERVAL of 0 or less
    static constexpr int defaultbatch = 20;         // POPBATCH of 0 or less

    // `smtpport` is the SMTP listener's own port.
    grabber(mailstore* liststore, configfile* configuration, const refstring& smtpport);
    // Stops and joins the thread.
    ~grabber() override;

    uint32_t run() override;
    // Any thread: pauses end and the connections in use are shut down; the
    // thread ends soon after. Idempotent.
    void stop();

    // One account line of the list, parsed.
    struct account {
        refstring host, port, user, password, recipient;
        bool imap = false, keep = false;
        refstring domain, remotefolder = "INBOX", localfolder = "INBOX";
    };
    // Parses one line of the list: false for comments, blank lines and lines
    // without the four fields.
    static bool parseline(const std::string& line, account& a);

    // Seconds before the first pass (tests shorten it).
    unsigned initialpause = firstpause;

private:
    // Sleeps up to `seconds`; false when the grabber is stopping.
    bool pause(unsigned seconds);
    bool stopping() const;
    void pass();
    // Opens the remote mailbox, logs in and selects its folder: 1 ready,
    // 0 refused (logged, disconnected), -1 the host could not be reached.
    int connectremote(const account& a, remotemailbox& client);
    // Pulls one account, ending the remote session (which commits its
    // deletions) after every POPBATCH deleted messages and going on in a new
    // one; answers false when its host could not be reached.
    bool pull(const account& a);
    refstring localhost() const;
    refstring route(const account& a, const refstring& to);
    void debug(const std::string& line);

    smtpsender smtp;
    imapsender append;
    pop3client pop3;
    imapclient imap;
    mailstore* store;
    configfile* config;
    refstring smtpport;

    std::atomic<int> stopflag{0};
    std::mutex guard;
    std::condition_variable wake;
};
