// List files: one address a line, read as one ',' joined text.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/durablefile.h"
#include "platform/nativepath.h"
#include "script/scriptengine.h"

// Answers 0 with out empty when there is no path or the file does not open, and 1 once it was
// opened, even if it holds no entries.
int readlist(refstring& out, const refstring& path)
{
    out = refstring();
    if (path.isempty())
        return 0;
    FILE* f = fopen(nativepath(path.c_str()).c_str(), "rb");
    if (!f)
        return 0;
    std::string list;
    char* line = nullptr;
    size_t capacity = 0;
    ssize_t n;
    // getline allocates the buffer and enlarges it as needed, so one free after the loop is
    // enough, also after the break.
    while ((n = getline(&line, &capacity, f)) > 0) {
        std::string l(line, (size_t)n);
        if (l.back() != '\n')
            break; // a last line without its line end is not taken
        l.pop_back();
        while (!l.empty() && l.back() == '\r')
            l.pop_back();
        // Blanks are trimmed after the CRs, so a line ending in blank, CR, LF loses all three.
        while (!l.empty() && l.back() == ' ')
            l.pop_back();
        if (l.empty() || l[0] == '\r')
            continue;
        if (!list.empty())
            list += ',';
        list += l;
    }
    free(line);
    fclose(f);
    out = refstring(list.data(), (unsigned)list.size());
    return 1;
}

// Writes the form readlist takes: one entry a line, each with its line feed. The text "b,c" d,,e
// gives the two lines "b,c" d and e. A quote protects commas only at the start of an entry; if it
// is never closed, the entry runs to the end of the list.
int writelist(const refstring& list, const refstring& path)
{
    if (path.isempty())
        return 0;
    std::string text;
    const char* p = list.c_str();
    while (*p) {
        const char* start = p;
        if (*p == '"') {
            // a quoted entry may hold commas
            const char* close = p + 1;
            while (*close && *close != '"')
                close++;
            p = *close ? close + 1 : close;
        }
        while (*p && *p != ',')
            p++;
        // Two commas in a row, or one at the start, leave an empty entry, which is skipped.
        if (p > start) {
            text.append(start, (size_t)(p - start));
            text += '\n';
        }
        if (*p == ',')
            p++;
    }
    return writefiledurably(nativepath(path.c_str()), text, 0644) ? 1 : 0;
}
