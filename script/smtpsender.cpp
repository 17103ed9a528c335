/*
 * Speaks the client side of SMTP over a base class that holds the connection and writes the
 * message text. open greets the server while readreply records the offered extensions in flags;
 * login and transactions go by those flags, so open must come first. send and sendlists gather
 * their address lists into one vector and pass it to transactions with a callback that writes the
 * message after DATA. A reply above 0 counts as success throughout.
 */
#include "script/smtpsender.h"

#include <cstring>
#include <sstream>

#include "core/base64.h"

namespace {

std::string base64of(const refstring& text)
{
    std::ostringstream out;
    base64encoder e(out, 0);
    e.encode(text.c_str(), text.length());
    e.finish();
    std::string s = out.str();
    // The result goes into a command line, so line ends left at its tail are cut; one would end
    // the command early.
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
        s.pop_back();
    return s;
}

// An address that may go into MAIL or RCPT: no line end, no angle bracket.
bool cleanaddress(const std::string& a)
{
    // An empty text passes, so the sender may be the null path "MAIL FROM:<>"; transactions tests
    // recipients for emptiness itself.
    return a.find_first_of("\r\n<>") == std::string::npos;
}

} // namespace

smtpsender::smtpsender() = default;
smtpsender::~smtpsender() = default;

void smtpsender::clearoffers()
{
    offers8bitmime = offersdsn = offersetrn = offersstarttls = offersauthlogin = 0;
}

refstring smtpsender::extractaddress(const refstring& text)
{
    std::string v = text.c_str();
    std::string out;
    // A "<" wins over a parenthesis, and an unclosed one takes the rest: "Ann (x) <ann>" and "Ann
    // <ann" both give "ann", while "ann (x)" gives "ann " before the trim.
    size_t lt = v.find('<');
    if (lt != std::string::npos) {
        size_t gt = v.find('>', lt + 1);
        out = v.substr(lt + 1, (gt == std::string::npos ? v.size() : gt) - lt - 1);
        if (out.size() > 1023)
            out.resize(1023);
    } else {
        size_t paren = v.find('(');
        out = paren != std::string::npos ? v.substr(0, paren) : v;
    }
    size_t b = out.find_first_not_of(" \t");
    size_t e = out.find_last_not_of(" \t");
    out = b == std::string::npos ? "" : out.substr(b, e - b + 1);
    return refstring(out.c_str());
}

int smtpsender::readreply()
{
    // A hyphen after the three-digit code says that more lines follow: "250-DSN" loops, "250 DSN"
    // returns. A refusal on a live connection is also read to its last line, or the rest would be
    // taken as the answer to the next command.
    for (;;) {
        int r = mailsender::readreply();
        if (r == 0 || (r < 0 && !isconnected()) || replybuffer[0] == 0)
            return r;
        if (r > 0 && std::strncmp(replybuffer, "250", 3) == 0 && std::strlen(replybuffer) > 4) {
            const char* k = replybuffer + 4;
            if (std::strncmp(k, "ETRN", 4) == 0)
                offersetrn = 1;
            else if (std::strncmp(k, "DSN", 3) == 0)
                offersdsn = 1;
            else if (std::strncmp(k, "8BITMIME", 8) == 0)
                offers8bitmime = 1;
            else if (std::strncmp(k, "STARTTLS", 8) == 0)
                offersstarttls = 1;
            else if (std::strncmp(k, "AUTH", 4) == 0 && (k[4] == ' ' || k[4] == '=')) {
                // "AUTH=LOGIN" and "AUTH LOGIN PLAIN" alike.
                std::istringstream words(std::string(k + 5));
                for (std::string w; words >> w;)
                    if (w == "LOGIN")
                        offersauthlogin = 1;
            }
        }
        if (std::strlen(replybuffer) < 4 || replybuffer[3] != '-')
            return r;
    }
}

int smtpsender::open(const refstring& serverlist, const refstring& portname, const refstring& certfile, int verify)
{
    clearoffers();
    ehloaccepted = 0;
    int r = mailsender::open(serverlist, portname, certfile, verify);
    if (r <= 0)
        return r < 0 ? r : -1;
    std::string name = localname().c_str();
    r = sendcommand(("EHLO " + name).c_str()) < 0 ? -1 : readreply();
    if (r > 0) {
        ehloaccepted = 1;
    } else {
        // HELO brings no extensions, so flags set by a failed EHLO are dropped; ehloaccepted stays
        // 0 and keeps BODY and NOTIFY out of later commands.
        clearoffers();
        r = sendcommand(("HELO " + name).c_str()) < 0 ? -1 : readreply();
    }
    if (r > 0 && starttlsflag && offersstarttls && !tlsactive()) {
        r = sendcommand("STARTTLS") < 0 ? -1 : readreply();
        if (r <= 0)
            return r;
        if (!starttls(certfile))
            return -1;
        // Offers made before TLS no longer count. The greeting is repeated to fill the flags
        // afresh, and login then goes by what the server offers over the encrypted connection.
        clearoffers();
        r = sendcommand(((ehloaccepted ? "EHLO " : "HELO ") + name).c_str()) < 0 ? -1 : readreply();
    }
    return r;
}

