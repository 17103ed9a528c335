// URL text: the decoding of form values and request paths, and the encoding
// of names put into links.
#pragma once

#include <string>
#include <string_view>

#include "core/refstring.h"

// '+' becomes a blank, '%' and two hexadecimal digits the byte they spell;
// a '%' without two digits after it stays as it is; the rest is copied.
std::string urldecode(std::string_view text);
refstring urldecode(const refstring& text);

// A blank becomes '+'; '"', '#', '%', '&', '\'', '+', '<', '>', '?', control
// bytes and bytes above 0x7E become '%' and two upper-case hexadecimal
// digits; the rest is copied. The result is safe inside an HTML attribute.
refstring urlencode(const refstring& text);
