/*
 * Parses name-and-value lines in two formats, and edits such a file by commenting out one line and
 * appending another. parsemapline is shared by reading and editing, so the strings a caller got
 * from readmapentries are the ones rewritemap compares when it looks for the line again.
 * rewritemap works on text alone; changemapfile puts the lock, the read and the durable write
 * around it. Neither of them calls mapnameok, so a caller that adds a line has to check the name
 * first.
 */
#include "wardpanel/addressmapfile.h"

#include <cctype>
#include <sys/stat.h>

#include "core/accountsfile.h"
#include "platform/durablefile.h"
#include "platform/sidelock.h"

namespace {

// std::isspace is undefined for negative values other than EOF, and plain char may be signed, so a
// byte such as 0xE9 is made unsigned first.
bool isspacechar(char c)
{
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

std::string trimmedright(std::string_view text)
{
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return std::string(text);
}

std::string blanksforbreaks(const std::string& text)
{
    std::string out = text;
    for (char& c : out)
        if (c == '\r' || c == '\n')
            c = ' ';
    return out;
}

// Calls fn(offset, line) for every whole line of the text, without its line end.
template <typename F> void eachline(const std::string& text, F&& fn)
{
    // A last line without '\n' is still delivered. For "a\r\nb" fn gets offset 0 with "a", then
    // offset 3 with "b"; a true result from fn ends the walk.
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        size_t next = end == std::string::npos ? text.size() : end + 1;
        if (end == std::string::npos)
            end = text.size();
        size_t stop = end > start && text[end - 1] == '\r' ? end - 1 : end;
        if (fn(start, std::string_view(text).substr(start, stop - start)))
            return;
        start = next;
    }
}

} // namespace

bool parsemapline(std::string_view line, mapkind kind, mapentry& entry)
{
    if (line.empty() || line[0] == '#' || line[0] == '\r' || line[0] == '\n')
        return false;
    size_t at = 0;
    if (kind == map_aliases) {
        size_t colon = line.find(':');
        if (colon == 0 || colon == std::string_view::npos)
            return false;
        entry.name = trimmedright(line.substr(0, colon));
        at = colon + 1;
    } else {
        while (at < line.size() && isspacechar(line[at]))
            at++;
        size_t start = at;
        while (at < line.size() && !isspacechar(line[at]))
            at++;
        if (at == start)
            return false;
        entry.name = std::string(line.substr(start, at - start));
        if (at < line.size() && !isspacechar(line[at]))
            return false;
    }
    while (at < line.size() && isspacechar(line[at]))
        at++;
    // The search for '#' starts at the value, so a '#' inside the name does not cut the line. The
    // alias line "bob : alice, carol # staff" gives the name "bob" and the value "alice, carol".
    size_t end = line.find('#', at);
    std::string_view value = line.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    if (value.empty())
        return false;
    entry.value = trimmedright(value);
    return true;
}

std::vector<mapentry> readmapentries(const std::string& text, mapkind kind)
{
    std::vector<mapentry> entries;
    eachline(text, [&](size_t, std::string_view line) {
        mapentry e;
        if (parsemapline(line, kind, e))
            entries.push_back(e);
        return false;
    });
    return entries;
}

bool mapnameok(const std::string& name, mapkind kind)
{
    if (name.empty() || name.size() > 255 || name[0] == '#' || isspacechar(name[0]))
        return false;
    // An alias name may hold inner blanks because ':' ends it; a virtual-user name ends at the
    // first white space, so none is allowed.
    for (char c : name)
        if ((kind == map_aliases && c == ':') || (kind == map_virtusers && isspacechar(c)))
            return false;
    return true;
}

std::string rewritemap(const std::string& old, mapkind kind, const std::string& origname,
                       const std::string& origvalue, bool add, const std::string& name, const std::string& value)
{
    std::string text = old;
    eachline(text, [&](size_t offset, std::string_view line) {
        mapentry e;
        if (!parsemapline(line, kind, e) || e.name != origname || e.value != origvalue)
            return false;
        // One byte is overwritten and none inserted, so the length and the other lines stay as
        // they were: "bob: alice" becomes "#ob: alice". Returning true stops at the first match,
        // so a duplicate further down stays active.
        text[offset] = '#';
        return true;
    });
    if (add) {
        // Without this the new entry would run on from an unfinished last line.
        if (!text.empty() && text.back() != '\n')
            text += "\r\n";
        text += blanksforbreaks(name) + (kind == map_aliases ? ": " : " ") + blanksforbreaks(value) + "\r\n";
    }
    return text;
}

int changemapfile(const std::string& path, mapkind kind, const std::string& origname, const std::string& origvalue,
                  bool add, const std::string& name, const std::string& value)
{
    sidelock lock;
    // Taken before the read, so that read, edit and replacement form one step for everyone who
    // uses the same lock.
    if (!lock.acquire(path, 30000))
        return 0;
    std::string old;
    struct stat st;
    mode_t mode = 0600;
    if (::stat(path.c_str(), &st) == 0) {
        // Going on with empty text after a failed read would replace the whole file by the new
        // line alone.
        if (!readaccountsfile(path, old))
            return 0;
        mode = st.st_mode & 0777;
    }
    std::string text = rewritemap(old, kind, origname, origvalue, add, name, value);
    // Nothing matched and nothing was added; this counts as success and the file is not rewritten.
    if (text == old)
        return 1;
    return writefiledurably(path, text, mode) ? 1 : 0;
}
