// proxycache: the proxy's copies of upstream answers on disk. A copy is the
// whole answer as received (status line, head without hop-by-hop lines,
// body) in the cache directory under the MD5 name of its absolute URL
// (cachefilename). It is written under a unique name in "incoming" and
// committed by rename(2), so readers see only complete copies and a newer
// copy replaces the old one.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

class configfile;

// The CACHE directory with '/' separators.
std::string cachedirectory(configfile* config);
// "/=CACHEMAX" megabytes (default 1024) in bytes.
uint64_t cachemaxbytes(configfile* config);

// 1 when the committed copy at `path` may be used: it exists, is not
// empty, and is not stale by its Expires (earlier than when it was stored)
// or Cache-Control max-age (stored longer ago). `datetext` gets its
// Last-Modified value (else its Date), `datetime` that date (else the
// file's time). An empty, unreadable or stale copy is removed; 0.
int judgecachecopy(const std::string& path, time_t now, time_t& datetime, std::string& datetext);

// A new file in the "incoming" directory for a copy of `name`, opened with
// O_EXCL under a name no other writer has: its descriptor and path, or -1.
int opencacheincoming(const std::string& cachedir, const std::string& name, std::string& path);
// Moves a finished incoming copy to its committed name: 1, or 0 (removed).
int commitcachecopy(const std::string& incoming, const std::string& cachedir, const std::string& name);

// Removes every file of the cache directory and of "incoming" older than
// `maxage` seconds, then the oldest committed copies until the rest fit in
// `maxbytes`. Answers how many were removed.
int prunecache(const std::string& cachedir, time_t maxage, uint64_t maxbytes, time_t now);
