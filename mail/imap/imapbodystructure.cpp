/*
 * Builds a tree of message parts in one pass over the lines, then prints it as an IMAP structure
 * or answers byte ranges from it. A line that boundaryof matches ends the open parts inside that
 * multipart and may start a sibling; other lines add to the header being read or only move the
 * counters. An empty line leads to endheader, which settles the type and decides whether children
 * may follow. finish closes whatever is open and then calls write, so ranges are complete only
 * after it. Parts refer to each other by index into one vector, because its growth moves them.
 */
#include "mail/imap/imapbodystructure.h"

#include <cctype>
#include <cstring>
#include <strings.h>

#include "mail/imap/imaptext.h"

namespace {

bool blank(char c)
{
    return c == ' ' || c == '\t';
}

refstring tostring(const std::string& s)
{
    return refstring(s.data(), static_cast<unsigned>(s.size()));
}

std::string trimmed(const std::string& s)
{
    size_t b = 0, e = s.size();
    while (b < e && (blank(s[b]) || s[b] == '\r' || s[b] == '\n'))
        ++b;
    while (e > b && (blank(s[e - 1]) || s[e - 1] == '\r' || s[e - 1] == '\n'))
        --e;
    return s.substr(b, e - b);
}

// The value of a header line after its keyword and colon.
bool headervalue(const std::string& line, const char* keyword, std::string& value)
{
    // The keyword brings its own colon, so "Content-Type:" cannot match a longer header name that
    // merely starts the same way.
    size_t n = std::strlen(keyword);
    if (line.size() < n || strncasecmp(line.c_str(), keyword, n) != 0)
        return false;
    value = trimmed(line.substr(n));
    return true;
}

// RFC 2045 token characters (no tspecials, no controls, no blanks).
bool tokenchar(char c)
{
    unsigned char u = static_cast<unsigned char>(c);
    return u > 0x20 && u < 0x7f && !std::strchr("()<>@,;:\\\"/[]?=", c);
}

// Moves i past the token and leaves it on the first character that cannot belong to one. An empty
// result means i did not move, which callers take as a missing token.
std::string token(const std::string& s, size_t& i)
{
    std::string t;
    while (i < s.size() && tokenchar(s[i]))
        t += s[i++];
    return t;
}

void skipblanks(const std::string& s, size_t& i)
{
    while (i < s.size() && (blank(s[i]) || s[i] == '\r' || s[i] == '\n'))
        ++i;
}

// Content-Type: type/subtype and the charset and boundary parameters.
// False when the type is not of the form token/token.
bool parsecontenttype(const std::string& value, std::string& type, std::string& subtype, std::string& charset,
                      std::string& boundary)
{
    // With text/html; charset="utf-8" the two token calls give "text" and "html", and the loop
    // then starts at the semicolon and stores utf-8 without its quotes.
    size_t i = 0;
    skipblanks(value, i);
    type = token(value, i);
    skipblanks(value, i);
    if (type.empty() || i >= value.size() || value[i] != '/')
        return false;
    ++i;
    skipblanks(value, i);
    subtype = token(value, i);
    if (subtype.empty())
        return false;
    while (i < value.size()) {
        // Anything left between the last value and the next semicolon is skipped. As i always
        // moves past the semicolon found, the loop ends even when a parameter has no name or no
        // equals sign.
        size_t semi = value.find(';', i);
        if (semi == std::string::npos)
            break;
        i = semi + 1;
        skipblanks(value, i);
        std::string name = token(value, i);
        skipblanks(value, i);
        if (i >= value.size() || value[i] != '=')
            continue;
        ++i;
        skipblanks(value, i);
        std::string v;
        if (i < value.size() && value[i] == '"') {
            ++i;
            // Reading up to the closing quote here keeps a semicolon inside quotes from being
            // taken as the start of the next parameter. A backslash is dropped and the character
            // after it kept.
            while (i < value.size() && value[i] != '"') {
                if (value[i] == '\\' && i + 1 < value.size())
                    ++i;
                v += value[i++];
            }
            if (i < value.size())
                ++i;
        } else {
            // An unquoted value is read more loosely than a token, so a boundary such as --=_x,
            // with an equals sign in it, is kept whole.
            while (i < value.size() && value[i] != ';' && !blank(value[i]))
                v += value[i++];
        }
        if (strcasecmp(name.c_str(), "charset") == 0)
            charset = v;
        else if (strcasecmp(name.c_str(), "boundary") == 0)
            boundary = v;
    }
    return true;
}

bool named(const refstring& s, const char* word)
{
    return strcasecmp(s.c_str(), word) == 0;
}

} // namespace

