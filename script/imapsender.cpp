/*
 * Stores a message over IMAP by letting the inherited composer write into memory and sending the
 * result as one APPEND literal. open takes the greeting, asks for CAPABILITY and may switch to
 * TLS; login follows, and after it send or sendlists run the base's composer through append. While
 * append composes, emit gathers the bytes in collected instead of putting them on the connection.
 * Each command goes out through tagged, and readreply judges the answer by the tag it left, so
 * every command's reply must be read before the next is sent.
 */
#include "script/imapsender.h"

#include <cstdio>
#include <cstring>
#include <strings.h>

#include "script/imapclient.h"
#include "script/scriptengine.h"

imapsender::imapsender()
{
    noterminator = 1;
}

imapsender::~imapsender()
{
    // IMAP has no QUIT: the base's destructor must not send one.
    if (isconnected())
        close();
}

int imapsender::emit(const char* data, size_t length)
{
    if (!collecting)
        return mailsender::emit(data, length);
    // The bound is tested before the copy, so a refused block leaves the collected text unchanged.
    if (collected.size() + length > messageparser::maxmessage)
        return -1;
    collected.append(data, length);
    // An empty block answers 1, because callers such as append take 0 or less as failure.
    return static_cast<int>(length > 0 ? length : 1);
}

int imapsender::tagged(const std::string& text, int secretfrom)
{
    tag++;
    std::string line = std::to_string(tag) + " ";
    int prefix = static_cast<int>(line.size());
    line += text;
    // secretfrom counts from the start of text, but the sent line also has the tag in front: with
    // tag 12 the prefix "12 " moves it by 3.
    return sendcommand(line.c_str(), secretfrom < 0 ? -1 : secretfrom + prefix);
}

int imapsender::readreply()
{
    for (;;) {
        int n = awaitline(replybuffer, sizeof replybuffer);
        if (n <= 0)
            return -1;
        // A negative tag means that no greeting has been read yet. Setting it to 0 here makes just
        // one line count as the greeting; anything but OK or PREAUTH, such as BYE, fails.
        if (tag < 0) {
            tag = 0;
            return strncasecmp(replybuffer, "* OK", 4) == 0 || strncasecmp(replybuffer, "* PREAUTH", 9) == 0 ? 1 : -1;
        }
        // This 1 looks the same as a tagged OK, so a caller that needs the difference must look at
        // replybuffer[0], as append does.
        if (replybuffer[0] == '+')
            return 1;
        if (replybuffer[0] == '*') {
            char caps[256];
            if (std::sscanf(replybuffer, "* CAPABILITY %255[^\r\n]", caps) == 1) {
                starttlsoffered = std::strstr(caps, "STARTTLS") != nullptr;
                uidplusoffered = std::strstr(caps, "UIDPLUS") != nullptr;
            }
            continue;
        }
        unsigned long t = 0;
        char status[32] = "";
        // The number must be that of the latest command: with tag 7, "7 OK done" passes, while "6
        // OK done" and "7 NO" give -1.
        if (std::sscanf(replybuffer, "%lu %31s", &t, status) != 2 || static_cast<long>(t) != tag ||
            strcasecmp(status, "OK") != 0)
            return -1;
        unsigned long v = 0, u = 0;
        const char* code = stristr(replybuffer, "[APPENDUID ");
        // The offset 11 is the length of "[APPENDUID ", so "[APPENDUID 17 204]" gives validity 17
        // and uid 204. A reply without the code leaves the earlier values in place.
        if (code && std::sscanf(code + 11, "%lu %lu", &v, &u) == 2) {
            appendvalidity = static_cast<uint32_t>(v);
            appenduid = static_cast<uint32_t>(u);
        }
        return 1;
    }
}

int imapsender::open(const refstring& serverlist, const refstring& portname, const refstring& certfile, int verify)
{
    // This must come before the base's open, so that a readreply made during it takes the server's
    // first line as the greeting and not as a tagged answer.
    tag = -1;
    starttlsoffered = uidplusoffered = 0;
    int r = mailsender::open(serverlist, portname.isempty() ? refstring("143") : portname, certfile, verify);
    if (r <= 0)
        return r < 0 ? r : -1;
    tag = 0;
    if (tagged("CAPABILITY") < 0)
        return -1;
    r = readreply();
    if (r > 0 && starttlsflag && starttlsoffered && !tlsactive()) {
        if (tagged("STARTTLS") < 0 || readreply() <= 0)
            return -1;
        if (!starttls(certfile))
            return -1;
        // IMAP has a client discard what was announced before TLS began, so both flags are cleared
        // and filled again from a second CAPABILITY.
        starttlsoffered = uidplusoffered = 0;
        if (tagged("CAPABILITY") < 0)
            return -1;
        r = readreply();
    }
    return r;
}

