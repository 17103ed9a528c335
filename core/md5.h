// The MD5 digest of RFC 1321 (account passwords stored as digests, proxy cache
// file names). Callers print the 16 bytes as 32 lowercase hexadecimal digits.
#pragma once

#include <cstdint>

struct md5context {
    uint32_t state[4];
    uint32_t count[2];          // bits processed, low word first
    unsigned char buffer[64];
};

// Sets the RFC 1321 initial state and a bit count of 0.
void md5init(md5context& context);
// Adds `length` bytes; any number of calls with any lengths.
void md5update(md5context& context, const unsigned char* input, unsigned length);
// Pads, writes the digest (state words as little-endian bytes) and fills the
// whole context with zero bytes.
void md5final(unsigned char digest[16], md5context& context);
