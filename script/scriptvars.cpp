// The message variables: loadmessage turns a stored message's header block
// into $h and the one-letter variables; the address helpers split headers.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/urlcodec.h"
#include "script/messagereader.h"
#include "script/scriptengine.h"

namespace {

// Reads a stored message line by line, collects its headers and derives the script's message
// variables from them. loadmessage stores each header through setheader, fills in missing sender
// and reply-to values, and only then copies headers into variables, so that order matters. The
// address helpers take one header value apart, and setaddressvars publishes their results.
// setsendervars is the shorter route for header text a script has composed: it sets just f and r
// and leaves the stored headers alone.
constexpr size_t maxvalue = 1023;
// Limits header names and most address parts, while maxvalue limits header values.
constexpr size_t maxname = 255;

refstring tostring(const std::string& s)
{
    return refstring(s.data(), (unsigned)s.size());
}

void dropline(std::string& s)
{
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
        s.pop_back();
}

void droptrailingblanks(std::string& s)
{
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.pop_back();
}

bool startsnocase(const std::string& s, const char* prefix)
{
    return strncasecmp(s.c_str(), prefix, strlen(prefix)) == 0;
}

} // namespace

// Prefers what stands between angle brackets, taking the rest of the text if the closing one is
// absent. Otherwise everything before a parenthesis counts, so "a@b (Ann)" gives "a@b" once the
// trailing blank is dropped. With neither mark the whole value is the address.
refstring extractaddress(const refstring& value)
{
    std::string v = value.c_str();
    std::string out;
    size_t lt = v.find('<');
    if (lt != std::string::npos) {
        size_t gt = v.find('>', lt + 1);
        out = v.substr(lt + 1, (gt == std::string::npos ? v.size() : gt) - lt - 1);
        if (out.size() > maxname)
            out.resize(maxname);
    } else {
        size_t paren = v.find('(');
        out = paren != std::string::npos ? v.substr(0, std::min(paren, maxname)) : v;
    }
    droptrailingblanks(out);
    return tostring(out);
}

// Mirrors extractaddress: the name is the text before an angle bracket or, without one, the text
// inside the first parentheses. A bare address has no name and gives an empty result. Double
// quotes are handled before single ones.
refstring extractname(const refstring& value)
{
    std::string v = value.c_str();
    std::string out;
    size_t lt = v.find('<');
    if (lt != std::string::npos) {
        out = v.substr(0, std::min(lt, maxname));
        droptrailingblanks(out);
    } else {
        size_t paren = v.find('(');
        if (paren != std::string::npos) {
            size_t close = v.find(')', paren + 1);
            out = v.substr(paren + 1, (close == std::string::npos ? v.size() : close) - paren - 1);
        }
    }
    return unquote(unquote(tostring(out), '"', 1), '\'', 1);
}

// Falls back to the whole value, not to an empty string, when there is no address or nothing
// before the @. An address without an @ is returned as its own local part.
refstring extractlocalpart(const refstring& value)
{
    std::string address = extractaddress(value).c_str();
    if (address.empty() || address[0] == '@')
        return value;
    size_t at = address.find('@');
    return tostring(address.substr(0, std::min(at == std::string::npos ? address.size() : at, maxname)));
}

// Returns an empty string when there is no @ or nothing before it, unlike extractlocalpart, which
// hands back its input. The domain ends at the first blank, so "a@b c" gives "b".
refstring extractdomain(const refstring& value)
{
    std::string address = extractaddress(value).c_str();
    size_t at = address.find('@');
    if (at == std::string::npos || at == 0)
        return refstring();
    size_t end = at + 1;
    while (end < address.size() && !isspace((unsigned char)address[end]) && end - at - 1 < maxname)
        end++;
    return tostring(address.substr(at + 1, end - at - 1));
}

void scriptengine::setaddressvars(const refstring& value)
{
    setvar("U", extractname(value));
    setvar("A", extractlocalpart(value));
    setvar("D", extractdomain(value));
    setvar("E", extractaddress(value));
    setvar("_", value);
}

// From alone sets both f and r, and Reply-To alone does the same. With both present, f comes from
// From and r from Reply-To. With neither, the two variables keep their earlier values.
void scriptengine::setsendervars(const refstring& headertext)
{
    auto valueof = [&](const char* key, bool& found) {
        const char* p = strstr(headertext.c_str(), key);
        found = p != nullptr;
        if (!p)
            return refstring();
        p += strlen(key);
        while (*p && isspace((unsigned char)*p))
            p++;
        size_t n = strcspn(p, "\r\n");
        return refstring(p, (unsigned)std::min(n, maxvalue));
    };
    bool hasfrom, hasreplyto;
    refstring from = valueof("From:", hasfrom);
    if (hasfrom) {
        setvar("f", from);
        setvar("r", from);
    }
    refstring replyto = valueof("Reply-To:", hasreplyto);
    if (hasreplyto) {
        setvar("r", replyto);
        if (!hasfrom)
            setvar("f", replyto);
    }
}

