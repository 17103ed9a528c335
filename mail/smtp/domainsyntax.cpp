/*
 * Checks the form of a mail domain and takes the address out of a bracketed literal. checkdomain
 * gives text that starts with '[' to inet_pton and walks other text label by label. literaladdress
 * strips brackets and prefix without looking at what is left, so its result is known to be an
 * address only after checkdomain has accepted the text.
 */
#include "mail/smtp/domainsyntax.h"

#include <arpa/inet.h>
#include <cctype>
#include <netinet/in.h>

bool isaddressliteral(const std::string& domain)
{
    return domain.size() >= 2 && domain.front() == '[' && domain.back() == ']';
}

std::string literaladdress(const std::string& domain)
{
    if (!isaddressliteral(domain))
        return domain;
    std::string inner = domain.substr(1, domain.size() - 2);
    if (inner.size() > 5 && (inner.compare(0, 5, "IPv6:") == 0 || inner.compare(0, 5, "ipv6:") == 0))
        inner.erase(0, 5);
    return inner;
}

bool checkdomain(std::string& domain)
{
    // The caller's string is changed, even when the result is false. Only one dot goes:
    // "example.org.." keeps an empty last label and is refused below.
    if (!domain.empty() && domain.back() == '.')
        domain.pop_back();
    if (domain.empty() || domain.size() > 255)
        return false;
    if (domain.front() == '[') {
        if (!isaddressliteral(domain))
            return false;
        std::string inner = domain.substr(1, domain.size() - 2);
        unsigned char buffer[sizeof(in6_addr)];
        if (inner.size() > 5 && (inner.compare(0, 5, "IPv6:") == 0 || inner.compare(0, 5, "ipv6:") == 0))
            return inet_pton(AF_INET6, inner.c_str() + 5, buffer) == 1;
        // inet_pton takes only four decimal parts of 0..255.
        return inet_pton(AF_INET, inner.c_str(), buffer) == 1;
    }
    size_t start = 0;
    // With "<=" the empty label after a final dot is still looked at: "a." reaches start 2, equal
    // to the size, and fails.
    while (start <= domain.size()) {
        size_t end = domain.find('.', start);
        if (end == std::string::npos)
            end = domain.size();
        if (end == start || end - start > 63)
            return false;
        if (domain[start] == '-' || domain[end - 1] == '-')
            return false;
        for (size_t i = start; i < end; ++i) {
            unsigned char c = static_cast<unsigned char>(domain[i]);
            if (!std::isalnum(c) && c != '-' && c != '_')
                return false;
        }
        start = end + 1;
    }
    return true;
}
