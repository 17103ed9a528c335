// imapsender: stores a composed message into a folder of an IMAP4 mailbox
// with APPEND (marked \Seen). The message is collected in memory first, since
// APPEND needs its exact size, and sent only after the server's "+".
#pragma once

#include <string>

#include "script/mailsender.h"

class imapsender : public mailsender {
public:
    imapsender();
    ~imapsender() override;

    // Greeting, CAPABILITY, STARTTLS when asked and offered.
    int open(const refstring& servers, const refstring& port, const refstring& certfile, int verify) override;
    // LOGIN with both quoted; a referral is followed (same password, and TLS
    // again when this connection had it).
    int login(const refstring& user, const refstring& password) override;
    int setfolder(const refstring& name);
    int send(const refstring& from, const refstring& replyto, const refstring& to, const refstring& subject,
             const char* body, size_t length, const refstring& organization, const refstring& cc,
             const refstring& bcc, const refstring& envelopesender) override;
    int sendlists(const refstring& from, const refstring& replyto, stringlist& tolist, const refstring& subject,
                  const char* body, size_t length, const refstring& organization, stringlist& cclist,
                  const refstring& bcc, const refstring& envelopesender) override;
    // Sends nothing: the connection simply closes.
    int quit() override { return 1; }
    // Untagged lines are taken in; "+" gives 1; the current tag's OK gives 1,
    // any other tagged answer -1.
    int readreply() override;
    int emit(const char* data, size_t length) override;

    refstring folder = "INBOX";
    refstring user, password;
    long tag = -1;
    int starttlsoffered = 0, uidplusoffered = 0;
    uint32_t appendvalidity = 0, appenduid = 0;

private:
    int tagged(const std::string& text, int secretfrom = -1);
    int append(const std::function<int()>& compose);
    int loginonce(const refstring& name, const refstring& pass, int referrals);

    bool collecting = false;
    std::string collected;
};
