/*
 * Turns message lines into header fields, body text and decoded attachment records. begin resets
 * the state, feedline takes each line or piece of a line, and finish flushes what is still held
 * back. Header lines pass through headerinput, which unfolds them, to headerline and keepfield;
 * endheader then decides whether a part, a multipart or an enclosed message follows. Body text
 * gathers in parttext until a boundary or finish makes closepart decode it. The stack of open
 * multiparts, the current part and a few flags carry the state between calls.
 */
#include "script/messageparser.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <strings.h>

#include "core/base64.h"

namespace {

// A character that is no hex digit counts as 0, so callers that care must test with isxdigit
// first, as decodeheaderwords does.
int hexvalue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return 0;
}

std::string lowered(std::string s)
{
    for (char& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

bool startsnocase(const std::string& s, const char* prefix)
{
    size_t n = std::strlen(prefix);
    return s.size() >= n && strncasecmp(s.data(), prefix, n) == 0;
}

// The value of a parameter ("boundary=", "charset=", "name=") of a header
// value, quoted or not, at most `max` characters; "" when absent.
std::string parameter(const std::string& value, const char* name, size_t max = 255)
{
    std::string key = std::string(name) + "=";
    const char* at = nullptr;
    const char* text = value.c_str();
    // The name must start a word: "filename=" is not "name=".
    for (const char* p = strcasestr(text, key.c_str()); p; p = strcasestr(p + 1, key.c_str())) {
        if (p == text || !(std::isalnum(static_cast<unsigned char>(p[-1])) || p[-1] == '-' || p[-1] == '*')) {
            at = p + key.size();
            break;
        }
    }
    if (!at)
        return "";
    std::string out;
    if (*at == '"') {
        // A missing closing quote takes the rest of the value, up to max characters.
        for (at++; *at && *at != '"' && out.size() < max; at++)
            out += *at;
    } else {
        for (; *at && *at != ';' && !std::isspace(static_cast<unsigned char>(*at)) && out.size() < max; at++)
            out += *at;
    }
    return out;
}

// The media type of a Content-Type value, lower-cased, up to ';' or a blank.
std::string mediatype(const std::string& value)
{
    std::string t;
    for (char c : value) {
        if (c == ';' || std::isspace(static_cast<unsigned char>(c)) || t.size() >= 255)
            break;
        t += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return t;
}

std::string base64decoded(const std::string& text)
{
    std::ostringstream out;
    base64decoder d(out);
    d.decode(text.data(), static_cast<unsigned>(text.size()));
    d.finish();
    return out.str();
}

std::string trimmed(const std::string& s)
{
    size_t b = 0, e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b])))
        b++;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1])))
        e--;
    return s.substr(b, e - b);
}

// "begin", a blank, an octal mode and a blank at the start of a line.
bool isbeginline(const char* p, size_t n)
{
    // 8 is the shortest possible match: "begin ", one digit and a blank. "begin 644 a" matches;
    // "begin at noon" does not, because no octal digit follows.
    if (n < 8 || std::strncmp(p, "begin ", 6) != 0)
        return false;
    size_t i = 6;
    while (i < n && p[i] >= '0' && p[i] <= '7')
        i++;
    return i > 6 && i < n && p[i] == ' ';
}

} // namespace

// Decodes in place, which works because out never runs ahead of in. Traced: "a=3Db=" followed by a
// line end and "c" becomes "a=bc". The result is the new length; the caller has to cut the buffer
// to it.
size_t qpdecode(char* buffer, size_t length)
{
    size_t in = 0, out = 0;
    while (in < length) {
        char c = buffer[in];
        if (c != '=') {
            buffer[out++] = c;
            in++;
            continue;
        }
        // A soft line break: only the line end goes with the '='.
        if (in + 1 < length && buffer[in + 1] == '\n') {
            in += 2;
            continue;
        }
        if (in + 2 < length && buffer[in + 1] == '\r' && buffer[in + 2] == '\n') {
            in += 3;
            continue;
        }
        if (in + 1 >= length) {
            in++;
            continue;
        }
        int value;
        // Only one digit before the end or before the next '=': it is used alone, and that '=' is
        // left to start its own escape.
        if (in + 2 >= length || buffer[in + 2] == '=') {
            value = hexvalue(buffer[in + 1]);
            in += 2;
        } else {
            value = hexvalue(buffer[in + 1]) * 16 + hexvalue(buffer[in + 2]);
            in += 3;
        }
        // An escape that yields 0 writes nothing, so decoding adds no zero bytes to the text.
        if (value != 0)
            buffer[out++] = static_cast<char>(value);
    }
    if (out < length)
        buffer[out] = 0;
    return out;
}

