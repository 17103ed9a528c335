/*
 * Turns text and binary data into encoded mail text: quoted-printable, Q-encoded header words and
 * uuencoded blocks. encodeaddress isolates the display name and passes it to encodeword, which
 * runs qpencode in header mode. The uuencoder instead appends to a string owned by the caller,
 * which must outlive it; encode() may be called repeatedly, then end() once after the last data.
 */
#include "script/mimeencode.h"

#include <cstring>

namespace {

const char hexdigits[] = "0123456789ABCDEF";

bool isblank(unsigned char c)
{
    return c == ' ' || c == '\t';
}

} // namespace

std::string qpencode(const char* text, size_t length, bool headermode)
{
    std::string out;
    out.reserve(length + length / 8);
    int column = 1;
    for (size_t i = 0; i < length; i++) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        // The last byte counts as followed by a line end, so a trailing blank is encoded.
        unsigned char next = i + 1 < length ? static_cast<unsigned char>(text[i + 1]) : '\n';
        if (c == '\n') {
            out += '\n';
            column = 1;
            continue;
        }
        if (c == '\r' && next == '\n') {
            out += '\r';
            continue;
        }
        bool encode = c >= 127 || (c == '.' && column == 1) || (isblank(c) && next < 32) ||
                      (c < 32 && c != '\t') || c == '=' ||
                      (headermode && (isblank(c) || c == '?' || c == '_'));
        // Columns count from 1. An encoded byte started at column 73 fills 73 to 75 and a plain
        // one may fill 75, which leaves column 76 for the '=' of the soft break.
        if (!headermode && ((encode && column > 73) || (!encode && column > 75))) {
            out += "=\r\n";
            column = 1;
            // A dot that now starts a line is encoded.
            if (c == '.')
                encode = true;
        }
        if (encode) {
            out += '=';
            out += hexdigits[c >> 4];
            out += hexdigits[c & 15];
            column += 3;
        } else {
            out += static_cast<char>(c);
            column++;
        }
    }
    return out;
}

refstring encodeword(const refstring& charset, int enabled, const refstring& text)
{
    if (!enabled)
        return text;
    bool plain = true;
    for (const char* p = text.c_str(); *p; p++)
        if (static_cast<unsigned char>(*p) >= 127)
            plain = false;
    if (plain)
        return text;
    std::string word = "=?";
    word += charset.isempty() ? "us-ascii" : charset.c_str();
    word += "?q?";
    word += qpencode(text.c_str(), text.length(), true);
    word += "?=";
    return refstring(word.c_str());
}

refstring encodeaddress(const refstring& charset, int enabled, const refstring& entry)
{
    const char* s = entry.c_str();
    const char* lt = std::strchr(s, '<');
    if (!lt)
        return entry;
    std::string name(s, static_cast<size_t>(lt - s));
    while (!name.empty() && name.back() == ' ')
        name.pop_back();
    bool quoted = name.size() >= 2 && name.front() == '"' && name.back() == '"';
    std::string inner = quoted ? name.substr(1, name.size() - 2) : name;
    refstring encoded = encodeword(charset, enabled, refstring(inner.c_str()));
    // An unchanged name keeps the whole entry, quotes included. Otherwise the quotes go and the
    // rest is copied from '<' on: with utf-8, "Café" <a@b> becomes =?utf-8?q?Caf=C3=A9?= <a@b>.
    if (encoded.equals(inner.c_str()))
        return entry;
    return encoded + " " + lt;
}

uuencoder::uuencoder(std::string& output, const refstring& filename) : out(output)
{
    const char* name = filename.c_str();
    const char* slash = std::strrchr(name, '/');
    const char* back = std::strrchr(name, '\\');
    if (back && (!slash || back > slash))
        slash = back;
    out += "begin 644 ";
    out += slash ? slash + 1 : name;
    out += "\r\n";
}

void uuencoder::line(const unsigned char* data, size_t n)
{
    // Zero becomes the grave accent instead of a space, which could get lost at a line end.
    auto ch = [](unsigned v) { return static_cast<char>(v == 0 ? 96 : v + 32); };
    out += ch(static_cast<unsigned>(n) & 63);
    // Missing bytes of the last group count as zero, and the length character tells how many are
    // real: the single byte 65 gives "!00``".
    for (size_t i = 0; i < n; i += 3) {
        unsigned b0 = data[i], b1 = i + 1 < n ? data[i + 1] : 0, b2 = i + 2 < n ? data[i + 2] : 0;
        out += ch(b0 >> 2);
        out += ch(((b0 << 4) | (b1 >> 4)) & 63);
        out += ch(((b1 << 2) | (b2 >> 6)) & 63);
        out += ch(b2 & 63);
    }
    out += "\r\n";
}

void uuencoder::encode(const char* data, size_t length)
{
    carry.append(data, length);
    size_t at = 0;
    while (carry.size() - at >= 45) {
        line(reinterpret_cast<const unsigned char*>(carry.data() + at), 45);
        at += 45;
    }
    // Fewer than 45 bytes stay for the next call or end(): 100 bytes give two lines and leave 10.
    carry.erase(0, at);
}

void uuencoder::end()
{
    if (!carry.empty())
        line(reinterpret_cast<const unsigned char*>(carry.data()), carry.size());
    carry.clear();
    out += "`\r\nend\r\n";
}
