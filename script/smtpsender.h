// smtpsender: submits a composed message by SMTP (RFC 5321) with 8BITMIME,
// DSN, STARTTLS and AUTH LOGIN: EHLO (else HELO), the recipients in
// transactions of at most maxrecipients, each ended with RSET.
#pragma once

#include <string>
#include <vector>

#include "script/mailsender.h"

class smtpsender : public mailsender {
public:
    smtpsender();
    ~smtpsender() override;

    // Greeting, EHLO (HELO when refused), STARTTLS when asked and offered.
    int open(const refstring& servers, const refstring& port, const refstring& certfile, int verify) override;
    int sendlists(const refstring& from, const refstring& replyto, stringlist& tolist, const refstring& subject,
                  const char* body, size_t length, const refstring& organization, stringlist& cclist,
                  const refstring& bcc, const refstring& envelopesender) override;
    int send(const refstring& from, const refstring& replyto, const refstring& to, const refstring& subject,
             const char* body, size_t length, const refstring& organization, const refstring& cc,
             const refstring& bcc, const refstring& envelopesender) override;
    // AUTH LOGIN: 0 when the server offered no LOGIN mechanism; -1 when refused.
    int login(const refstring& user, const refstring& password) override;
    // Reads every line of a multi-line answer and notes EHLO keywords.
    int readreply() override;

    // The address inside "<" and ">", else the text before "(", trimmed.
    static refstring extractaddress(const refstring& text);

    int ehloaccepted = 0, offers8bitmime = 0, offersdsn = 0, offersetrn = 0, offersstarttls = 0, offersauthlogin = 0;
    int ignorerefused = 0;
    int recipientsonly = 0;

private:
    struct recipient {
        std::string address;
        bool blind;
    };
    int transactions(const std::vector<recipient>& all, const refstring& from, const refstring& envelopesender,
                     const std::function<int()>& message);
    static void addrecipients(std::vector<recipient>& out, const char* list, bool blind);
    void clearoffers();
};
