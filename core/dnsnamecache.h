// The DNS-name cache: dotted IPv4 address -> host name (lower-cased), under
// lock 7. Entries expire after `ttl` seconds and the table is bounded: when
// full, expired entries go first, then the whole table is dropped. Lock 7 is
// held only to look up or store, never across a network look-up.
#pragma once

#include <cstdint>

#include "core/refstring.h"

class dnsnamecache {
public:
    static constexpr uint32_t ttl = 3600;
    static constexpr uint32_t maxentries = 8192;

    // 1 and the name when cached and not expired at `now`, else 0.
    static int find(const refstring& address, refstring& name, uint32_t now);
    // Stores the lower-cased name for the address.
    static void store(const refstring& address, const refstring& name, uint32_t now);
    static void clear();
    static uint32_t count();
};