// Only the encoding is undone: the bytes stay in the character set of the word, and charset
// returns that of the last word decoded. It is left alone when there is none. Text between the
// words is copied as it stands.
refstring decodeheaderwords(const refstring& text, refstring& charset)
{
    const char* s = text.c_str();
    size_t n = text.length();
    std::string out;
    size_t i = 0;
    while (i < n) {
        const char* open = std::strstr(s + i, "=?");
        if (!open) {
            out.append(s + i, n - i);
            break;
        }
        size_t start = static_cast<size_t>(open - s);
        out.append(s + i, start - i);
        // =?charset?X?data?=
        const char* q1 = std::strchr(open + 2, '?');
        const char* q2 = q1 ? std::strchr(q1 + 1, '?') : nullptr;
        // The search starts behind q2, because data such as "=41" would otherwise form a false
        // "?=" with the '?' before it.
        const char* close = q2 ? std::strstr(q2 + 1, "?=") : nullptr;
        // Not a complete word with a one-letter encoding: the "=?" is kept as text and the scan
        // goes on right behind it, so a proper word later in the value is still found.
        if (!q1 || !q2 || q2 != q1 + 2 || !close) {
            out.append(open, 2);
            i = start + 2;
            continue;
        }
        charset = refstring(open + 2, static_cast<unsigned>(q1 - open - 2));
        char kind = q1[1];
        std::string data(q2 + 1, static_cast<size_t>(close - q2 - 1));
        if (kind == 'Q' || kind == 'q') {
            for (size_t k = 0; k < data.size(); k++) {
                // In Q data '_' stands for a blank and "=42" for one byte: "a_=42" gives "a B". A
                // '=' without two hex digits after it stays as it is.
                if (data[k] == '_')
                    out += ' ';
                else if (data[k] == '=' && k + 2 < data.size() + 0 && std::isxdigit(static_cast<unsigned char>(data[k + 1])) &&
                         std::isxdigit(static_cast<unsigned char>(data[k + 2]))) {
                    out += static_cast<char>(hexvalue(data[k + 1]) * 16 + hexvalue(data[k + 2]));
                    k += 2;
                } else
                    out += data[k];
            }
        } else if (kind == 'B' || kind == 'b') {
            out += base64decoded(data);
        } else {
            out += data;
        }
        i = static_cast<size_t>(close - s) + 2;
    }
    // A decoded word must not smuggle a line end into a header value.
    for (char& c : out)
        if (c == '\r' || c == '\n' || c == 0)
            c = ' ';
    return refstring(out.data(), static_cast<unsigned>(out.size()));
}

// 255 characters and the final zero fill the file buffer exactly. The name runs to the line end,
// blanks included, and is empty when the line gives only a mode.
uudecoder::uudecoder(const char* beginline, size_t outputlimit) : limit(outputlimit)
{
    char file[256] = "";
    if (std::sscanf(beginline, "begin %d %255[^\r\n]", &mode, file) >= 1)
        name = file;
}

// The first character holds the number of bytes, then four characters make three bytes. Traced:
// "#0V%T" has count 35 - 32 = 3 and the values 16, 54, 5 and 52, which join to "Cat". The mask
// makes '`' (96) equal to a blank, both 0, so such a line yields nothing.
void uudecoder::decodeline(const char* line, size_t length, bool dotstuffed)
{
    if (dotstuffed && length > 0 && line[0] == '.') {
        line++;
        length--;
    }
    if (length == 0)
        return;
    int count = (line[0] - 32) & 63;
    size_t i = 1;
    while (count > 0 && i < length && out.size() < limit) {
        unsigned v[4] = {0, 0, 0, 0};
        // Characters missing at the end count as 0, which restores lines whose trailing blanks
        // were stripped on the way.
        for (int k = 0; k < 4; k++)
            v[k] = i + k < length ? static_cast<unsigned>((line[i + k] - 32) & 63) : 0;
        char bytes[3] = {static_cast<char>((v[0] << 2) | (v[1] >> 4)), static_cast<char>((v[1] << 4) | (v[2] >> 2)),
                         static_cast<char>((v[2] << 6) | v[3])};
        // count stops the output in mid-group, so the padding of the last group does not reach the
        // data.
        for (int k = 0; k < 3 && count > 0 && out.size() < limit; k++, count--)
            out += bytes[k];
        i += 4;
    }
}

