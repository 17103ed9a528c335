// Stored passwords of the accounts file and their checks.
#pragma once

#include "core/refstring.h"

// The MD5 digest of `length` bytes of `text` as 32 lower-case hex digits and
// a terminating zero.
void md5hex(const char* text, unsigned length, char out[33]);
refstring md5hex(const refstring& text);

// The stored form of a new password: unchanged when it begins with '{' (it
// names its own scheme), else "{MD5}" and md5hex of it.
refstring storedpassword(const refstring& password);

// 1 when `given` matches the stored form: "{MD5}" (or a bare value, taken as
// hex digits) compares the digest without regard to case, "{cleartext}"
// compares exactly; both in constant time. Every other scheme ("{SHA}"
// among them) and an empty `given` answer 0.
int matchstoredpassword(const refstring& stored, const refstring& given);
