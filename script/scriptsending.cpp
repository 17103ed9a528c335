// Sending actions: forward( and post( to mail, news, list and file targets,
// post( through a named server, reply(, the send( forms, attach(, and the
// list file edits addto( and delfrom(. Mail goes to this program's own SMTP
// listener and news to its NNTP listener on 127.0.0.1.
//
// No value a script expands may add a header line or a protocol command:
// addresses, subjects and header values reach the composer with CR and LF
// made blanks, and so do values expanded into the header text of send(.
#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

#include "core/ownlisteners.h"
#include "platform/durablefile.h"
#include "platform/nativepath.h"
#include "script/argpattern.h"
#include "script/mailsender.h"
#include "script/nntpsender.h"
#include "script/scriptactions.h"
#include "script/scriptengine.h"
#include "script/smtpsender.h"

namespace {

enum targetkind { toldap, tomailto, tonews, tolistfile, tocclist, tobcclist };

const char* const loopback = "127.0.0.1";

std::string blanklines(const char* data, size_t length)
{
    std::string out(data, length);
    for (char& c : out)
        if (c == '\r' || c == '\n')
            c = ' ';
    return out;
}

refstring oneline(const refstring& value)
{
    std::string s = blanklines(value.c_str(), value.length());
    return refstring(s.data(), (unsigned)s.size());
}

std::vector<refstring> fields(const char* text, const char* pattern)
{
    std::vector<refstring> f;
    argpattern(text, pattern, f);
    return f;
}

// The path of a list or target file; "" (logged) when the name is refused.
refstring targetpath(scriptengine& e, const char* action, const refstring& name)
{
    refstring path = e.scriptpath(e.rootdir, name);
    if (path.isempty())
        e.debuglog("Script '" + e.runningscript + "': " + action + " refused the file name '" + name + "'");
    return path;
}

// Opens the sender to this program's own listener: false (exitstatus 1) when it does not answer.
bool openown(scriptengine& e, mailsender& s, bool news)
{
    if (s.open(loopback, news ? ownnntpport() : ownsmtpport(), "", 0) >= 1)
        return true;
    e.exitstatus = 1;
    e.debuglog(refstring("Script '") + e.runningscript + "': the " + (news ? "NNTP" : "SMTP") +
               " listener on " + loopback + " did not answer");
    s.disconnect();
    return false;
}

// html when the message's type is HTML or alternative parts.
void htmlflag(scriptengine& e, mailsender& s)
{
    refstring type = e.getvar("y");
    s.html = strncasecmp(type.c_str(), "text/html", 9) == 0 || strncasecmp(type.c_str(), "multipart/alternative", 21) == 0
                 ? 1
                 : 0;
}

bool startsnocase(const std::string& text, const char* prefix)
{
    return strncasecmp(text.c_str(), prefix, strlen(prefix)) == 0;
}

// A reloaded message posted as it is still needs the groups it goes to.
std::string withnewsgroups(const refstring& message, const refstring& groups)
{
    std::string text(message.c_str(), message.length());
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (line.empty() || line == "\r")
            break;
        if (startsnocase(line, "Newsgroups:"))
            return text;
        if (end == std::string::npos)
            break;
        at = end + 1;
    }
    return "Newsgroups: " + blanklines(groups.c_str(), groups.length()) + "\r\n" + text;
}

// The text of a stored message as it was written: the store keeps the
// wire form, where a line starting with '.' has a second one in front.
refstring unstuffed(const refstring& text)
{
    std::string out;
    out.reserve(text.length());
    const char* p = text.c_str();
    const char* end = p + text.length();
    bool linestart = true;
    for (; p < end; p++) {
        if (!(linestart && *p == '.'))
            out += *p;
        linestart = *p == '\n';
    }
    return refstring(out.data(), (unsigned)out.size());
}

// Variable b, the message's body read first when only its header was
// loaded; text that came from the stored message loses its dot-stuffing
// (the sender adds it again on the wire).
refstring messagebody(scriptengine& e)
{
    refstring b = e.expandvars("$b");
    bool stored = b.length() == e.messagetext.length() && memcmp(b.c_str(), e.messagetext.c_str(), b.length()) == 0;
    return stored ? unstuffed(b) : b;
}

