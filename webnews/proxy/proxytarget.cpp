/*
 * Limits where the proxy may connect. proxytargetallowed() parses the address, lets it through
 * when it is neither in a special-purpose block nor found among this machine's own, and otherwise
 * requires a matching /=PROXYTARGET value. connectportallowed() separately checks a port against
 * /=CONNECTPORTS. IPv4 addresses are compared as integers in host byte order.
 */
#include "webnews/proxy/proxytarget.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <string>

#include "core/configfile.h"
#include "core/lists.h"
#include "core/textcase.h"
#include "core/wildcard.h"

namespace {

bool inrange(uint32_t address, uint32_t network, int bits)
{
    uint32_t mask = bits == 0 ? 0 : ~0u << (32 - bits);
    return (address & mask) == (network & mask);
}

} // namespace

int isinternaladdress(uint32_t a)
{
    // Every block of the IANA IPv4 special-purpose address registry, and multicast.
    static const struct {
        uint32_t network;
        int bits;
    } blocks[] = {
        {0x00000000u, 8},  // "this network"
        {0x0a000000u, 8},  // private
        {0x64400000u, 10}, // shared address space
        {0x7f000000u, 8},  // loopback
        {0xa9fe0000u, 16}, // link-local
        {0xac100000u, 12}, // private
        {0xc0000000u, 24}, // IETF protocol assignments
        {0xc0000200u, 24}, // documentation (TEST-NET-1)
        {0xc01fc400u, 24}, // AS112
        {0xc034c100u, 24}, // AMT
        {0xc0586300u, 24}, // 6to4 relay anycast
        {0xc0a80000u, 16}, // private
        {0xc0af3000u, 24}, // AS112 direct delegation
        {0xc6120000u, 15}, // benchmarking
        {0xc6336400u, 24}, // documentation (TEST-NET-2)
        {0xcb007100u, 24}, // documentation (TEST-NET-3)
        {0xe0000000u, 4},  // multicast
        {0xf0000000u, 4},  // reserved, with the limited broadcast address
    };
    for (const auto& b : blocks)
        if (inrange(a, b.network, b.bits))
            return 1;
    return 0;
}

int isownaddress(uint32_t address)
{
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return 0;
    int found = 0;
    for (ifaddrs* i = list; i && !found; i = i->ifa_next)
        if (i->ifa_addr && i->ifa_addr->sa_family == AF_INET &&
            ntohl(reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr) == address)
            found = 1;
    freeifaddrs(list);
    return found;
}

int proxytargetallowed(configfile* config, const refstring& host, const refstring& dotted)
{
    in_addr a{};
    // inet_pton takes dotted IPv4 text here; a host name or an IPv6 address is refused.
    if (inet_pton(AF_INET, dotted.c_str(), &a) != 1)
        return 0;
    uint32_t address = ntohl(a.s_addr);
    if (!isinternaladdress(address) && !isownaddress(address))
        return 1;
    stringlist values;
    if (!config || !config->getsymbols(values, "/=PROXYTARGET"))
        return 0;
    refstring v;
    // The address may match by wildcard, the host name just as a whole, ignoring case.
    while (values.popfront(v))
        if (v.equals(dotted.c_str()) || wildcardmatchnocase(dotted.c_str(), v.c_str()) ||
            equalsnocase(v.c_str(), host.c_str()))
            return 1;
    return 0;
}

int connectportallowed(configfile* config, const refstring& port)
{
    stringlist values;
    if (!config || !config->getsymbols(values, "/=CONNECTPORTS"))
        return port.equals("443") ? 1 : 0;
    refstring v;
    while (values.popfront(v)) {
        std::string list = v.c_str();
        size_t start = 0;
        while (start < list.size()) {
            size_t end = list.find_first_of(", \t", start);
            if (end == std::string::npos)
                end = list.size();
            // Whole entries are compared as text, so port 44 does not match 443. In "443, 563" the
            // entries span 0 to 3 and 5 to 8; the empty one at 4, between comma and space, is
            // skipped.
            if (end > start && list.compare(start, end - start, port.c_str()) == 0)
                return 1;
            start = end + 1;
        }
    }
    return 0;
}
