/*
 * Looks up a dotted IPv4 address with gethostbyaddr_r and returns its aliases, without the main
 * name.
 */
#include "wardpanel/reversealiases.h"

#include <arpa/inet.h>
#include <netdb.h>

std::vector<std::string> reversealiases(const std::string& dotted)
{
    std::vector<std::string> out;
    in_addr address;
    if (dotted.empty() || inet_pton(AF_INET, dotted.c_str(), &address) != 1)
        return out;
    hostent entry, *result = nullptr;
    char buffer[8192];
    int error = 0;
    if (gethostbyaddr_r(&address, sizeof address, AF_INET, &entry, buffer, sizeof buffer, &result, &error) != 0 ||
        !result)
        return out;
    // The alias list ends with a null pointer; its strings live in the local buffer, so they are
    // copied out.
    for (char** alias = result->h_aliases; alias && *alias; alias++)
        out.push_back(*alias);
    return out;
}