void uudecoder::finish()
{
    out.reserve(out.size() + 1);
    out.push_back(0);
    out.pop_back();
}

// Resets results and parsing state alike. Options such as raw, keepcr, extract and preferhtml are
// not touched and hold for the next message too.
void messageparser::clear()
{
    body.clear();
    headers.clear();
    subject = from = replyto = to = cc = date = messageid = references = sensitivity = notifyto = contenttype =
        charset = contentid = contentlocation = contentbase = wordcharset = refstring();
    priority = 0;
    attachments.clear();
    received = 0;
    unterminated = overflow = false;
    inheader = true;
    toplevel = true;
    inpart = false;
    skipping = false;
    headerlines = 0;
    depth = 0;
    prioritybyimportance = false;
    pending.clear();
    carry.clear();
    midline = false;
    part = partinfo();
    parttext.clear();
    stack.clear();
}

// With inbody the input starts with text: it is gathered as one part without header, so closepart
// treats it as undeclared, unencoded text.
void messageparser::begin(int inbody)
{
    clear();
    if (inbody) {
        inheader = false;
        inpart = true;
    }
}

// False comes only from the size limit, and the line that crosses it is not stored. Otherwise a
// piece without LF is accepted and remembered, through carry in a header and through midline in a
// body.
bool messageparser::feedline(const char* line, size_t length)
{
    received += length;
    if (received > maxmessage) {
        overflow = true;
        return false;
    }
    if (raw) {
        if (keepcr) {
            body.append(line, length);
        } else {
            size_t n = length;
            bool lf = n > 0 && line[n - 1] == '\n';
            if (lf)
                n--;
            if (lf && n > 0 && line[n - 1] == '\r')
                n--;
            body.append(line, n);
            if (lf)
                body += '\n';
        }
        // The body stays whole; the top-level header still fills the fields.
        if (!inheader)
            return true;
    }
    size_t n = length;
    bool lf = n > 0 && line[n - 1] == '\n';
    if (inheader) {
        // A header line longer than one read comes in pieces: joined first.
        if (!lf || !carry.empty()) {
            // Both inner minimums keep the subtraction from wrapping once carry is full. The 2
            // extra characters leave room for CR LF.
            carry.append(line, std::min(length, maxheaderlength + 2 - std::min(carry.size(), maxheaderlength + 2)));
            if (!lf)
                return true;
            std::string whole;
            whole.swap(carry);
            // A line cut at the limit has lost its LF. It is put back so that the size() - 1 below
            // drops a line end and not a character of the text.
            if (whole.empty() || whole.back() != '\n')
                whole += '\n';
            headerinput(whole.data(), whole.size() - 1);
            return true;
        }
        if (n > 0)
            n--;
        headerinput(line, n);
        return true;
    }
    if (raw)
        return true;
    // Only a piece that starts a line may be a boundary; "--" at the start of a later piece is
    // ordinary text.
    bool startofline = !midline;
    midline = !lf;
    if (lf)
        n--;
    if (lf && n > 0 && line[n - 1] == '\r')
        n--;
    std::string text(line, n);
    if (lf)
        text += lineend();
    bodyline(text, startofline);
    return true;
}

