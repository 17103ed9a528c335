/*
 * Replaces separators one for one in a copy, so mail\in becomes mail/in.
 */
#include "platform/nativepath.h"

std::string nativepath(const std::string& path)
{
    std::string out(path);
    for (char& c : out)
        if (c == '\\')
            c = '/';
    return out;
}
