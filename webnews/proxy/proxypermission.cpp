/*
 * Decides whether a client may use the proxy by testing its address and host name against
 * configured patterns. proxyclientadmitted() fetches a pattern list through anymatches(), which
 * hands the patterns one by one to proxypatternmatches() until one fits. A null configuration
 * admits nobody.
 */
#include "webnews/proxy/proxypermission.h"

#include <cstring>

#include "core/configfile.h"
#include "core/lists.h"
#include "core/textcase.h"
#include "core/wildcard.h"

namespace {

int anymatches(configfile* config, const char* key, const refstring& address, const refstring& hostname)
{
    stringlist patterns;
    if (!config->getsymbols(patterns, key))
        return 0;
    refstring p;
    while (patterns.popfront(p))
        if (proxypatternmatches(p, address, hostname))
            return 1;
    return 0;
}

} // namespace

int proxypatternmatches(const refstring& pattern, const refstring& address, const refstring& hostname)
{
    // An empty pattern would equal the empty domain of every dotless name.
    if (pattern.isempty())
        return 0;
    const char* dot = std::strchr(hostname.c_str(), '.');
    const char* domain = dot ? dot + 1 : "";
    return pattern.equals(address.c_str()) || wildcardmatchnocase(address.c_str(), pattern.c_str()) ||
           equalsnocase(pattern.c_str(), hostname.c_str()) || equalsnocase(pattern.c_str(), domain) ||
           (!hostname.isempty() && wildcardmatchnocase(hostname.c_str(), pattern.c_str()));
}

int proxyclientadmitted(configfile* config, const refstring& address, const refstring& hostname)
{
    if (!config)
        return 0;
    int permitted = anymatches(config, "/=PROXYPERMIT", address, hostname);
    refstring probe("/=PROXYEXCLUDEFIRST");
    // The symbol's presence is what counts; when it is set, the exclude list is never read.
    if (config->getsymbol(probe))
        return permitted;
    return permitted && !anymatches(config, "/=PROXYEXCLUDE", address, hostname);
}
