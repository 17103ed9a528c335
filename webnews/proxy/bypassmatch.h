// bypassmatch: the "/=BYPASSPROXY" list (host names or domain suffixes,
// separated by commas) that the proxy serves locally instead of forwarding.
#pragma once

#include <string>

// The text up to `separator` with every white-space character removed; `rest`
// gets what follows the separator, leading white space skipped (empty when
// there is no separator).
std::string nextlistitem(const std::string& list, char separator, std::string& rest);

// True when `host` matches an item, the list read up to its first empty
// item: an item with a '.' that is shorter than the host matches the end of
// the host; any other item the whole host (both ignoring case).
bool bypassmatch(const std::string& host, const std::string& list);