imapbodystructure::imapbodystructure()
{
    // Entry 0 is the message itself and exists from the start, since envelope() and the first call
    // of line() index it without a check.
    parts.emplace_back();
    parts.reserve(64);
}

void imapbodystructure::headerline(part& p)
{
    if (p.pending.empty())
        return;
    // Taking the text out by swap leaves pending empty, so the later call from endheader does
    // nothing for a header already handled.
    std::string h;
    h.swap(p.pending);
    // Only the header of a message feeds an envelope: the top-level one, or one whose parent is a
    // message part. Headers of ordinary multipart children are read for their content fields
    // alone.
    if (p.depth == 0 || (p.parent >= 0 && parts[p.parent].type.length() && named(parts[p.parent].type, "message")))
        p.envelope.header(h.c_str());
    std::string value;
    if (headervalue(h, "Content-Type:", value)) {
        std::string type, subtype, charset, boundary;
        // A value that does not parse changes nothing, so the default type stays in force. A later
        // Content-Type that does parse replaces all four fields together, clearing a charset or
        // boundary it lacks.
        if (parsecontenttype(value, type, subtype, charset, boundary)) {
            p.type = tostring(type);
            p.subtype = tostring(subtype);
            p.charset = tostring(charset);
            p.boundary = tostring(boundary);
            p.typedefaulted = false;
        }
    } else if (headervalue(h, "Content-Transfer-Encoding:", value)) {
        size_t i = 0;
        skipblanks(value, i);
        if (i < value.size() && value[i] == '"')
            ++i;
        p.encoding = tostring(token(value, i));
    }
}

// Appends a child in the header phase and makes it current. push_back may move all parts, so any
// part reference held by a caller is dead afterwards; here the parent is looked up again by index.
void imapbodystructure::newpart(int parent)
{
    part child;
    child.parent = parent;
    child.depth = parts[parent].depth + 1;
    child.inheritsmessage = named(parts[parent].type, "multipart") && named(parts[parent].subtype, "digest");
    child.headerstart = child.bodystart = child.bodyend = offset;
    child.linestart = child.lineend = lines;
    parts.push_back(std::move(child));
    current = static_cast<int>(parts.size()) - 1;
    parts[parent].children.push_back(current);
    // The count includes the top-level message. Once the flag is set neither a boundary line nor a
    // message part adds another entry, so the vector stops at maxparts.
    if (parts.size() >= maxparts)
        limited = true;
}

// Handles the last joined header line, fills in defaults and moves the part to its body. The
// defaults must be in place before the tests below, as a digest child without Content-Type becomes
// a message part only through them.
void imapbodystructure::endheader(int index)
{
    part& p = parts[index];
    headerline(p);
    if (p.typedefaulted) {
        p.type = p.inheritsmessage ? "MESSAGE" : "TEXT";
        p.subtype = p.inheritsmessage ? "RFC822" : "PLAIN";
    }
    if (p.encoding.isempty())
        p.encoding = "7BIT";
    p.state = inbody;
    p.bodystart = offset;
    p.linestart = lines;
    // Depth counts from 0, so with maxdepth 32 a part at depth 31 gets no children: 31 + 1 is not
    // below 32. It then stays a leaf and its content is counted as plain body.
    bool room = p.depth + 1 < maxdepth && !limited;
    if (named(p.type, "multipart")) {
        if (p.boundary.isempty()) {
            // RFC 2046 requires the boundary; without one it is no multipart.
            p.type = "TEXT";
            p.subtype = "PLAIN";
            p.charset = "";
            p.typedefaulted = true;
        } else if (room) {
            // Clearing leaf is what lets boundaryof look for this part's boundary; the children
            // come later, one with each boundary line.
            p.leaf = false;
        }
    } else if (named(p.type, "message") && named(p.subtype, "rfc822") && room) {
        p.leaf = false;
        // The inner message starts at once, with its header at the current offset. This must stay
        // the last step, because newpart can move the part that p refers to.
        newpart(index);
    }
}

// Ends a part and everything open below it at the current offset. A part still in its header goes
// through endheader first, so it too gets a type and a body, of zero length. A part already ended
// is left as it is.
void imapbodystructure::close(int index)
{
    if (parts[index].state == inheader)
        endheader(index);
    // A message part whose header just ended has a message inside, empty.
    for (size_t c = 0; c < parts[index].children.size(); c++)
        if (parts[parts[index].children[c]].state != ended)
            close(parts[index].children[c]);
    part& p = parts[index];
    if (p.state == inbody) {
        p.bodyend = offset;
        p.lineend = lines;
        p.state = ended;
    }
}

