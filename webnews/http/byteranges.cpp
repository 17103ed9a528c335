#include "webnews/http/byteranges.h"

#include "core/wirenumber.h"

namespace {

std::string_view trimmed(std::string_view v)
{
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t'))
        v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t'))
        v.remove_suffix(1);
    return v;
}

} // namespace

int parsebyterange(std::string_view spec, uint64_t size, std::vector<byterange>& out, size_t maxranges)
{
    out.clear();
    if (size == 0)
        return rangeswhole;
    size_t elements = 0;
    std::vector<byterange> found;
    while (true) {
        size_t comma = spec.find(',');
        std::string_view element = trimmed(spec.substr(0, comma));
        if (!element.empty()) {
            if (++elements > maxranges)
                return rangeswhole;
            size_t dash = element.find('-');
            if (dash == std::string_view::npos)
                return rangeswhole;
            std::string_view a = trimmed(element.substr(0, dash));
            std::string_view b = trimmed(element.substr(dash + 1));
            uint64_t first = 0, last = 0;
            if (a.empty()) {
                // The last N bytes.
                if (!parsedecimal(b, last))
                    return rangeswhole;
                if (last > 0)
                    found.push_back({last >= size ? 0 : size - last, size - 1});
            } else {
                if (!parsedecimal(a, first))
                    return rangeswhole;
                if (b.empty())
                    last = size - 1;
                else if (!parsedecimal(b, last) || last < first)
                    return rangeswhole;
                if (first < size)
                    found.push_back({first, last >= size ? size - 1 : last});
            }
        }
        if (comma == std::string_view::npos)
            break;
        spec.remove_prefix(comma + 1);
    }
    if (elements == 0)
        return rangeswhole;
    if (found.empty())
        return rangesunsatisfiable;
    out = std::move(found);
    return rangespartial;
}
