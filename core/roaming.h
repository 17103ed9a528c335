// The roaming table: a client's dotted IPv4 address -> time of its last POP3
// or IMAP4 login (seconds since 1970). POP3 and IMAP4 add after a successful
// login when ROAMING is set; the SMTP relay rules read it; session ends age
// it. Every operation takes lock 3 itself.
#pragma once

#include <cstdint>

#include "core/refstring.h"

void roamingadd(const refstring& address, uint32_t when);
// 1 and the login time when the address is listed, else 0.
int roamingfind(const refstring& address, uint32_t& when);
// Removes every entry older than `maxage` seconds at `now`.
void roamingsweep(uint32_t now, uint32_t maxage);
uint32_t roamingcount();
void roamingempty();
