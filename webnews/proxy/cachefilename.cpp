/*
 * Hashes the text and spells the digest in hex, so a '/' in it cannot reach the file name.
 */
#include "webnews/proxy/cachefilename.h"

#include <cstdio>

#include "core/md5.h"

std::string cachefilename(const std::string& target)
{
    md5context context;
    md5init(context);
    md5update(context, reinterpret_cast<const unsigned char*>(target.data()), static_cast<unsigned>(target.size()));
    unsigned char digest[16];
    md5final(digest, context);
    // One byte over 32, for the terminator that the last snprintf writes.
    char hex[33];
    for (int i = 0; i < 16; i++)
        std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    return std::string(hex, 32);
}
