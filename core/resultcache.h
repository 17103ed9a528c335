// The process-wide result cache of IMAP4 answers and the set of owners whose
// cached answers changed (the IMAP IDLE hint), both under lock 2. Keys and
// owners are lower-cased. An entry is answered only within its lifetime; a
// value over `maxvalue` bytes is not kept, and the values together stay
// under `maxtotal` bytes (an entry that does not fit is not kept). Nothing
// here throws to its caller.
#pragma once

#include <cstdint>

#include "core/refstring.h"

constexpr uint32_t resultcachemaxvalue = 64 * 1024;
constexpr uint64_t resultcachemaxtotal = 32ull * 1024 * 1024;

// Stores key -> value for `owner`, replacing an entry of the same key.
void resultcacheadd(const refstring& key, const refstring& owner, const refstring& value, uint32_t lifetime,
                    uint32_t now);
// 1 and the value when the key is cached and not older than its lifetime at
// `now`, else 0 (value untouched).
int resultcacheget(const refstring& key, refstring& value, uint32_t now);
// Marks the owner changed, moves its change count on and removes every entry
// of that owner.
void resultcacheclear(const refstring& owner);
// Removes every entry older than its lifetime.
void resultcachepurge(uint32_t now);
// 1 when the owner was marked changed (the mark is taken away), else 0.
int resultcachetakechanged(const refstring& owner);
// How often the owner was cleared so far (0: never). Unlike the mark, any
// number of watchers can compare it with what they saw last.
uint32_t resultcachegeneration(const refstring& owner);
// Number of entries and bytes of their values, and emptying the tables
// (program end, tests).
uint32_t resultcachecount();
uint64_t resultcachebytes();
void resultcacheempty();
