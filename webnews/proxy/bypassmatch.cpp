/*
 * Takes the list apart from the left, one item a round, and compares that item with the host until
 * one matches. An empty item ends the search, and that is also what nextlistitem answers once the
 * list is used up.
 */
#include "webnews/proxy/bypassmatch.h"

#include <cctype>
#include <strings.h>

std::string nextlistitem(const std::string& list, char separator, std::string& rest)
{
    size_t end = list.find(separator);
    std::string item;
    for (size_t i = 0; i < list.size() && i < end; ++i)
        if (!std::isspace(static_cast<unsigned char>(list[i])))
            item += list[i];
    rest.clear();
    if (end != std::string::npos) {
        size_t start = end + 1;
        while (start < list.size() && std::isspace(static_cast<unsigned char>(list[start])))
            start++;
        rest = list.substr(start);
    }
    return item;
}

bool bypassmatch(const std::string& host, const std::string& list)
{
    std::string rest = list;
    for (;;) {
        // Kept apart from rest, since nextlistitem clears its output before it copies the
        // remainder out of its input.
        std::string remaining;
        std::string item = nextlistitem(rest, ',', remaining);
        if (item.empty())
            return false;
        // The length test also keeps the subtraction below from wrapping under zero.
        if (item.find('.') != std::string::npos && item.size() < host.size()) {
            if (strcasecmp(host.c_str() + host.size() - item.size(), item.c_str()) == 0)
                return true;
        } else if (strcasecmp(host.c_str(), item.c_str()) == 0) {
            return true;
        }
        rest = remaining;
    }
}
