// A strict checker of RFC 3501's grammar for the views the IMAP server
// writes: `body` (without extension data, as we write it) and `envelope`.
// Quoted strings and literals are both accepted, NUL and bare CR or LF
// outside literals are not.
#pragma once

#include <cctype>
#include <string>
#include <strings.h>

namespace imapgrammar {

// A recursive descent parser: each rule consumes text at p and returns false at the first
// mismatch. A failed rule may leave p advanced, so the whole check has to stop there; only take
// and nil can be tried and then followed by an alternative.
class checker {
public:
    explicit checker(const std::string& text) : s(text) {}

    bool body()
    {
        if (!take('('))
            return false;
        // A second '(' means a multipart, as in (body body "MIXED"), with no space between the
        // inner bodies. The depth limit ends the recursion on absurdly nested multiparts: 200
        // levels pass, the next is refused.
        if (peek() == '(') {
            // body-type-mpart = 1*body SP media-subtype
            if (++depth > 200)
                return false;
            while (peek() == '(')
                if (!body())
                    return false;
            depth--;
            std::string subtype;
            return take(' ') && string(&subtype) && take(')');
        }
        std::string type, subtype;
        if (!string(&type) || !take(' ') || !string(&subtype) || !take(' ') || !bodyfields())
            return false;
        // An embedded message adds its envelope, its own body and a line count, a text part only
        // the line count. Other types end after the common fields.
        if (strcasecmp(type.c_str(), "MESSAGE") == 0 && strcasecmp(subtype.c_str(), "RFC822") == 0) {
            if (!take(' ') || !envelope() || !take(' ') || !body() || !take(' ') || !number())
                return false;
        } else if (strcasecmp(type.c_str(), "TEXT") == 0) {
            if (!take(' ') || !number())
                return false;
        }
        return take(')');
    }

    bool envelope()
    {
        if (!take('(') || !nstring() || !take(' ') || !nstring())
            return false;
        for (int i = 0; i < 6; i++)
            if (!take(' ') || !addresses())
                return false;
        return take(' ') && nstring() && take(' ') && nstring() && take(')');
    }

    bool atend() const { return p == s.size(); }

private:
    // The end of the text reads as 0, the same as a NUL byte, and no rule accepts either.
    char peek() const { return p < s.size() ? s[p] : 0; }
    bool take(char c)
    {
        if (peek() != c)
            return false;
        ++p;
        return true;
    }
    bool nil()
    {
        // Only upper case matches. Near the end compare looks at the characters that are left, so
        // a shorter rest simply differs.
        if (s.compare(p, 3, "NIL") != 0)
            return false;
        p += 3;
        return true;
    }
    bool number(unsigned long long* value = nullptr)
    {
        size_t start = p;
        unsigned long long n = 0;
        while (std::isdigit(static_cast<unsigned char>(peek()))) {
            n = n * 10 + static_cast<unsigned>(s[p++] - '0');
            // Testing after each digit keeps n within 32 bits before the next multiplication, so
            // it cannot overflow. 4294967295 passes, 4294967296 does not.
            if (n > 0xFFFFFFFFull)
                return false;
        }
        if (value)
            *value = n;
        return p > start;
    }
    bool string(std::string* out = nullptr)
    {
        std::string v;
        if (take('"')) {
            for (;;) {
                char c = peek();
                if (c == '"')
                    break;
                if (c == 0 || c == '\r' || c == '\n' || static_cast<unsigned char>(c) > 0x7f)
                    return false;
                // A backslash may only precede a quote or another backslash. It is skipped, so v
                // receives the bare character.
                if (c == '\\') {
                    ++p;
                    if (peek() != '"' && peek() != '\\')
                        return false;
                }
                v += s[p++];
            }
            ++p;
        } else if (take('{')) {
            unsigned long long n = 0;
            // A literal such as {5}, CR, LF and five bytes. The count is checked against what is
            // left before anything is copied.
            if (!number(&n) || !take('}') || !take('\r') || !take('\n') || p + n > s.size())
                return false;
            v = s.substr(p, n);
            if (v.find('\0') != std::string::npos)
                return false;
            p += n;
        } else {
            return false;
        }
        if (out)
            *out = v;
        return true;
    }
    bool nstring() { return nil() || string(); }
    bool addresses()
    {
        if (nil())
            return true;
        // An address list is NIL or holds at least one address; "()" is refused.
        if (!take('(') || peek() != '(')
            return false;
        while (take('(')) {
            if (!nstring() || !take(' ') || !nstring() || !take(' ') || !nstring() || !take(' ') || !nstring() ||
                !take(')'))
                return false;
        }
        return take(')');
    }
    bool bodyfields()
    {
        // body-fld-param
        if (!nil()) {
            // Parameters come as name and value pairs, so an odd number of strings fails, and so
            // does an empty list.
            if (!take('(') || !string() || !take(' ') || !string())
                return false;
            while (take(' '))
                if (!string() || !take(' ') || !string())
                    return false;
            if (!take(')'))
                return false;
        }
        // The third string is the transfer encoding, which may not be NIL, unlike the two before
        // it.
        return take(' ') && nstring() && take(' ') && nstring() && take(' ') && string() && take(' ') && number();
    }

    // Only a reference is kept, so the text must outlive the checker.
    const std::string& s;
    size_t p = 0;
    int depth = 0;
};

inline bool validbody(const std::string& text)
{
    checker c(text);
    // Without atend, a valid body followed by stray text would pass.
    return c.body() && c.atend();
}

inline bool validenvelope(const std::string& text)
{
    checker c(text);
    return c.envelope() && c.atend();
}

} // namespace imapgrammar
