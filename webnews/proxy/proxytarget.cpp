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
    return inrange(a, 0x7f000000u, 8) ||  // loopback
           inrange(a, 0x00000000u, 8) ||  // "this network"
           inrange(a, 0xa9fe0000u, 16) || // link-local
           inrange(a, 0x0a000000u, 8) || inrange(a, 0xac100000u, 12) || inrange(a, 0xc0a80000u, 16) ||
           inrange(a, 0x64400000u, 10) || // shared address space
           inrange(a, 0xe0000000u, 4);    // multicast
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
    if (inet_pton(AF_INET, dotted.c_str(), &a) != 1)
        return 0;
    uint32_t address = ntohl(a.s_addr);
    if (!isinternaladdress(address) && !isownaddress(address))
        return 1;
    stringlist values;
    if (!config || !config->getsymbols(values, "/=PROXYTARGET"))
        return 0;
    refstring v;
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
            if (end > start && list.compare(start, end - start, port.c_str()) == 0)
                return 1;
            start = end + 1;
        }
    }
    return 0;
}
