/*
 * Checks the MD5 functions against a table of known digests, and that finishing leaves the context
 * zeroed. A helper runs init, update and final over a string cut into pieces of a chosen size, and
 * the result is compared as lowercase hex text. Each input is hashed whole and again in several
 * piece sizes around the 64-byte block, because the digest may depend only on the bytes.
 */
#include "core/md5.h"

#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <string>

namespace {

std::string hex(const unsigned char digest[16])
{
    // Holds 32 hex digits and a zero byte. Each snprintf writes two digits and a zero that the
    // next round overwrites, so the last zero ends the text.
    char text[33];
    for (int i = 0; i < 16; i++)
        snprintf(text + i * 2, 3, "%02x", digest[i]);
    return text;
}

// The piece size must be above zero, or the loop would never advance. Empty data makes no update
// call at all, so init and final alone must give its digest.
std::string md5of(const std::string& data, size_t piece)
{
    md5context c;
    md5init(c);
    for (size_t at = 0; at < data.size(); at += piece)
        md5update(c, reinterpret_cast<const unsigned char*>(data.data()) + at,
                  static_cast<unsigned>(std::min(piece, data.size() - at)));
    unsigned char digest[16];
    md5final(digest, c);
    return hex(digest);
}

std::string allbytes()
{
    std::string s;
    for (int i = 0; i < 256; i++)
        s += static_cast<char>(i);
    return s;
}

// Expected digests computed once with Python's hashlib.md5(...).hexdigest().
struct row {
    std::string input;
    const char* digest;
};

// Padding adds one byte and an 8-byte length: 55 + 1 + 8 fills one 64-byte block exactly, while 56
// spills into a second.
const row rows[] = {
    // RFC 1321 test suite
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
    // Padding boundaries and binary input
    {std::string(55, 'x'), "04364420e25c512fd958a70738aa8f72"},
    {std::string(56, 'x'), "668a72d5ba17f08e62dabcafad6db14b"},
    {std::string(63, 'x'), "7dc2ca208106a2f703567bdff99d8981"},
    {std::string(64, 'x'), "c1bb4f81d892b2d57947682aeb252456"},
    {std::string(65, 'x'), "1bc932052302d074bdec39795fe00cf6"},
    {std::string(1000, 'x'), "398533d48111e9f664b1f64cb10c4b63"},
    {allbytes(), "e2c865db4162bed963bfaa9ef6ac18f0"},
};

} // namespace

TEST(md5, digeststable)
{
    for (const row& r : rows) {
        SCOPED_TRACE(r.input.substr(0, 20) + " (" + std::to_string(r.input.size()) + " bytes)");
        // The extra 1 feeds everything in one update and keeps the piece size above zero for the
        // empty input.
        EXPECT_EQ(md5of(r.input, r.input.size() + 1), r.digest);
        // The same digest whatever the pieces fed.
        for (size_t piece : {1, 3, 63, 64, 65})
            EXPECT_EQ(md5of(r.input, piece), r.digest) << "piece " << piece;
    }
}

TEST(md5, finalclearsthecontext)
{
    md5context c;
    md5init(c);
    md5update(c, reinterpret_cast<const unsigned char*>("abc"), 3);
    unsigned char digest[16];
    md5final(digest, c);
    md5context zero;
    memset(&zero, 0, sizeof zero);
    EXPECT_EQ(memcmp(&c, &zero, sizeof c), 0);
}
