/*
 * Turns bytes into base64 text and back, writing to an output stream. Both directions collect
 * input in a small group that survives between calls, so data may be split anywhere, and write the
 * group once it is full. A final finish() is needed to write what is still pending. The two text
 * functions run one whole string through this path in memory.
 */
#include "core/base64.h"

#include <cstring>
#include <sstream>

namespace {

const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The value of an alphabet character, or -1.
int sextet(unsigned char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

} // namespace

base64encoder::base64encoder(std::ostream& output, int length)
    : wrap(length > 0), linelength(length), out(output)
{
}

void base64encoder::encodegroup()
{
    int n = count;
    if (n < 3)
        group[2] = 0;
    // The group still holds bytes of the one before, which would leak into the second character.
    // One byte 'M' (77) gives 19 and 16, so "TQ==".
    if (n < 2)
        group[1] = 0;
    out.put(alphabet[group[0] >> 2]);
    out.put(alphabet[((group[0] & 3) << 4) | (group[1] >> 4)]);
    out.put(n < 2 ? '=' : alphabet[((group[1] & 15) << 2) | (group[2] >> 6)]);
    out.put(n < 3 ? '=' : alphabet[group[2] & 63]);
    count = 0;
    column += 4;
    // The column grows by 4, so a length of 76 breaks after 19 groups and a length of 10 after 12
    // characters.
    if (wrap && column >= linelength) {
        out.put('\r');
        out.put('\n');
        column = 0;
    }
}

void base64encoder::encode(const char* data, unsigned length)
{
    for (unsigned i = 0; i < length; i++) {
        group[count++] = static_cast<unsigned char>(data[i]);
        if (count == 3)
            encodegroup();
    }
}

void base64encoder::finish()
{
    if (count > 0)
        encodegroup();
    if (column != 0) {
        out.put('\r');
        out.put('\n');
        column = 0;
    }
    out.flush();
}

base64decoder::base64decoder(std::ostream& output) : out(output) {}

void base64decoder::decodegroup()
{
    int n = count;
    for (int i = n; i < 4; i++)
        group[i] = 0;
    // "TQ==" arrives as 19 and 16: 76 | 1 gives 77, 'M', and with n at 2 nothing more is written.
    out.put(static_cast<char>((group[0] << 2) | (group[1] >> 4)));
    if (n > 2)
        out.put(static_cast<char>(((group[1] << 4) & 255) | (group[2] >> 2)));
    if (n > 3)
        out.put(static_cast<char>(((group[2] << 6) & 255) | group[3]));
    count = 0;
}

void base64decoder::decode(const char* data, unsigned length)
{
    for (unsigned i = 0; i < length; i++) {
        int v = sextet(static_cast<unsigned char>(data[i]));
        if (v < 0)
            continue;
        group[count++] = static_cast<unsigned char>(v);
        if (count == 4)
            decodegroup();
    }
}

void base64decoder::finish()
{
    if (count > 0)
        decodegroup();
    out.flush();
}

std::string base64decodetext(const char* text)
{
    std::ostringstream out;
    base64decoder d(out);
    d.decode(text, static_cast<unsigned>(std::strlen(text)));
    d.finish();
    return out.str();
}

std::string base64encodetext(const char* text)
{
    std::ostringstream out;
    base64encoder e(out, 0);
    e.encode(text, static_cast<unsigned>(std::strlen(text)));
    e.finish();
    std::string s = out.str();
    // finish() ends the text with CR LF even without wrapping; neither is in the alphabet, so only
    // that line end goes.
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
        s.pop_back();
    return s;
}
