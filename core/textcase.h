// Case-insensitive comparisons of protocol words, header names and host
// names (bytes compared through tolower).
#pragma once

#include <cstring>
#include <strings.h>

// True when `text` begins with `prefix`, case ignored.
inline bool startsnocase(const char* text, const char* prefix)
{
    return strncasecmp(text, prefix, std::strlen(prefix)) == 0;
}

// True when the two texts are equal, case ignored.
inline bool equalsnocase(const char* a, const char* b)
{
    return strcasecmp(a, b) == 0;
}
