// The one HTML escaper: text from a request, a file or a peer, made safe to
// write inside element content and inside quoted attribute values.
#pragma once

#include <string>
#include <string_view>

#include "core/refstring.h"

// '&', '<', '>', '"' and '\'' become character references; every other
// byte is copied.
std::string htmlescape(std::string_view text);
refstring htmlescape(const refstring& text);