int imapsender::login(const refstring& name, const refstring& pass)
{
    return loginonce(name, pass, 0);
}

int imapsender::loginonce(const refstring& name, const refstring& pass, int referrals)
{
    std::string text = "LOGIN ";
    if (!imapquote(text, name))
        return -1;
    // For the name bob, text is LOGIN "bob" with 11 characters; the blank takes index 11, so the
    // password's opening quote is at 12.
    int secret = static_cast<int>(text.size()) + 1;
    text += ' ';
    if (!imapquote(text, pass))
        return -1;
    if (tagged(text, secret) < 0)
        return -1;
    int r = readreply();
    std::string newuser, newhost, newport;
    // The reply is searched whether the login passed or failed, since a referral can come with
    // either. Counts 0 to 2 are followed; at 3 the server's own answer stands.
    if (referrals < imapclient::maxreferrals && parsereferral(replybuffer, newuser, newhost, newport)) {
        bool wastls = tlsactive();
        uint32_t savedstarttls = starttlsflag;
        // TLS that was reached without tlsnow has to be asked for again by starttlsflag. The
        // caller's setting is put back right after open, whatever its result.
        if (wastls && !tlsnow)
            starttlsflag = 1;
        close();
        r = open(refstring(newhost.c_str()), refstring(newport.c_str()), refstring(), 1);
        starttlsflag = savedstarttls;
        if (r <= 0)
            return -1;
        // open also succeeds when the new server offers no STARTTLS, so this check keeps a
        // password that was protected by TLS from going out in plain text.
        if (wastls && !tlsactive()) {
            close();
            return -1;
        }
        return loginonce(refstring(newuser.c_str()), pass, referrals + 1);
    }
    if (r > 0) {
        user = name;
        password = pass;
    }
    return r;
}

int imapsender::setfolder(const refstring& name)
{
    if (name.isempty())
        return 0;
    folder = name;
    return 1;
}

int imapsender::append(const std::function<int()>& compose)
{
    collected.clear();
    collecting = true;
    // The composer's result is kept until collecting is off again, so a failed composition can't
    // leave later emit calls writing to memory.
    int r = compose();
    collecting = false;
    if (r <= 0) {
        collected.clear();
        return -1;
    }
    std::string text = "APPEND ";
    if (!imapquote(text, folder)) {
        collected.clear();
        return -1;
    }
    // The size excludes the line end added below: 1200 collected bytes are announced as {1200} and
    // 1202 are sent, the last two ending the command line.
    text += " (\\Seen) {" + std::to_string(collected.size()) + "}";
    if (tagged(text) < 0) {
        collected.clear();
        return -1;
    }
    // The message goes only after "+": otherwise the server would read its
    // lines as commands.
    r = readreply();
    if (r <= 0 || replybuffer[0] != '+') {
        collected.clear();
        return -1;
    }
    collected += "\r\n";
    r = mailsender::emit(collected.data(), collected.size());
    collected.clear();
    collected.shrink_to_fit();
    if (r <= 0)
        return -1;
    // The tagged answer after the literal tells whether the message was stored, and may carry the
    // APPENDUID that readreply keeps.
    return readreply();
}

int imapsender::send(const refstring& from, const refstring& replyto, const refstring& to, const refstring& subject,
                     const char* body, size_t length, const refstring& organization, const refstring& cc,
                     const refstring& bcc, const refstring& envelopesender)
{
    // Capturing by reference works because append runs the composer before it returns, while the
    // arguments still exist.
    return append([&] {
        return mailsender::send(from, replyto, to, subject, body, length, organization, cc, bcc, envelopesender);
    });
}

int imapsender::sendlists(const refstring& from, const refstring& replyto, stringlist& tolist,
                          const refstring& subject, const char* body, size_t length, const refstring& organization,
                          stringlist& cclist, const refstring& bcc, const refstring& envelopesender)
{
    return append([&] {
        return mailsender::sendlists(from, replyto, tolist, subject, body, length, organization, cclist, bcc,
                                     envelopesender);
    });
}
