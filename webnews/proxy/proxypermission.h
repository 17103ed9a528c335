// proxypermission: which clients may use the proxy and the tunnel, from the
// "/=PROXYPERMIT" and "/=PROXYEXCLUDE" patterns of the web configuration.
// Without a permit pattern nobody is admitted.
#pragma once

#include "core/refstring.h"

class configfile;

// 1 when `pattern` names the client: its address exactly or as a wildcard
// pattern, its host name or domain (the name after its first '.') ignoring
// case, or its host name as a wildcard pattern. An empty pattern names nobody.
int proxypatternmatches(const refstring& pattern, const refstring& address, const refstring& hostname);

// With "/=PROXYEXCLUDEFIRST": admitted when a permit pattern matches.
// Otherwise: when a permit pattern matches and no exclude pattern does.
int proxyclientadmitted(configfile* config, const refstring& address, const refstring& hostname);