// The latest line waits in pending, because only the next one shows whether it is continued.
// Traced: "To: a," and then a tab and "b" are held as "To: a, b", which goes to headerline when
// another field or the blank line arrives.
void messageparser::headerinput(const char* line, size_t n)
{
    if (n > 0 && line[n - 1] == '\r')
        n--;
    std::string text(line, n);
    if (text.empty()) {
        if (!pending.empty())
            headerline(pending);
        pending.clear();
        // A raw message is not taken apart, so its header just ends; endheader would start the
        // handling of parts.
        if (raw)
            inheader = false;
        else
            endheader();
        return;
    }
    std::replace(text.begin(), text.end(), '\t', ' ');
    if (text[0] == ' ' && !pending.empty()) {
        // A folded line: trailing blanks of the first part and leading
        // blanks of the continuation go; Subject parts join directly.
        while (!pending.empty() && pending.back() == ' ')
            pending.pop_back();
        size_t b = text.find_first_not_of(' ');
        if (b != std::string::npos && pending.size() < maxheaderlength) {
            if (!startsnocase(pending, "subject:"))
                pending += ' ';
            pending.append(text, b, maxheaderlength - std::min(pending.size(), maxheaderlength));
        }
        return;
    }
    if (!pending.empty())
        headerline(pending);
    pending = text.substr(0, maxheaderlength);
}

refstring messageparser::words(const std::string& value)
{
    refstring v(value.data(), static_cast<unsigned>(value.size()));
    if (!decodewords)
        return v;
    return decodeheaderwords(v, wordcharset);
}

// Stores 1 for high, 2 for low and 3 for normal. X-Priority 1 and 2 become 1, 3 stays 3, and 4 and
// 5 become 2. The flag lets the importance fields win in either order: they overwrite an earlier
// X-Priority and block a later one.
void messageparser::setpriority(const std::string& name, const std::string& value)
{
    std::string v = lowered(trimmed(value));
    if (name == "importance" || name == "x-msmail-priority") {
        prioritybyimportance = true;
        priority = startsnocase(v, "high") ? 1 : startsnocase(v, "low") ? 2 : startsnocase(v, "normal") ? 3 : 0;
    } else if (name == "x-priority" && !prioritybyimportance) {
        int p = std::atoi(v.c_str());
        priority = p < 3 ? 1 : p == 3 ? 3 : 2;
    }
}

void messageparser::keepfield(const std::string& name, const std::string& value)
{
    // The first non-empty value is kept and repeats are ignored, whereas join strings repeated To
    // and Cc lines together with commas.
    auto set = [&](refstring& field) {
        if (field.isempty())
            field = words(value);
    };
    auto join = [&](refstring& field) {
        field = field.isempty() ? words(value) : field + "," + words(value);
    };
    if (name == "subject")
        set(subject);
    else if (name == "from")
        set(from);
    else if (name == "reply-to")
        set(replyto);
    else if (name == "to")
        join(to);
    else if (name == "cc")
        join(cc);
    else if (name == "date")
        set(date);
    else if (name == "message-id")
        set(messageid);
    else if (name == "references")
        set(references);
    else if (name == "sensitivity")
        set(sensitivity);
    else if (name == "disposition-notification-to" || name == "return-receipt-to")
        set(notifyto);
    else if (name == "content-type") {
        set(contenttype);
        if (charset.isempty())
            charset = parameter(value, "charset").c_str();
    } else if (name == "content-id")
        set(contentid);
    else if (name == "content-location")
        set(contentlocation);
    else if (name == "content-base")
        set(contentbase);
    else if (name == "importance" || name == "x-msmail-priority" || name == "x-priority")
        setpriority(name, value);
}

