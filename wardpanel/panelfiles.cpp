/*
 * Copies a file by holding all of it in memory between reading and writing, and tests whether a
 * path exists, whatever its type.
 */
#include "wardpanel/panelfiles.h"

#include <unistd.h>

#include "core/accountsfile.h"
#include "platform/durablefile.h"
#include "platform/nativepath.h"

int copyfile(const std::string& source, const std::string& destination)
{
    std::string data;
    if (!readaccountsfile(nativepath(source), data))
        return 0;
    return writefiledurably(nativepath(destination), data, 0644) ? 1 : 0;
}

bool fileexists(const std::string& path)
{
    return ::access(nativepath(path).c_str(), F_OK) == 0;
}
