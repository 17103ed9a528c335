/*
 * Scans a resolver configuration file line by line and keeps the first two IPv4 nameserver
 * addresses in file order.
 */
#include "platform/resolvconf.h"

#include <arpa/inet.h>
#include <fstream>
#include <sstream>

bool readnameservers(const std::string& path, std::string& primary, std::string& alternate)
{
    std::ifstream in(path);
    if (!in)
        return false;
    std::string found[2];
    int count = 0;
    std::string line;
    while (count < 2 && std::getline(in, line)) {
        std::istringstream words(line);
        std::string keyword, address;
        // A commented-out line has another first word and is skipped; words after the address are
        // ignored.
        if (!(words >> keyword) || keyword != "nameserver" || !(words >> address))
            continue;
        // Only IPv4 servers: the resolver connects over IPv4.
        in_addr parsed;
        if (inet_pton(AF_INET, address.c_str(), &parsed) != 1)
            continue;
        // Counts accepted servers only: an IPv6 line ahead of an IPv4 one still leaves the latter
        // as primary.
        found[count++] = address;
    }
    primary = found[0];
    alternate = found[1];
    return true;
}

bool systemnameservers(std::string& primary, std::string& alternate)
{
    return readnameservers("/etc/resolv.conf", primary, alternate);
}
