/*
 * Wraps the base sender's article transfer in a POST command and logs in only on demand. login()
 * just stores the credentials; post() records the command in lastcommand, and readreply() uses
 * both when the server answers 480. Both send functions end in post(), which runs the base's send
 * only after POST got a reply that is not negative.
 */
#include "script/nntpsender.h"

#include <cstring>

nntpsender::nntpsender()
{
    news = 1;
}

nntpsender::~nntpsender() = default;

int nntpsender::open(const refstring& serverlist, const refstring& portname, const refstring& certfile, int verify)
{
    return mailsender::open(serverlist, portname, certfile, verify);
}

int nntpsender::login(const refstring& name, const refstring& pass)
{
    user = name;
    password = pass;
    return 1;
}

void nntpsender::extraheaders(std::string& out)
{
    if (noarchive)
        out += "X-no-archive: yes\r\n";
    mailsender::extraheaders(out);
}

int nntpsender::readreply()
{
    int r = mailsender::readreply();
    if (r >= 0 || std::strncmp(replybuffer, "480", 3) != 0 || lastcommand.empty())
        return r;
    // The command moves to a local copy and lastcommand is emptied first, so a 480 met from here
    // on cannot start another login.
    std::string again = lastcommand;
    lastcommand.clear();
    // A line break inside a credential would end the AUTHINFO line early and turn the rest into a
    // command of its own.
    if (std::strpbrk(user.c_str(), "\r\n") || std::strpbrk(password.c_str(), "\r\n"))
        return -1;
    char line[300];
    snprintf(line, sizeof line, "AUTHINFO USER %.255s", user.c_str());
    if (sendcommand(line) < 0)
        return -1;
    r = mailsender::readreply();
    if (r <= 0)
        return r;
    // The password goes out only when the server asks for it with 381; after another positive
    // reply the command is repeated at once.
    if (std::strncmp(replybuffer, "381", 3) == 0) {
        snprintf(line, sizeof line, "AUTHINFO PASS %.255s", password.c_str());
        if (sendcommand(line, 14) < 0)
            return -1;
        r = mailsender::readreply();
        if (r < 0)
            return r;
    }
    if (sendcommand(again.c_str()) < 0)
        return -1;
    return mailsender::readreply();
}

int nntpsender::post(const std::function<int()>& article)
{
    lastcommand = "POST";
    int r = sendcommand("POST") < 0 ? -1 : readreply();
    // Cleared before the article goes, so replies read during the transfer take the base's path
    // without a login and resend.
    lastcommand.clear();
    if (r < 0)
        return r;
    return article();
}

int nntpsender::send(const refstring& from, const refstring& replyto, const refstring& to, const refstring& subject,
                     const char* body, size_t length, const refstring& organization, const refstring& cc,
                     const refstring& bcc, const refstring& envelopesender)
{
    return post([&] {
        // The qualified call reaches the base's version; an unqualified one would come back to
        // this override and post again.
        return mailsender::send(from, replyto, to, subject, body, length, organization, cc, bcc, envelopesender);
    });
}

int nntpsender::sendlists(const refstring& from, const refstring& replyto, stringlist& tolist,
                          const refstring& subject, const char* body, size_t length, const refstring& organization,
                          stringlist& cclist, const refstring& bcc, const refstring& envelopesender)
{
    // Posting needs the groups as one text: the lists joined with commas.
    refstring to, cc;
    for (auto [list, out] : {std::pair<stringlist*, refstring*>{&tolist, &to}, {&cclist, &cc}}) {
        stringlistiter it(*list);
        refstring v;
        // The first entry is taken as it is and later ones follow a comma: "a.b" and "c.d" give
        // "a.b,c.d". An empty list leaves its text empty.
        for (int ok = it.first(v); ok; ok = it.next(v))
            *out = out->isempty() ? v : *out + "," + v;
    }
    return send(from, replyto, to, subject, body, length, organization, cc, bcc, envelopesender);
}
