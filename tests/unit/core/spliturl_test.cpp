/*
 * Runs splitURL over a table of URLs and compares the five parts it fills in: scheme, host, port,
 * path and fragment. It also pins the answer 0 for an empty or null URL.
 */
#include "core/spliturl.h"

#include <gtest/gtest.h>
#include <string>

namespace {

// One URL and its expected parts. A missing part is written as "" and not as null, because
// EXPECT_STREQ tells the two apart.
struct row {
    const char* url;
    const char* scheme;
    const char* host;
    const char* port;
    const char* path;
    const char* fragment;
};

// Cross-checked once against Python's urllib.parse.urlsplit: scheme and
// fragment agree; host and port are its netloc cut at the first ':'; the
// path is its path without the '/' that follows the authority, with '?' and
// its query kept.
const row rows[] = {
    {"ftp://h:2121/a/b?x=1#top", "ftp", "h", "2121", "a/b?x=1", "top"},
    {"ftp://h", "ftp", "h", "", "", ""},
    {"ftp://h/p:q", "ftp", "h", "", "p:q", ""},
    {"ftp://:21/", "ftp", "", "21", "", ""},
    {"h:80/x", "h", "", "", "80/x", ""},
    {"mailto:someone", "mailto", "", "", "someone", ""},
    {"http://www.example.com/index.html", "http", "www.example.com", "", "index.html", ""},
    {"https://user@host:8443/p/q;r?s=t#frag", "https", "user@host", "8443", "p/q;r?s=t", "frag"},
    {"http://h:8080", "http", "h", "8080", "", ""},
    {"/local/path#x", "", "", "", "/local/path", "x"},
    {"//host/p", "", "host", "", "p", ""},
    {"x", "", "", "", "x", ""},
    {"a#b#c", "", "", "", "a", "b#c"},
    {"?q:1", "", "", "", "?q:1", ""},
};

} // namespace

TEST(spliturl, table)
{
    for (const row& r : rows) {
        SCOPED_TRACE(r.url);
        // Starting from junk proves that every part is written, even one the URL lacks: "x" must
        // leave scheme, host, port and fragment empty.
        refstring scheme("junk"), host("junk"), port("junk"), path("junk"), fragment("junk");
        EXPECT_EQ(splitURL(r.url, scheme, host, port, path, fragment), 1);
        EXPECT_STREQ(scheme.c_str(), r.scheme);
        EXPECT_STREQ(host.c_str(), r.host);
        EXPECT_STREQ(port.c_str(), r.port);
        EXPECT_STREQ(path.c_str(), r.path);
        EXPECT_STREQ(fragment.c_str(), r.fragment);
    }
}

TEST(spliturl, emptyurl)
{
    refstring scheme("s"), host("h"), port("p"), path("x"), fragment("f");
    // The call answers 0 but still clears all five outputs, so a caller that ignores the answer
    // sees no leftovers from an earlier URL.
    EXPECT_EQ(splitURL("", scheme, host, port, path, fragment), 0);
    EXPECT_STREQ(scheme.c_str(), "");
    EXPECT_STREQ(host.c_str(), "");
    EXPECT_STREQ(port.c_str(), "");
    EXPECT_STREQ(path.c_str(), "");
    EXPECT_STREQ(fragment.c_str(), "");
    EXPECT_EQ(splitURL(nullptr, scheme, host, port, path, fragment), 0);
}
