/*
 * Checks paths in two ways: by their text alone, segment by segment, and by resolving them on
 * disk. joinunder relies on the first and tests the name in the same nativepath form it appends.
 * realbeneath relies on realpath, so a root or path that does not exist gives "".
 */
#include "core/pathcheck.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include "platform/nativepath.h"

namespace {

bool checksegments(const std::string& rawname, bool allowtrailing, bool allowdot)
{
    std::string name = nativepath(rawname);
    if (name.empty() || name[0] == '/')
        return false;
    for (unsigned char c : name)
        if (c < 0x20 || c == 0x7f)
            return false;
    size_t start = 0;
    // The <= allows one more round after a trailing '/': "a/" gives "a", then start 2 equals the
    // size and the segment is empty.
    while (start <= name.size()) {
        size_t end = name.find('/', start);
        if (end == std::string::npos)
            end = name.size();
        std::string seg = name.substr(start, end - start);
        if (seg.empty()) {
            // only a trailing separator may leave an empty last segment
            if (!(allowtrailing && end == name.size() && start == name.size()))
                return false;
        }
        if (seg == ".." || (!allowdot && seg == "."))
            return false;
        start = end + 1;
    }
    return true;
}

} // namespace

bool issaferelative(const std::string& rawname, bool allowtrailing)
{
    return checksegments(rawname, allowtrailing, true);
}

bool issafename(const std::string& name)
{
    return checksegments(name, false, false);
}

std::string joinunder(const std::string& root, const std::string& name)
{
    if (!issaferelative(name))
        return "";
    std::string r = nativepath(root);
    if (!r.empty() && r.back() != '/')
        r += '/';
    return r + nativepath(name);
}

std::string realbeneath(const std::string& root, const std::string& path)
{
    char realroot[PATH_MAX], realfile[PATH_MAX];
    if (root.empty() || path.empty() || !::realpath(root.c_str(), realroot) || !::realpath(path.c_str(), realfile))
        return "";
    std::string r = realroot;
    // Ending the prefix in '/' keeps root /srv/a from accepting /srv/ab; it also refuses the root
    // itself, unless that is "/".
    if (r != "/")
        r += '/';
    if (std::strncmp(realfile, r.c_str(), r.size()) != 0)
        return "";
    return realfile;
}
