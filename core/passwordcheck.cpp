/*
 * Makes and checks stored password texts. storedpassword writes the form matchstoredpassword
 * reads, and both rest on the same md5hex, so a change to its digest or hex case would stop
 * existing entries from matching.
 */
#include "core/passwordcheck.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <openssl/crypto.h>
#include <strings.h>

#include "core/md5.h"
#include "core/textcase.h"

void md5hex(const char* text, unsigned length, char out[33])
{
    md5context context;
    unsigned char digest[16];
    md5init(context);
    md5update(context, reinterpret_cast<const unsigned char*>(text), length);
    md5final(digest, context);
    static const char hexdigits[] = "0123456789abcdef";
    for (int i = 0; i < 16; i++) {
        // High half first: byte 0x3f gives '3', then 'f'.
        out[2 * i] = hexdigits[digest[i] >> 4];
        out[2 * i + 1] = hexdigits[digest[i] & 15];
    }
    out[32] = 0;
}

refstring md5hex(const refstring& text)
{
    char out[33];
    md5hex(text.c_str(), text.length(), out);
    return refstring(out);
}

refstring storedpassword(const refstring& password)
{
    if (password.length() > 0 && password.c_str()[0] == '{')
        return password;
    return "{MD5}" + md5hex(password);
}

namespace {

// Equal lengths are compared in constant time; only the length can leak.
bool sametext(const char* a, size_t alen, const char* b, size_t blen)
{
    return alen == blen && CRYPTO_memcmp(a, b, alen) == 0;
}

} // namespace

int matchstoredpassword(const refstring& stored, const refstring& given)
{
    // Without this an entry of just "{cleartext}" would match an empty password, as both texts
    // would have length 0.
    if (given.isempty())
        return 0;
    const char* s = stored.c_str();
    if (startsnocase(stored.c_str(), "{MD5}") || s[0] != '{') {
        // A '{' here means the {MD5} prefix matched, so strchr finds the '}'; a bare value is used
        // from its start.
        const char* expected = s[0] == '{' ? std::strchr(s, '}') + 1 : s;
        char lowered[33];
        size_t n = std::strlen(expected);
        // Bounds the loop below, which reads 32 characters and fills lowered; an empty stored text
        // ends here too.
        if (n != 32)
            return 0;
        for (size_t i = 0; i < 32; i++)
            lowered[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(expected[i])));
        lowered[32] = 0;
        char digest[33];
        md5hex(given.c_str(), given.length(), digest);
        return sametext(lowered, 32, digest, 32) ? 1 : 0;
    }
    if (startsnocase(stored.c_str(), "{cleartext}")) {
        const char* expected = std::strchr(s, '}') + 1;
        return sametext(expected, std::strlen(expected), given.c_str(), given.length()) ? 1 : 0;
    }
    return 0; // {SHA} and every other scheme cannot log in
}
