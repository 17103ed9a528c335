// nntpsender: posts a composed article to a news server with POST (RFC
// 3977), authenticating with AUTHINFO USER/PASS (RFC 4643) only when the
// server answers 480.
#pragma once

#include <string>

#include "script/mailsender.h"

class nntpsender : public mailsender {
public:
    nntpsender();
    ~nntpsender() override;

    // Connect and read the greeting.
    int open(const refstring& servers, const refstring& port, const refstring& certfile, int verify) override;
    // Keeps both for a later 480; sends nothing. 1.
    int login(const refstring& user, const refstring& password) override;
    // "X-no-archive: yes" with noarchive, then the base's lines.
    void extraheaders(std::string& out) override;
    // POST, then the article.
    int send(const refstring& from, const refstring& replyto, const refstring& to, const refstring& subject,
             const char* body, size_t length, const refstring& organization, const refstring& cc,
             const refstring& bcc, const refstring& envelopesender) override;
    int sendlists(const refstring& from, const refstring& replyto, stringlist& tolist, const refstring& subject,
                  const char* body, size_t length, const refstring& organization, stringlist& cclist,
                  const refstring& bcc, const refstring& envelopesender) override;
    // The base's answer; a 480 to a command is answered with AUTHINFO and
    // the command is sent once more.
    int readreply() override;

    refstring user, password;
    uint32_t noarchive = 0;

private:
    int post(const std::function<int()>& article);

    std::string lastcommand;   // the command a 480 answered; empty while the article goes
};
