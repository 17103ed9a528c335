// proxytarget: where an admitted proxy or tunnel client may go. Public IPv4
// addresses are open; every special-purpose block (loopback, 0.0.0.0/8,
// link-local, private, shared, documentation, benchmarking, reserved,
// broadcast ...), multicast and this host's own addresses are closed unless a
// "/=PROXYTARGET" value (address pattern or host name) names the target.
// Tunnels go only to the ports of "/=CONNECTPORTS" (default "443").
#pragma once

#include <cstdint>

#include "core/refstring.h"

class configfile;

// 1 for an address (host byte order) in a range closed by default.
int isinternaladdress(uint32_t address);
// 1 when an interface of this host has the address (host byte order).
int isownaddress(uint32_t address);
// 1 when the client may reach `host` at the dotted address actually
// connected to.
int proxytargetallowed(configfile* config, const refstring& host, const refstring& dotted);
// 1 when a tunnel may go to the port (decimal text). Each "/=CONNECTPORTS"
// value may list several ports, separated by commas or blanks.
int connectportallowed(configfile* config, const refstring& port);
