// The one HTML escaper: text from files, requests or peers put into a page.
#pragma once

#include <string>

#include "core/refstring.h"

// '"' becomes "&quot;", '&' "&amp;", '<' "&lt;", '>' "&gt;" and '\'' "&#39;".
std::string htmlescape(const std::string& text);
refstring htmlescape(const refstring& text);