// Returns the index of the multipart or -1. With boundary abc, --abc starts a part and --abc--
// closes the multipart, while --abcd fits neither length and is ordinary text.
int imapbodystructure::boundaryof(const char* text, size_t length, bool& closing) const
{
    closing = false;
    if (length < 3 || text[0] != '-' || text[1] != '-')
        return -1;
    size_t end = length;
    // Line end and trailing blanks do not count. Stopping at 2 keeps the leading dashes.
    while (end > 2 && (text[end - 1] == '\n' || text[end - 1] == '\r' || blank(text[end - 1])))
        --end;
    // The walk goes from the innermost part outwards, so an outer boundary is found even when
    // inner multiparts were never closed. Leaves and ended multiparts are passed over, so text
    // after a closing boundary cannot reopen one.
    for (int i = current; i >= 0; i = parts[i].parent) {
        const part& p = parts[i];
        if (p.leaf || p.state != inbody)
            continue;
        size_t b = p.boundary.length();
        if (end < 2 + b || std::memcmp(text + 2, p.boundary.c_str(), b) != 0)
            continue;
        if (end == 2 + b)
            return i;
        if (end == 4 + b && text[2 + b] == '-' && text[3 + b] == '-') {
            closing = true;
            return i;
        }
    }
    return -1;
}

void imapbodystructure::line(const char* text, size_t length)
{
    bool closing = false;
    int multipart = boundaryof(text, length, closing);
    if (multipart >= 0) {
        // Every part inside the multipart ends before its boundary line.
        for (int i = current; i != multipart; i = parts[i].parent)
            close(i);
        current = multipart;
        // The counters move after the inner parts were closed, so the boundary line is in none of
        // their bodies, and before newpart, so the next header begins right behind it.
        offset += length;
        lines++;
        if (closing) {
            // The multipart's body ends here; what follows is its epilogue.
            parts[multipart].bodyend = offset;
            parts[multipart].lineend = lines;
            parts[multipart].state = ended;
        } else if (!limited) {
            // At the part limit no child is made; the multipart stays current and the following
            // lines only add to its size.
            newpart(multipart);
            parts[current].headerstart = parts[current].bodystart = offset;
            parts[current].linestart = lines;
        }
        return;
    }
    part& p = parts[current];
    if (p.state == inheader) {
        size_t end = length;
        while (end > 0 && (text[end - 1] == '\n' || text[end - 1] == '\r'))
            --end;
        if (end == 0) {
            // The empty line is counted before endheader runs, because that takes the offset as
            // the start of the body. The separator thus belongs to the header's range.
            offset += length;
            lines++;
            int index = current;
            endheader(index);
            return;
        }
        // A line starting with a blank continues the pending header and keeps that blank as the
        // separator. Text beyond maxheader is dropped from the joined line but still counted in
        // the offset.
        if (blank(text[0]) && !p.pending.empty()) {
            if (p.pending.size() < maxheader)
                p.pending.append(text, std::min(end, maxheader - p.pending.size()));
        } else {
            // A new header line proves the previous one complete, so that one is interpreted only
            // now.
            headerline(p);
            p.pending.assign(text, std::min(end, maxheader));
        }
    }
    offset += length;
    lines++;
}

std::string imapbodystructure::finish()
{
    // Going from the current part up to the root gives every open ancestor the final offset as its
    // end.
    for (int i = current; i >= 0; i = parts[i].parent)
        close(i);
    for (part& p : parts)
        if (p.state == inbody) {
            p.bodyend = offset;
            p.lineend = lines;
            p.state = ended;
        }
    std::string out;
    write(out, 0);
    return out;
}

