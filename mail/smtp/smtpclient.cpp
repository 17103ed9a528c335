/*
 * Speaks the client side of SMTP on a connection that may change to TLS. Commands go out through
 * sendcommand and are answered through readreply before the next one is sent, so replies stay
 * matched to commands. readline1 leaves each reply line in the shared reply buffer and notes the
 * announced keywords, which sendenvelope and etrn consult later. A result of -1 can mean a refusal
 * or a lost connection; reply[0] and connected tell the two apart.
 */
#include "mail/smtp/smtpclient.h"

#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>

#include "core/configbase.h"
#include "core/textcase.h"

namespace {

// A reply of more continuation lines than this is hostile, not talkative.
constexpr int maxreplylines = 1000;

} // namespace

smtpclient::smtpclient(configbase& configuration) : tlsclientconnection(0, '\n'), config(configuration)
{
    timeout = 300;
    reply[0] = 0;
}

smtpclient::~smtpclient() = default;

void tracelog(configbase& config, const char* text)
{
    std::string line(text);
    // CR LF becomes LF in the trace.
    std::string::size_type p;
    while ((p = line.find("\r\n")) != std::string::npos)
        line.erase(p, 1);
    if (line.empty() || line.back() != '\n')
        line += '\n';
    config.log(1) << line << std::flush;
}

// "a@x, b@y" gives two items and "a,,b" three, the middle one empty. A comma at the very end adds
// nothing, and an empty list gives no items.
std::vector<std::string> splitrecipients(const refstring& list)
{
    std::vector<std::string> out;
    const char* p = list.c_str();
    while (*p) {
        const char* comma = std::strchr(p, ',');
        out.emplace_back(comma ? std::string(p, static_cast<size_t>(comma - p)) : std::string(p));
        p = comma ? comma + 1 : p + std::strlen(p);
        while (*p == ' ')
            ++p;
    }
    return out;
}

void smtpclient::trace(const char* text)
{
    tracelog(config, text);
}

int smtpclient::sendcommand(const char* text, int traceabove)
{
    // With the default threshold of 1 a command is traced from verbose 2 on.
    if (verbose > traceabove)
        trace(text);
    int n = static_cast<int>(std::strlen(text));
    return write(text, n);
}

int smtpclient::readline1()
{
    reply[0] = 0;
    if (!connected)
        return -1;
    int waited = 0;
    // Waiting in short steps lets a dropped connection end the wait early. On either failure reply
    // stays empty, which callers take as no answer at all.
    while (waitinput(1, 0) <= 0) {
        if (!connected || ++waited >= 299)
            return -1;
    }
    if (!connected)
        return -1;
    // One byte of the buffer is held back for the terminating zero written at reply[n].
    int n = readline(reply, static_cast<int>(sizeof reply) - 1);
    if (n <= 0) {
        reply[0] = 0;
        return n;
    }
    reply[n] = 0;
    if (verbose > 1)
        trace(reply);
    // Both "250-SIZE 1000" and "250 SIZE 1000" have the keyword at offset 4; the length test keeps
    // the pointer inside the line just read.
    if (std::strncmp(reply, "250", 3) == 0 && n > 4) {
        const char* kw = reply + 4;
        if (startsnocase(kw, "ETRN"))
            haveetrn = 1;
        else if (startsnocase(kw, "DSN"))
            havedsn = 1;
        else if (startsnocase(kw, "SIZE"))
            havesize = 1;
        else if (startsnocase(kw, "8BITMIME"))
            have8bitmime = 1;
        else if (startsnocase(kw, "STARTTLS"))
            havestarttls = 1;
    }
    // The line stays in reply although the result is -1, so readreply can tell a refusal from
    // silence. A line that starts with a letter also compares above '4' and counts as refused.
    if (reply[0] > '4')
        return -1;
    return n;
}

int smtpclient::readreply()
{
    int result = -1;
    bool refused = false;
    for (int lines = 0; lines < maxreplylines; ++lines) {
        result = readline1();
        // A refusal is read to its last line too: what is left of a
        // multi-line 5xx reply would otherwise answer the next command.
        bool refusedline = result == -1 && reply[0] > '4';
        if (result <= 0 && !refusedline)
            return result;
        refused = refused || refusedline;
        // A '-' after the code announces another line, so "550-No such user" followed by "550 Bye"
        // is read as one reply with the result -1. A line too short to hold a separator ends the
        // reply.
        if (std::strlen(reply) < 4 || reply[3] != '-')
            return refused ? -1 : result;
    }
    // The line limit was reached without a last line; the rest of the reply is still unread.
    return -1;
}

