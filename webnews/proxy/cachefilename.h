// Names of proxy-cache files and entity tags: the MD5 digest of a URL.
#pragma once

#include <string>

// The 32 lower-case hexadecimal digits of the MD5 digest of `target`'s bytes.
std::string cachefilename(const std::string& target);
