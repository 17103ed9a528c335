// IMAP flag names and the bits of the status header's flag word.
#pragma once

#include <cstdint>
#include <string>

// The bits of the settable flags named in a list such as "(\Seen $USER1)"
// (names compared ignoring case; unknown names count for nothing).
uint32_t imapflagbits(const std::string& list);
// Appends "FLAGS (...)": \Seen or \Unseen, then the names of the set bits
// (\Recent only when withrecent).
void imapflaglist(std::string& out, uint32_t word, bool seen, bool withrecent);