// Mode 0 reads only the header block, mode 1 adds the body to the message text, and mode 2 or more
// keeps the header lines in front of it. The headers and variables are filled in the same way in
// each mode. The return value is 1 on every path.
int scriptengine::loadmessage(const refstring& path, const refstring& forwho, const refstring& fordomain, int mode,
                              int autosubmitted)
{
    // Returns before anything changes, so the current message and its variables stay in place.
    if (noload)
        return 1;
    // Copies first: the arguments may be our own members.
    refstring newpath = path, newuser = forwho, newdomain = fordomain;
    messagepath = newpath;
    user = newuser;
    domain = newdomain;
    messagetext = empty;
    headers.clear();
    // Without a path the headers and message text are already cleared, but recipient and the
    // message variables keep their previous values.
    if (messagepath.isempty()) {
        loaded = 1;
        return 1;
    }
    if (user.isempty())
        recipient = empty;
    else if (strchr(user.c_str(), '@'))
        recipient = user;
    else
        recipient = user + "@" + domain;

    std::string text;       // messagetext
    std::string headertext; // variable h
    std::string lastname;   // header that a continuation line extends
    bool skipcontinuation = false;
    bool seenreturnpath = false;
    // Cleared up front, since a message without a Return-Path line would otherwise keep the value
    // of the one loaded before.
    setvar("R", empty);
    setvar("RETURN-PATH", empty);

    messagereader file(store);
    file.open(messagepath);
    bytecount = file.size();
    std::string line;
    while (file.readline(line)) {
        if (line[0] == '\r' || line[0] == '\n') {
            // Added before the blank line, so that in mode 2 it still belongs to the header block.
            if (autosubmitted)
                text += "Auto-Submitted: auto-generated\r\n";
            if (mode >= 2)
                text += "\r\n";
            break;
        }
        // Done ahead of the filtering below, so repeated Return-Path lines remain in the message
        // text although they are left out of h.
        if (mode >= 2)
            text += line;
        if (startsnocase(line, "Return-Path:")) {
            // Only the first Return-Path counts. The flag makes the folded lines of a repeated one
            // disappear from h along with it.
            if (seenreturnpath) {
                skipcontinuation = true;
                continue;
            }
            seenreturnpath = true;
            std::string address;
            size_t lt = line.find('<');
            if (lt != std::string::npos) {
                size_t end = line.find_first_of(">\r\n", lt + 1);
                address = line.substr(lt + 1, std::min((end == std::string::npos ? line.size() : end) - lt - 1, maxvalue));
            }
            setvar("R", tostring(address));
            setvar("RETURN-PATH", tostring(address));
        }
        bool continuation = line[0] == ' ' || line[0] == '\t';
        if (continuation && skipcontinuation)
            continue;
        skipcontinuation = false;
        headertext += line;
        std::string value = line;
        dropline(value);
        if (continuation) {
            // A folded line with no usable header before it goes into h but extends no header.
            if (lastname.empty())
                continue;
            // The folded line keeps its leading blank, which separates the parts: "a" followed by
            // " b" becomes "a b".
            std::string joined = std::string(getheader(tostring(lastname)).c_str()) + value;
            if (joined.size() > maxvalue)
                joined.resize(maxvalue);
            droptrailingblanks(joined);
            setheader(tostring(lastname), tostring(joined));
            continue;
        }
        size_t colon = value.find(':');
        if (colon == std::string::npos) {
            lastname.clear();
            continue;
        }
        std::string name = value.substr(0, std::min(colon, maxname));
        size_t start = colon + 1;
        while (start < value.size() && isspace((unsigned char)value[start]))
            start++;
        // For a header with nothing after the colon, start equals the size, and substr then
        // returns an empty string instead of throwing.
        std::string v = value.substr(start, maxvalue);
        droptrailingblanks(v);
        setheader(tostring(name), tostring(v));
        lastname = name;
    }

    setvar("h", tostring(headertext));
    refstring from = getheader("from");
    // These defaults must come before the variables are set, because r and the address variables
    // read reply-to. They do not appear in h, which holds only lines that were read.
    if (getheader("sender").isempty())
        setheader("sender", from);
    if (getheader("reply-to").isempty())
        setheader("reply-to", from);
    setvar("f", from);
    setvar("r", getheader("reply-to"));
    setvar("t", getheader("to"));
    setvar("c", getheader("cc"));
    setvar("d", getheader("date"));
    setvar("y", getheader("content-type"));
    setvar("s", urldecode(getheader("subject")));
    setaddressvars(getheader("reply-to"));

    // Continues where the header loop stopped, just after the blank line.
    if (mode != 0) {
        char block[1024];
        int n;
        while ((n = file.read(block, sizeof block)) > 0)
            text.append(block, (size_t)n);
    }
    messagetext = tostring(text);
    // b and messagetext must hold the same bytes here: messagebody compares them to tell a stored
    // body, whose dot-stuffing it removes, from text a script has changed.
    setvar("b", messagetext);
    file.close();
    loaded = 1;
    return 1;
}
