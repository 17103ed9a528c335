#include "core/htmlescape.h"

std::string htmlescape(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '"': out += "&quot;"; break;
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        // Attributes may be quoted either way.
        case '\'': out += "&#39;"; break;
        default: out += c;
        }
    }
    return out;
}

refstring htmlescape(const refstring& text)
{
    std::string out = htmlescape(std::string(text.c_str(), text.length()));
    return refstring(out.data(), static_cast<unsigned>(out.size()));
}