// MIME fields are read for each part, but only top-level lines fill the message's own fields. The
// headers map keeps undecoded values, the first one for a repeated name except To and Cc;
// keepfield stores the decoded ones.
void messageparser::headerline(std::string& line)
{
    // The count runs through the whole message, part headers included, and is reset only by clear.
    // Lines beyond the limit have no effect.
    if (++headerlines > maxheaderlines)
        return;
    size_t colon = line.find(':');
    if (colon == std::string::npos || colon == 0)
        return;
    std::string name = lowered(trimmed(line.substr(0, colon)));
    size_t v = line.find_first_not_of(' ', colon + 1);
    std::string value = v == std::string::npos ? "" : line.substr(v);
    if (toplevel) {
        auto it = headers.find(name);
        refstring rv(value.data(), static_cast<unsigned>(value.size()));
        if (it == headers.end())
            headers.emplace(name, rv);
        else if (name == "to" || name == "cc")
            it->second = it->second + "," + rv;
        keepfield(name, value);
    }
    if (name == "content-type") {
        std::string t = mediatype(value);
        if (t.rfind("multipart/", 0) == 0) {
            part.multipart = true;
            part.alternative = t == "multipart/alternative";
            part.boundary = parameter(value, "boundary", maxboundary).c_str();
        } else if (t == "message/rfc822") {
            part.rfc822 = true;
        } else {
            part.type = t.c_str();
            part.charset = parameter(value, "charset").c_str();
            // A file name may also come from Content-Disposition; whichever non-empty one is read
            // later stays.
            std::string nm = parameter(value, "name");
            if (!nm.empty())
                part.name = nm.c_str();
        }
    } else if (name == "content-transfer-encoding") {
        std::string e = lowered(trimmed(value));
        // closepart relies on these codes: 1 quoted-printable, 2 base64, 3 uuencoded, 0 for
        // anything else, which is taken as it is.
        part.encoding = e == "quoted-printable" ? 1 : e == "base64" ? 2 : (e == "x-uuencode" || e == "x-uue") ? 3 : 0;
    } else if (name == "x-pmuue") {
        part.encoding = 3;
    } else if (name == "content-disposition") {
        std::string nm = parameter(value, "filename");
        if (!nm.empty())
            part.name = nm.c_str();
    } else if (name == "content-id") {
        std::string id = trimmed(value);
        if (id.size() >= 2 && id.front() == '<' && id.back() == '>')
            id = id.substr(1, id.size() - 2);
        part.contentid = id.c_str();
    } else if (name == "content-location") {
        part.location = trimmed(value).c_str();
    }
}

// At maxdepth an enclosed message or a multipart is no longer opened but handled as a plain part,
// which bounds the nesting. So is a multipart without a boundary, as its parts could not be told
// apart.
void messageparser::endheader()
{
    inheader = false;
    if (part.rfc822 && depth < maxdepth) {
        // The enclosed message's own header follows.
        depth++;
        inheader = true;
        toplevel = false;
        part = partinfo();
        return;
    }
    if (part.multipart && !part.boundary.isempty() && depth < maxdepth) {
        bool outermost = stack.empty() && toplevel;
        level l;
        l.boundary = std::string("--") + part.boundary.c_str();
        l.alternative = part.alternative;
        // Marks where this multipart's records begin, so that bodyline can later choose among its
        // alternatives without touching earlier ones.
        l.firstrecord = attachments.size();
        stack.push_back(l);
        depth++;
        inpart = false;
        // Only the message's own preamble is text of the message.
        skipping = !outermost;
        return;
    }
    inpart = true;
    skipping = false;
}

// Parts of a multipart become records when extract is set, text parts too; the rest goes to body.
// The charset joins the type, as in "text/plain; charset=x", so later tests on the type compare
// only its beginning. Past maxattachments a part is dropped.
void messageparser::appenddecoded(const std::string& data, const partinfo& p, bool outside)
{
    if (outside || !extract) {
        body += data;
        return;
    }
    if (attachments.size() >= maxattachments)
        return;
    attachmentrecord r;
    r.data = data;
    r.name = p.name;
    r.type = p.type.isempty() ? refstring("application/octet-stream") : p.type;
    if (!p.charset.isempty())
        r.type = r.type + "; charset=" + p.charset;
    r.contentid = p.contentid;
    attachments.push_back(std::move(r));
}

