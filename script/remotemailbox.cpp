/*
 * Gives the mailbox clients their shared state and default answers, and turns an incoming message
 * into the parsed form that the accessors read. A derived fetch sends its command and calls
 * parsemessage, which pulls pieces through getline and feeds them to message. Nextattachment then
 * walks the attachments and sets the current name, type and charset, which take precedence over
 * the message's own in contenttype and charset. Each new parse resets that position, and a message
 * that comes incomplete costs the connection.
 */
#include "script/remotemailbox.h"

#include <cstring>
#include <string>

#include "script/scriptengine.h"

remotemailbox::remotemailbox()
{
    // Both buffers start as empty strings, so lastreply is valid before the first command.
    command[0] = 0;
    replybuffer[0] = 0;
}

remotemailbox::~remotemailbox() = default;

int remotemailbox::disconnect()
{
    message.clear();
    cursor = 0;
    cursize = 0;
    // A type or charset left over from an attachment would otherwise hide that of the next
    // message. This happens even when keepconnection leaves the socket open.
    currentname = currentcontentid = currenttype = currentcharset = refstring();
    if (keepconnection)
        return 1;
    return clientsocket::disconnect();
}

int remotemailbox::open(const refstring& hostname, const refstring& portname, const refstring& certfile, int)
{
    certificate = certfile;
    int r = connect(hostname.c_str(), portname.c_str());
    if (r < 0)
        return r;
    // With tlsnow the handshake comes before any protocol line, so the caller reads the greeting
    // over TLS. The unnamed verify argument has no effect here, because starttls always verifies.
    if (tlsnow && !starttls(certfile))
        return 0;
    return 1;
}

int remotemailbox::login(const refstring&, const refstring&) { return 0; }
int remotemailbox::count() { return messagecount; }
int remotemailbox::deletemessage(int) { return 0; }
int remotemailbox::undelete(int) { return 0; }
int remotemailbox::expunge() { return 1; }

int remotemailbox::fetchheaders(int number)
{
    uint32_t saved = headersonly;
    headersonly = 1;
    // The call is virtual, so the derived client's fetch sees the flag; the old value returns
    // whatever the result.
    int r = fetch(number);
    headersonly = saved;
    return r;
}

int remotemailbox::fetch(int) { return 0; }
int remotemailbox::sort(const refstring&, const refstring&) { return 0; }
uint32_t remotemailbox::messagesize(int) { return 0; }
int remotemailbox::unseen() { return 0; }
int remotemailbox::recent() { return 0; }
uint32_t remotemailbox::uidvalidity() { return 0; }
uint32_t remotemailbox::uidnext() { return 0; }
uint32_t remotemailbox::uid(int) { return 0; }
uint32_t remotemailbox::sorteduid(int) { return 0; }
uint32_t remotemailbox::currentid() { return static_cast<uint32_t>(currentnumber); }

int remotemailbox::flags(refstring& out)
{
    out = "\\Seen";
    return 1;
}

int remotemailbox::listfolders(const refstring&) { return 0; }
int remotemailbox::createfolder(const refstring&) { return 0; }
int remotemailbox::selectfolder(const refstring&) { return 0; }
int remotemailbox::renamefolder(const refstring&, const refstring&) { return 0; }
int remotemailbox::copymessage(int, const refstring&, int) { return 0; }
int remotemailbox::movemessage(int, const refstring&) { return 0; }
int remotemailbox::deletefolder(const refstring&) { return 0; }
int remotemailbox::nextfolder(refstring&) { return 0; }
int remotemailbox::readreply() { return 0; }

refstring remotemailbox::subject() const
{
    return message.subject.isempty() ? refstring("[no subject]") : message.subject;
}

refstring remotemailbox::to() const
{
    return message.to.isempty() ? refstring("[unknown]") : message.to;
}

refstring remotemailbox::cc() const
{
    return message.cc;
}

refstring remotemailbox::from() const
{
    if (!message.from.isempty())
        return message.from;
    return message.replyto.isempty() ? refstring("[unknown]") : message.replyto;
}

refstring remotemailbox::replyto() const
{
    if (!message.replyto.isempty())
        return message.replyto;
    return message.from.isempty() ? refstring("[unknown]") : message.from;
}

refstring remotemailbox::date() const
{
    return message.date.isempty() ? refstring("[unknown]") : message.date;
}

refstring remotemailbox::header(const refstring& name) const
{
    refstring key = name;
    // Headers are looked up by lower-case name, so "Subject" and "SUBJECT" find the same entry.
    key.lower();
    auto it = message.headers.find(key.c_str());
    return it == message.headers.end() ? refstring("") : it->second;
}

