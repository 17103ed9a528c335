#include "core/userrecord.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

refstring accountkey(const refstring& name)
{
    refstring key = name.replacechar('@', '|');
    key.lower();
    return key;
}

refstring accountnameofkey(const refstring& key)
{
    return key.replacechar('|', '@');
}

bool issafeaccountname(const refstring& name)
{
    unsigned len = name.length();
    // Longer names are skipped when the file is read (and no file system
    // takes them as a directory name): the next save would drop the account.
    if (len == 0 || len > 255)
        return false;
    const char* s = name.c_str();
    if (std::strlen(s) != len) // an embedded NUL
        return false;
    if (len == 1 && s[0] == '.')
        return false;
    for (unsigned i = 0; i < len; i++) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x20 || c == 0x7f || c == '/' || c == '\\')
            return false;
        if (c == '.' && i + 1 < len && s[i + 1] == '.')
            return false;
    }
    return true;
}

namespace {

enum fieldkind { textfield, longtextfield, decimalfield, hexfield };

struct fieldspec {
    fieldkind kind;
    refstring userrecord::*text;
    uint32_t userrecord::*unsignednumber;
    int32_t userrecord::*signednumber;
};

// File order of the 16 fields; index 0 is the name, held outside the record.
const fieldspec fields[16] = {
    {textfield, nullptr, nullptr, nullptr},
    {textfield, &userrecord::password, nullptr, nullptr},
    {decimalfield, nullptr, nullptr, &userrecord::state},
    {decimalfield, nullptr, nullptr, &userrecord::level},
    {decimalfield, nullptr, nullptr, &userrecord::catchall},
    {textfield, &userrecord::owner, nullptr, nullptr},
    {longtextfield, &userrecord::altnames, nullptr, nullptr},
    {decimalfield, nullptr, &userrecord::quota1, nullptr},
    {decimalfield, nullptr, &userrecord::quota2, nullptr},
    {hexfield, nullptr, &userrecord::rights, nullptr},
    {textfield, &userrecord::referral, nullptr, nullptr},
    {textfield, &userrecord::fullname, nullptr, nullptr},
    {hexfield, nullptr, &userrecord::flags, nullptr},
    {hexfield, nullptr, &userrecord::subrights, nullptr},
    {decimalfield, nullptr, &userrecord::subquota1, nullptr},
    {decimalfield, nullptr, &userrecord::subquota2, nullptr},
};

constexpr size_t maxtextfield = 255;

// Trailing blanks dropped, then every '|' back to ':'.
refstring cleantext(const std::string& raw)
{
    size_t len = raw.size();
    while (len > 0 && raw[len - 1] == ' ')
        len--;
    std::string out = raw.substr(0, len);
    for (char& c : out)
        if (c == '|')
            c = ':';
    return refstring(out.data(), static_cast<unsigned>(out.size()));
}

// ':' cannot stand inside a field; CR and LF would end the line and let a
// field forge further accounts, and no reader could get them back anyway.
void appendtext(std::string& out, const char* s)
{
    for (; *s; s++) {
        char c = *s;
        if (c == ':')
            c = '|';
        else if (c == '\r' || c == '\n')
            c = ' ';
        out += c;
    }
}

} // namespace

int parseaccountline(const char* line, size_t length, refstring& name, userrecord& record)
{
    // The line is text: it ends at a NUL as at its line end.
    const void* nul = std::memchr(line, 0, length);
    if (nul)
        length = static_cast<size_t>(static_cast<const char*>(nul) - line);
    if (length == 0 || line[0] == '#')
        return 0;

    // Every empty field gets one blank, so "::" never appears.
    std::string padded;
    padded.reserve(length + 16);
    for (size_t i = 0; i < length; i++) {
        padded += line[i];
        if (line[i] == ':' && i + 1 < length && line[i + 1] == ':')
            padded += ' ';
    }

    userrecord rec;
    std::string rawname;
    const char* p = padded.c_str();
    size_t pos = 0;
    int read = 0;
    for (int f = 0; f < 16; f++) {
        const fieldspec& spec = fields[f];
        if (spec.kind == textfield || spec.kind == longtextfield) {
            size_t end = pos;
            while (p[end] && p[end] != ':' && p[end] != '\r' && p[end] != '\n')
                end++;
            size_t n = end - pos;
            if (n == 0 || (spec.kind == textfield && n > maxtextfield))
                break;
            std::string raw(p + pos, n);
            if (f == 0)
                rawname = raw;
            else
                rec.*spec.text = cleantext(raw);
            pos = end;
        } else {
            char* end = nullptr;
            unsigned long long v = std::strtoull(p + pos, &end, spec.kind == hexfield ? 16 : 10);
            if (end == p + pos)
                break;
            if (spec.signednumber)
                rec.*spec.signednumber = static_cast<int32_t>(static_cast<uint32_t>(v));
            else
                rec.*spec.unsignednumber = static_cast<uint32_t>(v);
            pos = static_cast<size_t>(end - p);
        }
        read++;
        if (p[pos] != ':')
            break;
        pos++;
    }
    if (read < 2)
        return 0;
    refstring n = cleantext(rawname);
    if (!issafeaccountname(n))
        return 0;
    name = n;
    record = rec;
    return 1;
}

refstring formataccountline(const refstring& key, const userrecord& rec, bool backup)
{
    refstring name = accountnameofkey(key);
    std::string out;
    out.reserve(128 + rec.altnames.length());
    char num[16];
    auto text = [&](const refstring& s) {
        appendtext(out, s.c_str());
        out += ':';
    };
    // A reader stops at a text field over 255 characters and every later
    // field falls back to its default (the fan-out flag among them), so
    // the file never gets a longer one.
    auto shorttext = [&](const refstring& s) {
        size_t from = out.size();
        appendtext(out, s.c_str());
        if (out.size() - from > maxtextfield)
            out.resize(from + maxtextfield);
        out += ':';
    };
    auto number = [&](const char* fmt, auto v) {
        std::snprintf(num, sizeof num, fmt, v);
        out += num;
        out += ':';
    };

    text(name);
    if (rec.password.length() > 0 && rec.password.c_str()[0] == '{')
        text(rec.password);
    else
        text("{MD5}" + rec.password);
    number("%d", rec.state);
    number("%d", rec.level);
    number("%d", rec.catchall);
    shorttext(rec.owner);
    text(rec.altnames);
    number("%u", rec.quota1);
    number("%u", rec.quota2);
    number("%x", rec.rights);
    shorttext(rec.referral);
    shorttext(rec.fullname.isempty() && !backup ? name : rec.fullname);
    number("%x", rec.flags);
    number("%x", rec.subrights);
    number("%u", rec.subquota1);
    std::snprintf(num, sizeof num, "%u", rec.subquota2);
    out += num;
    out += "\r\n";
    return refstring(out.data(), static_cast<unsigned>(out.size()));
}
