/*
 * Turns a Range list into byte ranges, and compares entity tags for conditional requests. The
 * range parser walks its text comma by comma, clamps each usable element to the file's size, then
 * sorts and joins what it found. Any element it cannot accept returns early, with the caller's
 * vector left empty. Both list walkers view the caller's text without copying it and skip empty
 * elements.
 */
#include "webnews/http/byteranges.h"

#include <algorithm>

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
        // Without a comma left, substr(0, npos) takes the rest of the text as the last element.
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
                // With size 1000, "-200" gives 800 to 999 and "-5000" gives 0 to 999. "-0" adds no
                // range but still counts as an element, so alone it ends as unsatisfiable.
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
    // Many overlapping ranges would send the file many times over.
    std::sort(found.begin(), found.end(), [](const byterange& a, const byterange& b) { return a.first < b.first; });
    // Sorted by first byte, a range can only touch the last one joined: 0-99 and 100-199 become
    // 0-199. The + 1 cannot overflow, since each last is at most size - 1.
    for (const byterange& r : found) {
        if (!out.empty() && r.first <= out.back().last + 1)
            out.back().last = std::max(out.back().last, r.last);
        else
            out.push_back(r);
    }
    return rangespartial;
}

bool etaglistmatches(std::string_view list, std::string_view tag)
{
    auto weakless = [](std::string_view t) {
        if (t.size() >= 2 && t[0] == 'W' && t[1] == '/')
            t.remove_prefix(2);
        return t;
    };
    // The prefix is taken off both sides, so W/"a" and "a" match either way round.
    tag = weakless(tag);
    while (true) {
        size_t comma = list.find(',');
        std::string_view element = trimmed(list.substr(0, comma));
        if (element == "*" || (!element.empty() && weakless(element) == tag))
            return true;
        if (comma == std::string_view::npos)
            return false;
        list.remove_prefix(comma + 1);
    }
}