// forward( and post( with a mail, news or list target.
int forwardorpost(scriptengine& e, const char* text, bool forward, targetkind kind, const char* pattern)
{
    auto f = fields(text, pattern);
    refstring value = kind == toldap ? e.expandfilter(unquote(f[0], '"', 1)) : e.prepared(f[0]);
    refstring list;
    if (kind == tolistfile || kind == tocclist || kind == tobcclist) {
        refstring path = targetpath(e, forward ? "forward(" : "post(", value);
        if (path.isempty())
            return 0;
        readlist(list, path);
    } else if (kind == toldap) {
        list = e.ldapaddresses(value);
    }
    bool news = kind == tonews;
    mailsender& s = news ? static_cast<mailsender&>(*e.newssender) : *e.sender;
    if (!openown(e, s, news))
        return 0;
    htmlflag(e, s);
    s.alternative = 1;
    s.alternativetext = "";
    int raw = 0;
    if (forward) {
        raw = s.attachmentcount() == 0 ? 1 : 0;
        e.loadmessage(e.messagepath, e.user, e.domain, raw ? 2 : 1, 1);
    }
    // A filter that has read only the header loads the body now, before t
    // and c are set: loading sets them from the message.
    refstring body = messagebody(e);
    // After the reload too, which sets t and c from the message itself: else
    // the copy would go back to the message's own recipients.
    refstring bcc;
    if (kind == tomailto) {
        e.setvar("t", e.prepared(f[0]));
        e.setvar("c", e.prepared(f[1]));
        bcc = e.prepared(f[2]);
    }
    refstring to, cc;
    switch (kind) {
    case toldap: to = list; break;
    case tomailto: to = e.getvar("t"), cc = e.getvar("c"); break;
    case tonews: to = value; break;
    case tolistfile: to = list; break;
    case tocclist: to = e.getvar("t"), cc = list; break;
    case tobcclist: to = e.getvar("t"), bcc = list; break;
    }
    if (news && raw) {
        std::string article = withnewsgroups(body, to);
        body = refstring(article.data(), (unsigned)article.size());
    }
    sendgenerated(s, e.getvar("f"), e.getvar("r"), to, cc, bcc, e.getvar("s"), body, raw, e.recipient);
    s.disconnect();
    return 0;
}

// forward(file: and post(file:: b into a file, replacing it.
int tofile(scriptengine& e, const char* text, bool forward)
{
    auto f = fields(text, "%*[^(](file:%255[^)])");
    refstring path = targetpath(e, forward ? "forward(" : "post(", e.prepared(f[0]));
    if (path.isempty())
        return 0;
    if (forward)
        e.loadmessage(e.messagepath, e.user, e.domain, 2, 0);
    refstring b = messagebody(e);
    if (!writefiledurably(nativepath(path.c_str()), std::string(b.c_str(), b.length()), 0644))
        e.debuglog("Script '" + e.runningscript + "': could not write '" + path + "'");
    return 0;
}

// send( forms: a message made of the script's header text and body.
int sendform(scriptengine& e, const char* text, targetkind kind, const char* pattern)
{
    auto f = fields(text, pattern);
    refstring recipients;
    if (kind == toldap) {
        recipients = e.ldapaddresses(e.expandfilter(unquote(f[0], '"', 1)));
    } else if (kind == tomailto || kind == tonews) {
        recipients = e.prepared(f[0]);
    } else {
        refstring path = targetpath(e, "send(", e.prepared(f[0]));
        if (path.isempty())
            return 0;
        readlist(recipients, path);
    }
    bool news = kind == tonews;
    mailsender& s = news ? static_cast<mailsender&>(*e.newssender) : *e.sender;
    if (!openown(e, s, news))
        return 0;
    // The script's own "\r\n" make its header lines; expanded values add none.
    refstring header = e.expandwith(unquote(f[1], '"', 1), [](std::string& out, const refstring& value) {
        out += blanklines(value.c_str(), value.length());
    });
    refstring message = header + "\r\n" + e.prepared(f[2]);
    e.setsendervars(header);
    refstring to = recipients, cc, bcc;
    if (kind == tocclist)
        to = e.getvar("r"), cc = recipients;
    else if (kind == tobcclist)
        to = e.getvar("r"), bcc = recipients;
    sendgenerated(s, e.getvar("f"), e.getvar("r"), to, cc, bcc, "", message, 1, "");
    s.disconnect();
    return 0;
}

} // namespace

int sendgenerated(mailsender& s, const refstring& from, const refstring& replyto, const refstring& to,
                  const refstring& cc, const refstring& bcc, const refstring& subject, const refstring& body, int raw,
                  const refstring& envelopesender)
{
    s.rawmessage = raw ? 1 : 0;
    // The composer writes the Auto-Submitted suffix as a header line of its own.
    refstring generatedsubject = oneline(subject) + mailsender::autosubmitted;
    int r = s.send(oneline(from), oneline(replyto), oneline(to), generatedsubject, body.c_str(), body.length(), "",
                   oneline(cc), oneline(bcc), oneline(envelopesender));
    return r >= 0 ? 1 : 0;
}

