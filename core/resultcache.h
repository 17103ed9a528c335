// The process-wide result cache of IMAP4 answers and the set of owners whose
// cached answers changed (the IMAP IDLE hint), both under lock 2. Keys and
// owners are lower-cased. An entry is answered until a purge removes it,
// even after its lifetime passed. Nothing here throws to its caller.
#pragma once

#include <cstdint>

#include "core/refstring.h"

// Stores key -> value for `owner`, replacing an entry of the same key.
void resultcacheadd(const refstring& key, const refstring& owner, const refstring& value, uint32_t lifetime,
                    uint32_t now);
// 1 and the value when the key is cached, else 0 (value untouched).
int resultcacheget(const refstring& key, refstring& value);
// Marks the owner changed and removes every entry of that owner.
void resultcacheclear(const refstring& owner);
// Removes every entry older than its lifetime.
void resultcachepurge(uint32_t now);
// 1 when the owner was marked changed (the mark is taken away), else 0.
int resultcachetakechanged(const refstring& owner);
// Number of entries, and emptying both tables (program end, tests).
uint32_t resultcachecount();
void resultcacheempty();