int smtpclient::open(const refstring& hostname, const refstring& portname, const char* certfile)
{
    // A client opened again must not use keywords that an earlier server announced.
    ehlo = haveetrn = havedsn = have8bitmime = havesize = havestarttls = 0;
    int r = connect(hostname, portname);
    if (r < 0)
        return r;
    r = readreply();
    if (r <= 0)
        return r;
    // A greeting that is not 220 means the server does not want us.
    if (std::strncmp(reply, "220", 3) != 0)
        return -1;

    refstring name = localname();
    // A name without a dot is completed from LOCAL: "mx1" with LOCAL "example.org" greets as
    // "mx1.example.org".
    if (!std::strchr(name.c_str(), '.'))
        name = name + "." + config.setting(&configsettings::LOCAL);
    std::string ehlocmd = std::string("EHLO ") + name.c_str() + "\r\n";
    if (sendcommand(ehlocmd.c_str()) < 0)
        return -1;
    r = readreply();
    if (r > 0) {
        ehlo = 1;
    } else {
        ehlo = 0;
        // HELO is tried only while the connection stands. Its reply becomes the result, and with
        // ehlo at 0 no ESMTP step follows.
        if (!connected)
            return -1;
        std::string helo = std::string("HELO ") + name.c_str() + "\r\n";
        if (sendcommand(helo.c_str()) < 0)
            return -1;
        return readreply();
    }

    if (tlsrequired && havestarttls && config.STARTTLS && !hostname.equals("localhost") && !hostname.equals("127.0.0.1")) {
        // Threshold 0 makes this command show in the trace from verbose 1 on, earlier than the
        // others.
        if (sendcommand("STARTTLS\r\n", 0) < 0)
            return -1;
        r = readreply();
        if (r <= 0 || reply[0] != '2') {
            close();
            return -1;
        }
        // Bytes already waiting before the handshake were sent in the clear
        // after the 220 by someone in the middle: never read them as replies.
        if (pendingcount() > 0) {
            close();
            return -1;
        }
        // A message that demands TLS also demands the right peer.
        if (!tlsconnect(certfile, 1, 1)) {
            close();
            return -1;
        }
        // What the server announced before the handshake was not protected, so it is forgotten and
        // EHLO is sent again. The flags then describe the encrypted session only.
        havestarttls = havesize = haveetrn = havedsn = have8bitmime = 0;
        if (sendcommand(ehlocmd.c_str()) < 0)
            return -1;
        r = readreply();
        ehlo = r > 0 ? 1 : 0;
        return r;
    }
    return r;
}

refstring smtpclient::addressof(const refstring& value)
{
    const char* v = value.c_str();
    std::string out;
    if (const char* lt = std::strchr(v, '<')) {
        const char* gt = std::strchr(lt + 1, '>');
        out.assign(lt + 1, gt ? static_cast<size_t>(gt - lt - 1) : std::strlen(lt + 1));
    } else if (const char* paren = std::strchr(v, '(')) {
        out.assign(v, static_cast<size_t>(paren - v));
        while (!out.empty() && (out.back() == ' ' || out.back() == '\t'))
            out.pop_back();
    } else {
        out = v;
    }
    if (out.size() > 255)
        out.resize(255);
    // An address never carries a line end into a command.
    for (char& c : out)
        if (c == '\r' || c == '\n')
            c = ' ';
    return refstring(out.c_str());
}

