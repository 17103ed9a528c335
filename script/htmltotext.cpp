/*
 * Turns HTML into readable plain text in one pass, without building a tree. Tags either switch a
 * state (title, pre) or add line breaks and rules, and other tags vanish. Text between them is
 * copied with entities replaced and white space folded, as the current state demands.
 */
#include "script/mimeencode.h"

#include <cctype>
#include <cstring>
#include <strings.h>

namespace {

// True when the tag text (after '<') starts with the name followed by a
// blank, '>' or '/'.
bool tagis(const char* tag, const char* name)
{
    size_t n = std::strlen(name);
    if (strncasecmp(tag, name, n) != 0)
        return false;
    char c = tag[n];
    // The character after the name must end it, so "<pre>" is not taken for "p".
    return c == ' ' || c == '>' || c == '/' || c == '\t' || c == '\r' || c == '\n';
}

// Names are compared without regard to case, and the replacement is not scanned again: "&amp;lt;"
// gives "&lt;".
struct entity {
    const char* name;
    const char* text;
};
const entity entities[] = {{"&amp;", "&"},  {"&#39;", "'"},   {"&lt;", "<"},    {"&gt;", ">"},
                           {"&quot;", "\""}, {"&nbsp;", " "}, {"&copy;", "(C)"}, {"&reg;", "(R)"}};

} // namespace

std::string htmltotext(const char* html)
{
    std::string out;
    bool pre = false, title = false, space = false;
    for (const char* p = html; *p;) {
        if (*p == '<') {
            const char* close = std::strchr(p, '>');
            const char* tag = p + 1;
            if (tagis(tag, "title"))
                title = true;
            else if (tagis(tag, "/title"))
                title = false;
            else if (tagis(tag, "pre"))
                pre = true;
            else if (tagis(tag, "/pre"))
                pre = false;
            else if (tagis(tag, "br") || tagis(tag, "p") || tagis(tag, "/p") || tagis(tag, "div") ||
                     tagis(tag, "/div") || tagis(tag, "tr"))
                out += "\n";
            else if (tagis(tag, "li"))
                out += "\n  * ";
            else if (tagis(tag, "hr"))
                out += "\n----------------------------------------\n";
            else if (strncasecmp(tag, "/h", 2) == 0 && std::isdigit(static_cast<unsigned char>(tag[2])))
                out += "\n\n";
            space = false;
            // A '<' without a later '>' ends the conversion; the text after it is dropped.
            if (!close)
                break;
            p = close + 1;
            continue;
        }
        if (title) {
            p++;
            continue;
        }
        if (*p == '&') {
            bool done = false;
            for (const entity& e : entities) {
                size_t n = std::strlen(e.name);
                if (strncasecmp(p, e.name, n) == 0) {
                    out += e.text;
                    p += n;
                    done = true;
                    break;
                }
            }
            // An unknown entity falls through, and its '&' is copied as an ordinary character.
            if (done) {
                space = false;
                continue;
            }
        }
        char c = *p++;
        if (!pre && (c == '\r' || c == '\n' || c == '\t' || c == ' ')) {
            // Runs of white space read as one blank outside <pre>.
            if (!space && !out.empty() && out.back() != '\n')
                out += ' ';
            space = true;
            continue;
        }
        space = false;
        out += c;
    }
    return out;
}
