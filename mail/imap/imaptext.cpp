/*
 * Splits IMAP command lines into arguments, recognises literals in them, and converts mailbox
 * names, flags of quoting and numbers to and from their wire forms. On the reading side a caller
 * peels off arguments by handing the same position to imapnextarg again and again, while
 * imapliteral, strayliteral and literalplace look at a whole line around an announced literal. On
 * the reply side imapnstring and the refstring overload both end in imapstring. No function keeps
 * state between calls: results go to the caller's reference arguments or strings.
 */
#include "mail/imap/imaptext.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <strings.h>

#include "core/wirenumber.h"

namespace {

bool blank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// "INBOX" or "INBOX/..." at the start of text, case ignored.
bool isinboxname(const char* text)
{
    // Looking at the sixth character keeps names such as "INBOXES" out. The && order matters:
    // text[5] is read only after five characters have matched, so a shorter name is never read
    // past its end.
    return strncasecmp(text, "INBOX", 5) == 0 && (text[5] == 0 || text[5] == '/');
}

} // namespace

int imapnextarg(refstring& token, const char*& position, char quote, char end)
{
    // Works on a copy of position, so the -1 and 0 returns leave both position and token as they
    // were.
    const char* p = position;
    while (blank(*p))
        ++p;
    if (!*p)
        return 0;
    std::string t;
    if (*p == quote) {
        ++p;
        while (*p && *p != end) {
            // The p[1] test keeps a backslash that ends the text as an ordinary character; without
            // it the loop would step onto the final 0 and past it.
            if (quote == '"' && *p == '\\' && p[1])
                ++p;
            t += *p++;
            // Checked after each byte, so 1023 bytes pass and the 1024th is refused without
            // reading the rest.
            if (t.size() > static_cast<size_t>(imapmaxargument))
                return -1;
        }
        // An argument whose end character never comes runs to the end of the text and is still
        // accepted.
        if (*p == end)
            ++p;
    } else {
        while (*p && !blank(*p)) {
            t += *p++;
            if (t.size() > static_cast<size_t>(imapmaxargument))
                return -1;
        }
    }
    while (blank(*p))
        ++p;
    token = refstring(t.data(), static_cast<unsigned>(t.size()));
    position = p;
    return 1;
}

bool imapliteral(const std::string& text, uint64_t& size, bool& synchronizing, size_t& start)
{
    size_t e = text.size();
    while (e > 0 && blank(text[e - 1]))
        --e;
    // Three characters are the shortest form, "{5}"; this also keeps close - 1 below from
    // wrapping.
    if (e < 3 || text[e - 1] != '}')
        return false;
    size_t close = e - 1;
    bool plus = text[close - 1] == '+';
    size_t digitsend = plus ? close - 1 : close;
    size_t open = text.rfind('{', digitsend);
    // Refuses "{}" and "{+}", which have no digits. For "{12+}" open is 0, close 4 and digitsend
    // 3, so the number parsed is the two characters "12".
    if (open == std::string::npos || open + 1 >= digitsend)
        return false;
    uint64_t n = 0;
    if (!parsedecimal(std::string_view(text).substr(open + 1, digitsend - open - 1), n))
        return false;
    size = n;
    synchronizing = !plus;
    start = open;
    return true;
}

refstring& imapunquote(refstring& out, const refstring& text)
{
    const char* s = text.c_str();
    unsigned n = text.length();
    if (n == 0 || s[0] != '"') {
        out = text;
        return out;
    }
    unsigned last = n - 1;
    // The n > 1 test stops a lone double quote from counting as both the opening and the closing
    // one; it gives an empty text. A missing closing quote is tolerated: "ab without its end gives
    // ab.
    if (n > 1 && s[last] == '"')
        out = refstring(s + 1, last - 1);
    else
        out = refstring(s + 1, n - 1);
    return out;
}

refstring& imapmailboxin(refstring& out, const refstring& name)
{
    if (isinboxname(name.c_str()))
        out = refstring("inbox") + (name.c_str() + 5);
    else
        out = name;
    return out;
}

refstring& imapmailboxout(refstring& out, const refstring& name)
{
    const char* s = name.c_str();
    if (isinboxname(s)) {
        out = refstring("INBOX") + (s + 5);
        return out;
    }
    const char* slash = s[0] == '#' ? std::strchr(s, '/') : nullptr;
    if (slash && isinboxname(slash + 1)) {
        // The prefix is kept with its slash, and slash + 6 skips that slash and the five letters:
        // "#a/inbox/b" becomes "#a/INBOX/b".
        out = refstring(s, static_cast<unsigned>(slash + 1 - s)) + "INBOX" + (slash + 6);
        return out;
    }
    out = name;
    return out;
}