int smtpclient::sendenvelope(const refstring& sender, const refstring& recipients, long size)
{
    // Cleared before the first return, so the lists never show recipients of an earlier envelope.
    rejectedlist = "";
    deferredlist = "";
    if (recipients.isempty())
        return -1;

    std::string params;
    if (ehlo && have8bitmime && body8bit)
        params += " BODY=8BITMIME";
    // An empty sender has nobody to notify, so RET is left out here and NOTIFY below.
    if (ehlo && havedsn && dsn && !sender.isempty())
        params += retfull ? " RET=FULL" : " RET=HDRS";
    if (ehlo && havedsn && dsn && !envid.isempty()) {
        std::string e = envid.c_str();
        if (e.size() > 255)
            e.resize(255);
        // It came from a parameter value: it holds no blank or line end.
        e.resize(e.find_first_of(" \r\n") == std::string::npos ? e.size() : e.find_first_of(" \r\n"));
        params += " ENVID=" + e;
    }
    if (havesize && size > 0)
        params += " SIZE=" + std::to_string(size);

    // An empty sender becomes "MAIL FROM:<>", the null reverse path of SMTP.
    std::string mail = std::string("MAIL FROM:<") + addressof(sender).c_str() + ">" + params + "\r\n";
    if (sendcommand(mail.c_str()) < 0)
        return 0;
    int r = readreply();
    // A temporary refusal of MAIL is no acceptance: the caller tries again later.
    if (r <= 0 || reply[0] != '2')
        return 0;

    bool withnotify = ehlo && havedsn && dsn && !sender.isempty();
    int accepted = 0;
    // Each RCPT is answered before the next is sent, so a reply belongs to the address at hand.
    // With three recipients answered 250, 550 and 451, accepted is 1 and each of the other two is
    // in its own list.
    for (const std::string& one : splitrecipients(recipients)) {
        refstring address = addressof(refstring(one.c_str()));
        std::string rcpt = std::string("RCPT TO:<") + address.c_str() + ">";
        if (withnotify)
            rcpt += std::string(" NOTIFY=DELAY,FAILURE,SUCCESS ORCPT=rfc822;") + address.c_str();
        rcpt += "\r\n";
        if (sendcommand(rcpt.c_str()) < 0)
            return 0;
        r = readreply();
        if (r <= 0) {
            // No reply line at all: the connection is gone or silent.
            if (reply[0] < '5')
                return 0;
            if (!rejectedlist.isempty())
                rejectedlist += ',';
            // The bare address is listed, not the text the caller passed, so a caller that matches
            // entries must compare addresses.
            rejectedlist += address;
        } else if (reply[0] == '4') {
            if (!deferredlist.isempty())
                deferredlist += ',';
            deferredlist += address;
        } else {
            ++accepted;
        }
    }
    // DATA without an accepted recipient would be pointless. The caller learns from the two lists
    // whether the refusals were permanent or temporary.
    if (!accepted)
        return 0;
    if (sendcommand("DATA\r\n") < 0)
        return -1;
    r = readreply();
    // Only 354 invites the text; anything else sent now would be read as commands.
    if (r <= 0 || reply[0] != '3')
        return -1;
    // Text counts as being at a line start until something is written, so an empty message ends
    // with ".\r\n" alone.
    textatlinestart = true;
    lasttextbyte = 0;
    return r;
}

int smtpclient::writetext(const char* text, int count)
{
    if (count <= 0)
        return 0;
    // CR and LF may arrive in separate pieces. After "abc\r" the piece "\n" has a count of 1, so
    // the CR is found in lasttextbyte and the line end is still recognised.
    char before = count >= 2 ? text[count - 2] : lasttextbyte;
    textatlinestart = before == '\r' && text[count - 1] == '\n';
    lasttextbyte = text[count - 1];
    return write(text, count);
}

// Sends the end mark only; the server's verdict on the message is still to be read with readreply.
bool smtpclient::enddata()
{
    // A file that ends with its line end gets no empty last line.
    if (textatlinestart)
        return write(".\r\n", 3) == 3;
    return write("\r\n.\r\n", 5) == 5;
}

int smtpclient::etrn(const refstring& node)
{
    if (!ehlo || !haveetrn)
        return -1;
    std::string cmd = std::string("ETRN ") + node.c_str() + "\r\n";
    if (sendcommand(cmd.c_str()) < 0)
        return -1;
    return readreply();
}

int smtpclient::quit()
{
    // The answer to QUIT is read but ignored, since the connection is closed in every case. A
    // failed send skips the wait for it.
    if (connected) {
        if (sendcommand("QUIT\r\n") >= 0)
            readreply();
    }
    close();
    return 1;
}
