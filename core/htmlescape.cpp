/*
 * Walks the text once, so an ampersand it has just written is not escaped again.
 */
#include "core/htmlescape.h"

std::string htmlescape(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        // Attributes may be quoted either way.
        case '\'': out += "&#39;"; break;
        default: out += c;
        }
    }
    return out;
}

refstring htmlescape(const refstring& text)
{
    // The explicit string_view selects the other overload; passing the refstring itself would call
    // this function again.
    std::string out = htmlescape(std::string_view(text.c_str(), text.length()));
    return refstring(out.data(), static_cast<unsigned>(out.size()));
}