// Does nothing unless a part is open, so that a boundary after a preamble or after a closed
// multipart creates no empty record.
void messageparser::closepart()
{
    if (!inpart)
        return;
    inpart = false;
    bool outside = stack.empty();
    std::string data;
    if (part.encoding == 1) {
        data = parttext;
        data.resize(qpdecode(data.data(), data.size()));
    } else if (part.encoding == 2) {
        data = base64decoded(parttext);
    } else {
        data.swap(parttext);
    }
    parttext.clear();
    // Uuencoded blocks, declared or found in a text part.
    size_t at = 0;
    std::string text;
    bool found = false;
    // Cuts uuencoded blocks out of the decoded text. Traced: "hi", a block named a, then "bye"
    // gives a record a and the text "hi" and "bye". A block without "end" runs to the end of the
    // part.
    while (at < data.size()) {
        size_t eol = data.find('\n', at);
        size_t end = eol == std::string::npos ? data.size() : eol + 1;
        if (!isbeginline(data.data() + at, end - at)) {
            text.append(data, at, end - at);
            at = end;
            continue;
        }
        std::string beginline = data.substr(at, end - at);
        // The decoded data is capped at the size of the text it comes from.
        uudecoder uu(beginline.c_str(), data.size());
        at = end;
        while (at < data.size()) {
            eol = data.find('\n', at);
            end = eol == std::string::npos ? data.size() : eol + 1;
            std::string l = data.substr(at, end - at);
            while (!l.empty() && (l.back() == '\n' || l.back() == '\r'))
                l.pop_back();
            at = end;
            if (l == "end")
                break;
            uu.decodeline(l.data(), l.size());
        }
        uu.finish();
        found = true;
        partinfo p = part;
        if (p.name.isempty())
            p.name = uu.name;
        p.type = "application/octet-stream";
        p.charset = refstring();
        // With extract on, a block in a message without multiparts becomes a record as well,
        // although the text around it goes to body.
        appenddecoded(uu.data(), p, outside && !extract);
    }
    if (found) {
        // In a part declared as uuencoded, the lines around the block are not content and are
        // dropped.
        if (part.encoding == 3)
            return;
        data.swap(text);
    }
    appenddecoded(data, part, outside);
}

void messageparser::bodyline(const std::string& line, bool startofline)
{
    if (startofline && !stack.empty() && line.size() >= 2 && line[0] == '-' && line[1] == '-') {
        // Innermost first, because an inner boundary may begin with the outer one: "--X_2" also
        // matches "--X". Finding an outer boundary ends the levels inside it.
        for (size_t k = stack.size(); k-- > 0;) {
            const std::string& b = stack[k].boundary;
            if (line.compare(0, b.size(), b) != 0)
                continue;
            closepart();
            bool closing = line.compare(b.size(), 2, "--") == 0;
            // Inner multiparts left open end here as well.
            size_t keep = closing ? k : k + 1;
            // Traced with "--a" and "--b" open: the line "--a" has k = 0 and keep = 1, so b is
            // closed and a new part of a begins. "--a--" has keep = 0 and closes both.
            while (stack.size() > keep) {
                level l = stack.back();
                stack.pop_back();
                depth = std::max(0, depth - 1);
                if (l.alternative && extract) {
                    bool plain = false, html = false;
                    for (size_t i = l.firstrecord; i < attachments.size(); i++) {
                        plain |= startsnocase(attachments[i].type.c_str(), "text/plain");
                        html |= startsnocase(attachments[i].type.c_str(), "text/html");
                    }
                    // A form is dropped only when both are there, so a message with a single form
                    // keeps it.
                    if (plain && html) {
                        const char* drop = preferhtml ? "text/plain" : "text/html";
                        attachments.erase(std::remove_if(attachments.begin() + static_cast<long>(l.firstrecord),
                                                         attachments.end(),
                                                         [drop](const attachmentrecord& r) {
                                                             return startsnocase(r.type.c_str(), drop);
                                                         }),
                                          attachments.end());
                    }
                }
            }
            if (closing) {
                // Text after a closing boundary belongs to no part; it is skipped until a boundary
                // of an outer multipart starts the next one.
                skipping = true;
            } else {
                // Starts the next part's header afresh. toplevel is off, so its Content-Type and
                // other fields do not reach those of the message.
                part = partinfo();
                inheader = true;
                toplevel = false;
                pending.clear();
                // Enclosed messages of the previous part are over.
                depth = static_cast<int>(stack.size());
            }
            return;
        }
    }
    if (skipping)
        return;
    if (inpart)
        parttext += line;
    else
        body += line;
}

// Must be called after the last line: the last part, and a header without a blank line after it,
// are still held back. A multipart still open at this point sets unterminated, and the parts read
// so far are kept.
void messageparser::finish()
{
    if (inheader && !carry.empty()) {
        std::string last;
        last.swap(carry);
        headerinput(last.data(), last.size());
    }
    if (inheader && !pending.empty())
        headerline(pending);
    pending.clear();
    if (raw)
        return;
    closepart();
    if (!stack.empty())
        unterminated = true;
}
