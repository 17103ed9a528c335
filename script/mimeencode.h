// Encoders of the message composer: quoted-printable (RFC 2045), RFC 2047
// words for display names and subjects, uuencoding, and the plain-text
// rendering of an HTML body.
#pragma once

#include <cstddef>
#include <string>

#include "core/refstring.h"

// Quoted-printable text of `length` bytes. Outside header mode lines stay
// within 76 characters through soft breaks ("=" CR LF); in header mode
// blanks, tabs, '?' and '_' are encoded too and lines are not broken.
std::string qpencode(const char* text, size_t length, bool headermode);

// The text unchanged when disabled or when every byte is below 127; else one
// Q-encoded word "=?charset?q?...?=".
refstring encodeword(const refstring& charset, int enabled, const refstring& text);

// An address header entry with only its display name encoded: "Name <a@b>"
// gives an encoded name and the address as it was; a bare address stays.
refstring encodeaddress(const refstring& charset, int enabled, const refstring& entry);

// Lines of a uuencoded block: "begin 644 <name>", lines of at most 45 bytes,
// a line with the grave accent and "end", each ending in CR LF.
class uuencoder {
public:
    uuencoder(std::string& output, const refstring& filename);
    void encode(const char* data, size_t length);
    void end();

private:
    void line(const unsigned char* data, size_t n);
    std::string& out;
    std::string carry;      // bytes short of a whole 45-byte line
};

// The plain rendering of an HTML text for the text alternative.
std::string htmltotext(const char* html);