int smtpsender::login(const refstring& user, const refstring& pass)
{
    if (!offersauthlogin)
        return 0;
    std::string first = "AUTH LOGIN " + base64of(user);
    if (sendcommand(first.c_str(), 11) < 0)
        return -1;
    int r = readreply();
    if (r <= 0)
        return -1;
    if (sendcommand(base64of(pass).c_str(), 0) < 0)
        return -1;
    return readreply();
}

// Splits at commas outside double quotes and skips entries that are blank or start with a
// backslash or "!", so the list "A, B" <ab>, \c yields the single address ab. An entry with an
// empty address, such as <>, is still added, and transactions counts it as refused.
void smtpsender::addrecipients(std::vector<recipient>& out, const char* list, bool blind)
{
    std::string cur;
    bool quoted = false;
    auto flush = [&] {
        size_t b = cur.find_first_not_of(" \t");
        std::string e = b == std::string::npos ? "" : cur.substr(b);
        if (!e.empty() && e[0] != '\\' && e[0] != '!')
            out.push_back({std::string(extractaddress(e.c_str()).c_str()), blind});
        cur.clear();
    };
    for (const char* p = list; *p; p++) {
        if (*p == '"')
            quoted = !quoted;
        if (*p == ',' && !quoted) {
            flush();
            continue;
        }
        cur += *p;
    }
    flush();
}

// Works in batches: 5 recipients with maxrecipients 2 make three transactions of 2, 2 and 1.
// message is called in each, so the callback must be able to write the same text again. When a
// later batch fails, the result is negative although earlier batches were already accepted.
int smtpsender::transactions(const std::vector<recipient>& all, const refstring& from,
                             const refstring& envelopesender, const std::function<int()>& message)
{
    std::string sender = extractaddress(envelopesender.isempty() ? from : envelopesender).c_str();
    if (!cleanaddress(sender))
        return -1;
    size_t limit = maxrecipients < 1 ? 2147483647u : static_cast<size_t>(maxrecipients);
    size_t next = 0;
    int result = -1;
    do {
        std::string mail = "MAIL FROM:<" + sender + ">";
        if (ehloaccepted && offers8bitmime && eightbit)
            mail += " BODY=8BITMIME";
        int r = sendcommand(mail.c_str()) < 0 ? -1 : readreply();
        if (r <= 0)
            return r < 0 ? r : -1;
        for (size_t sentnow = 0; next < all.size() && sentnow < limit; next++, sentnow++) {
            const recipient& rc = all[next];
            int ok = -1;
            if (cleanaddress(rc.address) && !rc.address.empty()) {
                std::string rcpt = "RCPT TO:<" + rc.address + ">";
                if (!rc.blind && ehloaccepted && offersdsn && returnreceipt)
                    rcpt += " NOTIFY=DELAY,SUCCESS,FAILURE ORCPT=rfc822;" + rc.address;
                ok = sendcommand(rcpt.c_str()) < 0 ? -1 : readreply();
                if (ok < 0 && !isconnected())
                    return -1;
            }
            // A refused or unusable address ends the send unless it is blind or ignorerefused is
            // set; a lost connection, tested above, ends it in either case.
            if (ok <= 0 && !rc.blind && !ignorerefused)
                return -1;
        }
        if (recipientsonly)
            return 1;
        r = sendcommand("DATA") < 0 ? -1 : readreply();
        if (r <= 0)
            return r < 0 ? r : -1;
        r = message();
        if (r <= 0)
            return r < 0 ? r : -1;
        result = r;
        // The message is accepted; RSET only readies the next transaction.
        int rset = sendcommand("RSET") < 0 ? -1 : readreply();
        // After the last batch a failed RSET is passed over, and result still reports the accepted
        // message.
        if (rset <= 0 && next < all.size())
            return -1;
    } while (next < all.size());
    return result;
}

int smtpsender::send(const refstring& from, const refstring& replyto, const refstring& to, const refstring& subject,
                     const char* body, size_t length, const refstring& organization, const refstring& cc,
                     const refstring& bcc, const refstring& envelopesender)
{
    std::vector<recipient> all;
    addrecipients(all, to.c_str(), false);
    addrecipients(all, cc.c_str(), false);
    addrecipients(all, bcc.c_str(), true);
    return transactions(all, from, envelopesender, [&] {
        // The qualified name picks the base class version, which writes the message; a plain call
        // to send would come back here without end.
        return mailsender::send(from, replyto, to, subject, body, length, organization, cc, bcc, envelopesender);
    });
}

int smtpsender::sendlists(const refstring& from, const refstring& replyto, stringlist& tolist,
                          const refstring& subject, const char* body, size_t length, const refstring& organization,
                          stringlist& cclist, const refstring& bcc, const refstring& envelopesender)
{
    std::vector<recipient> all;
    for (stringlist* l : {&tolist, &cclist}) {
        stringlistiter it(*l);
        refstring v;
        for (int ok = it.first(v); ok; ok = it.next(v))
            addrecipients(all, v.c_str(), false);
    }
    addrecipients(all, bcc.c_str(), true);
    return transactions(all, from, envelopesender, [&] {
        return mailsender::sendlists(from, replyto, tolist, subject, body, length, organization, cclist, bcc,
                                     envelopesender);
    });
}
