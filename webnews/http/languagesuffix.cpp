// The language variant of a directory: "root-de" serves clients that
// prefer German when LANG names "de" and that directory exists.
#include <cctype>
#include <sys/stat.h>

#include "core/configfile.h"
#include "platform/nativepath.h"
#include "webnews/http/httpsession.h"

namespace {

bool isdirectory(const std::string& path)
{
    struct stat sb;
    return ::stat(path.c_str(), &sb) == 0 && S_ISDIR(sb.st_mode);
}

// A tag names a directory: letters, digits and '-' only.
bool plaintag(const std::string& tag)
{
    if (tag.empty())
        return false;
    for (unsigned char c : tag)
        if (!std::isalnum(c) && c != '-')
            return false;
    return true;
}

} // namespace

std::string httpsession::languagesuffix(const std::string& rawdirectory)
{
    std::string languages = config->setting(&configsettings::LANG).c_str();
    if (languages.empty() || acceptlanguage.empty())
        return "";
    std::string directory = nativepath(rawdirectory);
    auto variant = [&](const std::string& tag) {
        return plaintag(tag) && isdirectory(directory + "-" + tag) ? "-" + tag : std::string();
    };
    std::string full, primary;
    bool inprimary = true;
    for (size_t i = 0; i <= acceptlanguage.size(); i++) {
        char c = i < acceptlanguage.size() ? acceptlanguage[i] : ',';
        if (c == ' ')
            continue;
        if (c == '-') {
            full += c;
            inprimary = false;
            continue;
        }
        if (c != ',') {
            full += c;
            if (inprimary)
                primary += c;
            continue;
        }
        // An entry is closed: the full tag, then the primary tag, in LANG.
        if (!full.empty() && languages.find(full) != std::string::npos)
            return variant(full);
        if (!primary.empty() && languages.find(primary) != std::string::npos)
            return variant(primary);
        full.clear();
        primary.clear();
        inprimary = true;
    }
    return "";
}
