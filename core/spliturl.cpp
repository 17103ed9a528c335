/*
 * Cuts a URL at its separators into scheme, host, port, path and fragment, without decoding or
 * validating them; a query stays in the path.
 */
#include "core/spliturl.h"

#include <cstring>

int splitURL(const char* url, refstring& scheme, refstring& host, refstring& port, refstring& path,
             refstring& fragment)
{
    scheme = "";
    host = "";
    port = "";
    path = "";
    fragment = "";
    if (!url || !*url)
        return 0;

    const char* rest = url;
    // A colon ends a scheme only when it comes before any slash, hash or question mark: "a/b:c"
    // has none.
    size_t cut = strcspn(url, ":/#?");
    if (url[cut] == ':') {
        scheme = refstring(url, static_cast<unsigned>(cut));
        rest = url + cut + 1;
    }

    if (rest[0] == '/' && rest[1] == '/') {
        rest += 2;
        const char* slash = strchr(rest, '/');
        const char* end = slash ? slash : rest + strlen(rest);
        // The search stops at the slash, so a colon in the path is not taken for a port.
        const char* colon = static_cast<const char*>(memchr(rest, ':', static_cast<size_t>(end - rest)));
        if (colon) {
            host = refstring(rest, static_cast<unsigned>(colon - rest));
            port = refstring(colon + 1, static_cast<unsigned>(end - colon - 1));
        } else {
            host = refstring(rest, static_cast<unsigned>(end - rest));
        }
        if (!slash)
            return 1;
        rest = slash + 1;
    }

    const char* hash = strchr(rest, '#');
    if (hash) {
        path = refstring(rest, static_cast<unsigned>(hash - rest));
        fragment = refstring(hash + 1);
    } else {
        path = refstring(rest);
    }
    return 1;
}