refstring& imapquote(refstring& out, const refstring& text)
{
    std::string q;
    for (unsigned i = 0; i < text.length(); i++) {
        char c = text.c_str()[i];
        if (c == '"' || c == '\\')
            q += '\\';
        q += c;
    }
    out = refstring(q.data(), static_cast<unsigned>(q.size()));
    return out;
}

char* strupper(char* text)
{
    for (char* p = text; *p; ++p)
        *p = static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
    return text;
}

refstring& numbertext(refstring& out, unsigned long number)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%lu", number);
    out = buf;
    return out;
}

refstring& reversekey(refstring& out, const refstring& key)
{
    std::string r;
    for (const char* p = key.c_str(); *p; ++p)
        r += static_cast<char>(static_cast<unsigned char>(*p) ^ 0xFF);
    // The length is passed along because a 0xFF byte complements to 0, which would end a plain C
    // string early.
    out = refstring(r.data(), static_cast<unsigned>(r.size()));
    return out;
}

void imapstring(std::string& out, const char* text, size_t length)
{
    bool printable = true;
    size_t nuls = 0;
    for (size_t i = 0; i < length; i++) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == 0)
            nuls++;
        // CR, LF, NUL and 8-bit bytes all fail this test, so one of them is enough to send the
        // whole text as a literal.
        if (c < 0x20 || c > 0x7e)
            printable = false;
    }
    if (printable) {
        out += '"';
        for (size_t i = 0; i < length; i++) {
            if (text[i] == '"' || text[i] == '\\')
                out += '\\';
            out += text[i];
        }
        out += '"';
        return;
    }
    char head[32];
    // The announced count must equal the bytes that follow, or the client loses its place in the
    // reply. Four bytes of which one is NUL are announced as {3}, and the loop below skips that
    // NUL.
    std::snprintf(head, sizeof head, "{%zu}\r\n", length - nuls);
    out += head;
    for (size_t i = 0; i < length; i++)
        if (text[i])
            out += text[i];
}

void imapnstring(std::string& out, const refstring& text)
{
    if (text.isempty())
        out += "NIL";
    else
        imapstring(out, text);
}

int wordcount(const char* text)
{
    int words = 0;
    for (const char* p = text; *p;) {
        // Runs of spaces count as one separator, and leading or trailing ones add no word.
        while (*p == ' ')
            ++p;
        if (!*p)
            break;
        ++words;
        while (*p && *p != ' ')
            ++p;
    }
    return words;
}

bool strayliteral(const std::string& text, size_t end)
{
    // Outside quoted strings, a word that begins with '{' before `end` is a
    // literal that is not one: no atom holds '{'.
    bool quoted = false;
    for (size_t i = 0; i < end && i < text.size(); i++) {
        char c = text[i];
        if (quoted) {
            // Skips the escaped character, so an escaped quote doesn't end the quoted string.
            if (c == '\\' && i + 1 < text.size())
                ++i;
            else if (c == '"')
                quoted = false;
            continue;
        }
        if (c == '"')
            quoted = true;
        else if (c == '{' && (i == 0 || blank(text[i - 1]) || text[i - 1] == '(' || text[i - 1] == '['))
            return true;
    }
    return false;
}

void literalplace(const std::string& text, int words, int& argument, bool& nested, bool& inbrackets)
{
    size_t i = 0, n = text.size();
    // Steps over the command words first, so that they don't count as arguments.
    for (int w = 0; w < words; w++) {
        while (i < n && blank(text[i]))
            ++i;
        while (i < n && !blank(text[i]))
            ++i;
    }
    argument = 0;
    int parens = 0, brackets = 0;
    bool quoted = false, inargument = false;
    for (; i < n; i++) {
        char c = text[i];
        if (quoted) {
            if (c == '\\' && i + 1 < n)
                ++i;
            else if (c == '"')
                quoted = false;
            continue;
        }
        if (blank(c)) {
            // Blanks inside a list or brackets don't end the argument: "(a b) c" holds two
            // arguments, not three.
            if (parens == 0 && brackets == 0)
                inargument = false;
            continue;
        }
        if (!inargument) {
            inargument = true;
            ++argument;
        }
        if (c == '"')
            quoted = true;
        else if (c == '(')
            ++parens;
        else if (c == ')' && parens > 0)
            --parens;
        else if (c == '[')
            ++brackets;
        else if (c == ']' && brackets > 0)
            --brackets;
    }
    // The literal itself starts an argument unless it continues a list.
    if (!inargument)
        ++argument;
    nested = parens > 0 || brackets > 0;
    inbrackets = brackets > 0;
}