refstring remotemailbox::contenttype() const
{
    const refstring& t = currenttype.isempty() ? message.contenttype : currenttype;
    std::string m;
    // Parameters are cut off: "text/html ; charset=utf-8" gives "text/html " here, and the loop
    // below removes the space.
    for (const char* p = t.c_str(); *p && *p != ';' && *p != '\r' && *p != '\n' && m.size() < 255; p++)
        m += *p;
    while (!m.empty() && m.back() == ' ')
        m.pop_back();
    return m.empty() ? refstring("text/plain") : refstring(m.c_str());
}

refstring remotemailbox::charset() const
{
    // An attachment that names no charset takes the message's one.
    const refstring& c = currentcharset.isempty() ? message.charset : currentcharset;
    return c.isempty() ? refstring("us-ascii") : c;
}

const char* remotemailbox::nextattachment()
{
    if (cursor >= message.attachments.size())
        return nullptr;
    // The cursor moves on with each call, and the pointer returned belongs to the stored
    // attachment, so it must not be used after the message is cleared or parsed anew. Its length
    // is in cursize, since the data may hold zero bytes.
    const attachmentrecord& r = message.attachments[cursor++];
    cursize = r.data.size();
    currentname = r.name;
    currentcontentid = r.contentid;
    currenttype = r.type;
    const char* cs = stristr(r.type.c_str(), "charset=");
    currentcharset = refstring();
    if (cs) {
        std::string v;
        // The 8 skips "charset=". Quotes are dropped and the value ends at a semicolon or space,
        // so charset="utf-8"; gives utf-8.
        for (cs += 8; *cs && *cs != ';' && *cs != ' ' && v.size() < 255; cs++)
            if (*cs != '"')
                v += *cs;
        currentcharset = v.c_str();
    }
    return r.data.c_str();
}

refstring remotemailbox::decodewords(const refstring& text)
{
    if (!decodewordsflag)
        return text;
    return decodeheaderwords(text, message.wordcharset);
}

refstring remotemailbox::safefilename(const refstring& name)
{
    std::string s(name.c_str(), name.length());
    for (char& c : s)
        if (c == '\\' || c == ':' || c == '/')
            c = '_';
    // Only the first character is tested for a dot: "../a:b" becomes ".._a_b" and then "_._a_b".
    if (!s.empty() && s[0] == '.')
        s[0] = '_';
    return refstring(s.data(), static_cast<unsigned>(s.size()));
}

int remotemailbox::parsemessage(uint64_t size, int inbody)
{
    // The parser works from its own copies of the flags, so a flag changed later takes effect with
    // the next message.
    message.raw = raw;
    message.extract = extract;
    message.preferhtml = preferhtml;
    message.decodewords = decodewordsflag;
    message.keepcr = keepcr;
    message.begin(inbody);
    cursor = 0;
    currentname = currentcontentid = currenttype = currentcharset = refstring();
    bool whole = false;
    bool fits = true;
    std::string line;
    if (sizeknown) {
        // An oversized message is given up before a byte of it is read, and the close below
        // discards it.
        if (size > messageparser::maxmessage) {
            fits = false;
        } else {
            uint64_t left = size;
            // A message of size 0 is complete without any read.
            whole = left == 0;
            while (left > 0) {
                // Never asking for more than is left keeps the reply behind the message in the
                // buffer and the subtraction from going below zero. For a 10000-byte line the
                // requests are 8192 and then 1808 bytes.
                int r = getline(line, static_cast<size_t>(std::min<uint64_t>(left, 8192)));
                if (r <= 0)
                    break;
                left -= line.size();
                if (!message.feedline(line.data(), line.size())) {
                    fits = false;
                    break;
                }
                whole = left == 0;
            }
        }
    } else {
        // Dots have a meaning only at the start of a line. A line over 8192 bytes arrives in
        // pieces, and a dot that opens a later piece is content.
        bool linestart = true;
        for (;;) {
            int r = getline(line, 8192);
            if (r <= 0)
                break;
            const char* p = line.data();
            size_t n = line.size();
            if (linestart && p[0] == '.') {
                if (n == 1 || (n == 2 && p[1] == '\n') || (n == 3 && p[1] == '\r' && p[2] == '\n')) {
                    whole = true;
                    break;
                }
                // Dot-stuffing (RFC 1939): the first dot goes.
                p++;
                n--;
            }
            // A result of 2 means the line was cut, so the next piece continues it.
            linestart = r == 1;
            if (!message.feedline(p, n)) {
                fits = false;
                break;
            }
        }
    }
    // The parser is finished after a broken message too, before its byte count and unterminated
    // mark are read.
    message.finish();
    cursize = message.received;
    if (message.unterminated && trace >= 3) {
        static const char note[] = "QUIRLO error: Unterminated multipart MIME attachment detected. Data is incomplete.";
        // The terminating zero is left out of the length, and the empty direction gives the note
        // no "C: " or "S: " prefix.
        traceline("", note, sizeof note - 1);
    }
    if (!whole || !fits) {
        // The rest of the message may still be on the way: the connection
        // is out of step and goes.
        close();
        return -1;
    }
    return 1;
}
