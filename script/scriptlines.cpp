/*
 * Turns script text into an indexed list of logical lines. loadscriptlines reads the whole file
 * and passes the text on to splitscriptlines, which trims each physical line and collects
 * continued ones in a buffer until the line is complete. Both empty the caller's vector first, so
 * results of two calls never mix.
 */
#include "script/scriptlines.h"

#include <cctype>
#include <cstdio>

#include "platform/nativepath.h"

void splitscriptlines(const std::string& text, std::vector<refstring>& lines)
{
    lines.clear();
    std::string logical;
    size_t pos = 0;
    for (;;) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos)
            break; // the run ends here: an unterminated last line is not executed
        std::string physical = text.substr(pos, end - pos);
        pos = end + 1;
        while (!physical.empty() && physical.back() == '\r')
            physical.pop_back();
        while (!physical.empty() && isspace((unsigned char)physical.back()))
            physical.pop_back();
        // Blanks go before and after the semicolons, each in a single pass: "x ;; " becomes "x",
        // but "x; ;" keeps its first semicolon.
        while (!physical.empty() && physical.back() == ';')
            physical.pop_back();
        while (!physical.empty() && isspace((unsigned char)physical.back()))
            physical.pop_back();
        // Only a '#' in the first column counts, since leading blanks are still there.
        if (!physical.empty() && physical[0] == '#')
            continue; // a comment, also inside a continued line
        // Tested after trimming, so blanks behind the backslash do no harm. Blanks that start the
        // next physical line are kept in the joined text.
        if (!physical.empty() && physical.back() == '\\') {
            physical.pop_back();
            logical += physical;
            continue;
        }
        logical += physical;
        size_t lead = 0;
        while (lead < logical.size() && isspace((unsigned char)logical[lead]))
            lead++;
        // Blank lines give empty entries, while comments and joined lines give none, so an index
        // is not a line number of the file.
        lines.emplace_back(logical.data() + lead, (unsigned)(logical.size() - lead));
        logical.clear();
    }
}

bool loadscriptlines(const refstring& path, std::vector<refstring>& lines)
{
    lines.clear();
    FILE* f = fopen(nativepath(path.c_str()).c_str(), "rb");
    if (!f)
        return false;
    std::string text;
    char buffer[8192];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, f)) > 0)
        text.append(buffer, n);
    // fread answers 0 for the end of the file and for an error alike; ferror tells them apart and
    // must be asked before fclose.
    bool ok = !ferror(f);
    fclose(f);
    if (ok)
        splitscriptlines(text, lines);
    return ok;
}
