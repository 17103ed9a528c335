/*
 * Converts between raw bytes and their URL form in a single pass. The encoder escapes '%' and '+',
 * the two characters the decoder interprets, so decoding its output restores the original bytes.
 */
#include "core/urlcodec.h"

#include <string>

namespace {

int hexvalue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace

std::string urldecode(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); i++) {
        char c = text[i];
        if (c == '+')
            out += ' ';
        else if (c == '%' && i + 2 < text.size() && hexvalue(text[i + 1]) >= 0 && hexvalue(text[i + 2]) >= 0) {
            // "%41" gives 4 * 16 + 1 = 65, an 'A'. The result is not examined again, so "%2541"
            // becomes "%41".
            out += static_cast<char>(hexvalue(text[i + 1]) * 16 + hexvalue(text[i + 2]));
            i += 2;
        } else
            out += c;
    }
    return out;
}

refstring urldecode(const refstring& text)
{
    std::string out = urldecode(std::string_view(text.c_str(), text.length()));
    // Passing the length keeps a NUL decoded from "%00" and what follows it.
    return refstring(out.data(), static_cast<unsigned>(out.size()));
}

refstring urlencode(const refstring& text)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    const char* t = text.c_str();
    size_t len = text.length();
    out.reserve(len);
    for (size_t i = 0; i < len; i++) {
        // Unsigned, so that bytes from 0x80 up compare above 0x7e and index the digits correctly:
        // 0xE9 becomes "%E9".
        unsigned char c = static_cast<unsigned char>(t[i]);
        if (c == ' ')
            out += '+';
        else if (c < 0x20 || c > 0x7e || c == '"' || c == '#' || c == '%' || c == '&' || c == '\'' || c == '+' ||
                 c == '<' || c == '>' || c == '?') {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 15];
        } else
            out += static_cast<char>(c);
    }
    return refstring(out.data(), static_cast<unsigned>(out.size()));
}
