// Splits a URL for the HTTP client. No default port is filled in.
#pragma once

#include "core/refstring.h"

// scheme://host:port/path#fragment; the path keeps any query and has no
// leading '/' when an authority was given. All five outputs are always
// assigned. Answers 1, or 0 for a null or empty url (every output "").
int splitURL(const char* url, refstring& scheme, refstring& host, refstring& port,
             refstring& path, refstring& fragment);