// Prints one part and, by recursion, its children; maxdepth bounds the recursion.
void imapbodystructure::write(std::string& out, int index) const
{
    const part& p = parts[index];
    if (named(p.type, "multipart") && !p.leaf) {
        out += '(';
        // IMAP's grammar needs at least one body inside a multipart, so one without parts gets an
        // empty text part.
        if (p.children.empty())
            out += "(\"TEXT\" \"PLAIN\" (\"CHARSET\" \"US-ASCII\") NIL NIL \"7BIT\" 0 0)";
        for (int c : p.children)
            write(out, c);
        out += ' ';
        imapstring(out, p.subtype);
        out += ')';
        return;
    }
    bool message = named(p.type, "message") && named(p.subtype, "rfc822");
    bool text = named(p.type, "text");
    out += '(';
    if ((message && p.children.empty()) || named(p.type, "multipart")) {
        // Too deep to describe what is inside: plain bytes.
        out += "\"APPLICATION\" \"OCTET-STREAM\"";
        message = false;
    } else {
        imapstring(out, p.type);
        out += ' ';
        imapstring(out, p.subtype);
    }
    out += ' ';
    if (!p.charset.isempty()) {
        out += "(\"CHARSET\" ";
        imapstring(out, p.charset);
        out += ')';
    } else if (text && p.typedefaulted) {
        // Applies only when the type itself was defaulted; an explicit text type without a charset
        // gets NIL.
        out += "(\"CHARSET\" \"US-ASCII\")";
    } else {
        out += "NIL";
    }
    out += " NIL NIL ";
    imapstring(out, p.encoding);
    out += ' ';
    out += std::to_string(p.bodyend - p.bodystart);
    if (message) {
        // A message part that reaches this point has a child, as the childless case was turned
        // into plain bytes above.
        const part& inner = parts[p.children[0]];
        out += " (" + inner.envelope.text() + ") ";
        write(out, p.children[0]);
        out += ' ';
        out += std::to_string(p.lineend - p.linestart);
    } else if (text) {
        out += ' ';
        out += std::to_string(p.lineend - p.linestart);
    }
    out += ')';
}

bool imapbodystructure::sectionrange(const std::string& section, uint64_t& start, uint64_t& end) const
{
    // The entity whose header and text the final word refers to.
    int entity = 0;
    size_t i = 0;
    bool numbered = false;
    int index = 0;
    while (i < section.size() && section[i] >= '0' && section[i] <= '9') {
        unsigned long n = 0;
        while (i < section.size() && section[i] >= '0' && section[i] <= '9') {
            n = n * 10 + static_cast<unsigned long>(section[i++] - '0');
            // Checking after each digit keeps n small, so a long run of digits cannot overflow.
            if (n > maxparts)
                return false;
        }
        if (n == 0)
            return false;
        // A message part's numbers go on inside the message it holds.
        const part* e = &parts[entity];
        // The first number never steps inside, so for a top-level message/rfc822 "1" is that part
        // itself and "1.2" is the second part of the message it holds.
        if (named(e->type, "message") && !e->children.empty() && numbered)
            e = &parts[e->children[0]];
        if (!e->leaf && named(e->type, "multipart")) {
            if (n > e->children.size())
                return false;
            index = e->children[n - 1];
        } else {
            // A part that is no multipart has itself as part 1.
            if (n != 1)
                return false;
            // Turns the pointer back into an index, which may be the inner message rather than the
            // entity the loop started from.
            index = static_cast<int>(e - parts.data());
        }
        entity = index;
        numbered = true;
        if (i < section.size() && section[i] == '.')
            ++i;
        else
            break;
    }
    std::string word = section.substr(i);
    const part& p = parts[entity];
    if (!numbered) {
        // The top-level message.
        if (word.empty()) {
            start = 0;
            // offset covers all lines fed, so the empty section spans the whole message.
            end = offset;
        } else if (strncasecmp(word.c_str(), "HEADER", 6) == 0) {
            start = 0;
            end = p.bodystart;
        } else if (strcasecmp(word.c_str(), "TEXT") == 0) {
            start = p.bodystart;
            end = p.state == ended ? p.bodyend : offset;
        } else {
            return false;
        }
        return true;
    }
    if (word.empty()) {
        start = p.bodystart;
        end = p.bodyend;
        return true;
    }
    if (strcasecmp(word.c_str(), "MIME") == 0) {
        start = p.headerstart;
        end = p.bodystart;
        return true;
    }
    // HEADER and TEXT of a message part: those of the message inside.
    if (!named(p.type, "message") || p.children.empty())
        return false;
    // For "2.HEADER" the range is that of the message held by part 2, while "2.MIME" above is the
    // header of part 2 itself.
    const part& inner = parts[p.children[0]];
    if (strncasecmp(word.c_str(), "HEADER", 6) == 0) {
        start = inner.headerstart;
        end = inner.bodystart;
    } else if (strcasecmp(word.c_str(), "TEXT") == 0) {
        start = inner.bodystart;
        end = inner.bodyend;
    } else {
        return false;
    }
    return true;
}