int forwardldapaction(scriptengine& e, const char* t) { return forwardorpost(e, t, true, toldap, "%*[^(](ldap:%255[^)])"); }
int postldapaction(scriptengine& e, const char* t) { return forwardorpost(e, t, false, toldap, "%*[^(](ldap:%255[^)])"); }
int forwardmailtoaction(scriptengine& e, const char* t)
{
    return forwardorpost(e, t, true, tomailto, "%*[^(](mailto:%255[^,)], %256[^,)], %256[^)]");
}
int postmailtoaction(scriptengine& e, const char* t)
{
    return forwardorpost(e, t, false, tomailto, "%*[^(](mailto:%255[^,)], %256[^,)], %256[^)]");
}
int forwardnewsaction(scriptengine& e, const char* t) { return forwardorpost(e, t, true, tonews, "%*[^(](news:%255[^)])"); }
int postnewsaction(scriptengine& e, const char* t) { return forwardorpost(e, t, false, tonews, "%*[^(](news:%255[^)])"); }
int forwardtolistaction(scriptengine& e, const char* t)
{
    return forwardorpost(e, t, true, tolistfile, "%*[^(](tolist:%255[^)])");
}
int posttolistaction(scriptengine& e, const char* t)
{
    return forwardorpost(e, t, false, tolistfile, "%*[^(](tolist:%255[^)])");
}
int forwardcclistaction(scriptengine& e, const char* t)
{
    return forwardorpost(e, t, true, tocclist, "%*[^(](cclist:%255[^)])");
}
int postcclistaction(scriptengine& e, const char* t)
{
    return forwardorpost(e, t, false, tocclist, "%*[^(](cclist:%255[^)])");
}
int forwardbcclistaction(scriptengine& e, const char* t)
{
    return forwardorpost(e, t, true, tobcclist, "%*[^(](bcclist:%255[^)])");
}
int postbcclistaction(scriptengine& e, const char* t)
{
    return forwardorpost(e, t, false, tobcclist, "%*[^(](bcclist:%255[^)])");
}
int forwardfileaction(scriptengine& e, const char* t) { return tofile(e, t, true); }
int postfileaction(scriptengine& e, const char* t) { return tofile(e, t, false); }

// post( through a named server (taken as written) on port 25.
int postserveraction(scriptengine& e, const char* text)
{
    auto f = fields(text, "%*[^(](%255[^,],%255[^,)], %256[^,)], %256[^)]");
    smtpsender& s = *e.sender;
    if (f[0].isempty() || s.open(f[0], "25", "", 0) < 1) {
        e.exitstatus = 1;
        s.disconnect();
        return 0;
    }
    htmlflag(e, s);
    s.alternative = 1;
    s.alternativetext = "";
    refstring body = messagebody(e);
    sendgenerated(s, e.getvar("f"), e.getvar("r"), e.prepared(f[1]), e.prepared(f[2]), e.prepared(f[3]),
                  e.getvar("s"), body, 0, e.recipient);
    s.disconnect();
    return 0;
}

// reply(: from the address the message was sent to, back to its sender.
int replyaction(scriptengine& e, const char* text)
{
    auto f = fields(text, "reply(%1023[^)])");
    smtpsender& s = *e.sender;
    if (!openown(e, s, false))
        return 0;
    htmlflag(e, s);
    s.alternative = 0;
    s.alternativetext = "";
    refstring to = e.getheader("to");
    sendgenerated(s, to, to, e.getheader("from"), "", "", "RE: " + e.getvar("s"), e.prepared(f[0]), 0, "");
    s.disconnect();
    return 0;
}

int sendldapaction(scriptengine& e, const char* t) { return sendform(e, t, toldap, "send(ldap:%255[^,], %255[^,], %255[^)])"); }
int sendmailtoaction(scriptengine& e, const char* t)
{
    return sendform(e, t, tomailto, "send(mailto:%255[^,], %255[^,], %255[^)])");
}
int sendnewsaction(scriptengine& e, const char* t) { return sendform(e, t, tonews, "send(news:%255[^,], %255[^,], %255[^)])"); }
int sendtolistaction(scriptengine& e, const char* t)
{
    return sendform(e, t, tolistfile, "send(tolist:%255[^,], %255[^,], %255[^)])");
}
int sendcclistaction(scriptengine& e, const char* t)
{
    return sendform(e, t, tocclist, "send(cclist:%255[^,], %255[^,], %255[^)])");
}
int sendbcclistaction(scriptengine& e, const char* t)
{
    return sendform(e, t, tobcclist, "send(bcclist:%255[^,], %255[^,], %255[^)])");
}

// attach(: the file waits in both senders for the next message.
int attachaction(scriptengine& e, const char* text)
{
    auto f = fields(text, "attach(%255[^)])");
    refstring name = e.prepared(f[0]);
    if (name.isempty())
        return 0;
    refstring path = targetpath(e, "attach(", name);
    if (path.isempty())
        return 0;
    e.sender->attachfile(path);
    e.newssender->attachfile(path);
    return 0;
}

// addto(: the sender's address at the end of a list file (again when present).
int addtoaction(scriptengine& e, const char* text)
{
    auto f = fields(text, "addto(%255[^)])");
    refstring path = targetpath(e, "addto(", e.prepared(f[0]));
    if (path.isempty())
        return 0;
    refstring list;
    readlist(list, path);
    writelist(list + "," + oneline(extractaddress(e.getvar("f"))), path);
    return 0;
}

// delfrom(: every occurrence of the sender's address cut from the joined list.
int delfromaction(scriptengine& e, const char* text)
{
    auto f = fields(text, "delfrom(%255[^)])");
    refstring path = targetpath(e, "delfrom(", e.prepared(f[0]));
    if (path.isempty())
        return 0;
    refstring list;
    readlist(list, path);
    refstring address = extractaddress(e.getvar("f"));
    if (!address.isempty())
        list = list.replace(address.c_str(), "");
    writelist(list, path);
    return 0;
}
