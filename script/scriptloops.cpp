// Selections, loops and row statements. Built: select file with the row
// edits and commit, select ldap with its result loop, the endless loop and
// the line loop, next and break.
// Remote mailboxes, ODBC and the other loop kinds are recognised and
// refused with a debug-log line; a refused loop's body is skipped up to its
// "next" as for a loop with nothing to iterate.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/nativepath.h"
#include "script/argpattern.h"
#include "script/scriptengine.h"
#include "script/scriptldap.h"

namespace {

enum { kindnone, kindendless, kindline, kindresult };

bool startswith(const char* text, const char* prefix)
{
    return strncmp(text, prefix, strlen(prefix)) == 0;
}

const char* const selectpatterns[] = {"select po%s %[^\r\n]", "select ima%s %[^\r\n]", "select odbc %[^\r\n]"};

// A line cut at the delimiter into fields (trailing blanks dropped; white
// space after a delimiter skipped unless the delimiter is a blank).
std::vector<std::string> cutrow(const std::string& line, char delimiter)
{
    std::vector<std::string> out;
    std::string field;
    auto finish = [&] {
        while (!field.empty() && field.back() == ' ')
            field.pop_back();
        out.push_back(field);
        field.clear();
    };
    for (size_t i = 0; i < line.size(); i++) {
        if (line[i] != delimiter) {
            field += line[i];
            continue;
        }
        finish();
        if (delimiter != ' ')
            while (i + 1 < line.size() && (line[i + 1] == ' ' || line[i + 1] == '\t'))
                i++;
    }
    if (!field.empty() || out.empty())
        finish();
    return out;
}

} // namespace

void scriptengine::resetloops()
{
    for (selection& s : selections)
        s = selection();
    for (looprecord& r : loopstack)
        r = looprecord();
}

int scriptengine::loopstatement(const char* line)
{
    std::vector<refstring> fields;
    for (const char* pattern : selectpatterns)
        if (argmatch(line, pattern, fields)) {
            debuglog("Script '" + runningscript + "': statement 'select' is not available; line ignored");
            return 1;
        }
    selection& here = selections[loopdepth];
    if (argmatch(line, "select ldap %[^\r\n]", fields)) {
        ldapselect(*this, here, fields[0]);
        return 1;
    }
    if (argmatch(line, "select fil%s %[^\r\n]", fields)) {
        here = selection();
        if (startswith(fields[0].c_str(), "e(")) {
            std::vector<refstring> d;
            argpattern(fields[0].c_str(), "e(%255[^)]", d);
            refstring delimiter = expandvars(unquote(d[0], '"', 1));
            if (!delimiter.isempty())
                here.delimiter = delimiter.c_str()[0];
        }
        here.listfile = scriptpath(rootdir, expandvars(unquote(fields[1], '"', 1)));
        bytecount = 0;
        if (FILE* f = here.listfile.isempty() ? nullptr : fopen(nativepath(here.listfile.c_str()).c_str(), "rb")) {
            char* buffer = nullptr;
            size_t capacity = 0;
            ssize_t n;
            while ((n = getline(&buffer, &capacity, f)) > 0) {
                bytecount += (uint32_t)n;
                std::string l(buffer, (size_t)n);
                if (!l.empty() && l.back() == '\n')
                    l.pop_back();
                while (!l.empty() && l.back() == '\r')
                    l.pop_back();
                while (!l.empty() && l.back() == ' ')
                    l.pop_back();
                here.lines.push_back(l);
                setvar(refstring(std::to_string(here.lines.size()).c_str()), refstring(l.c_str()));
            }
            free(buffer);
            fclose(f);
        }
        setvar("#", formatnumber((double)here.lines.size()));
        return 1;
    }
    if (argmatch(line, "for each %[^\r\n]", fields) || argmatch(line, "foreach %[^\r\n]", fields)) {
        if (level + 1 >= maxlevels || loopdepth + 1 > maxloops) {
            // Only this line is refused; the script goes on.
            debuglog("Script '" + runningscript + "': blocks nested deeper than 32 levels; line ignored");
            return 1;
        }
        const char* what = fields[0].c_str();
        looprecord& loop = loopstack[++loopdepth];
        loop = looprecord();
        loop.resume = nextline;
        loop.iteration = 1;
        loop.blocklevel = ++level;
        setvar("#", "1");
        if (startswith(what, "loop")) {
            loop.kind = kindendless;
            levels[level] = levelrunning;
        } else if (startswith(what, "row") || startswith(what, "line")) {
            loop.kind = kindline;
            selection& s = selections[loopdepth - 1];
            s.current = 0;
            levels[level] = s.lines.empty() ? levelskipping : levelrunning;
            if (!s.lines.empty())
                nextstatement(nullptr), loop.iteration = 1; // fills the row's variables
        } else if (startswith(what, "result")) {
            loop.kind = kindresult;
            levels[level] = ldapnextrow(*this, selections[loopdepth - 1]) ? levelrunning : levelskipping;
        } else {
            if (!startswith(what, "nothing"))
                debuglog("Script '" + runningscript + "': statement 'for each " + fields[0] +
                         "' is not available; loop body skipped");
            levels[level] = levelskipping;
        }
        return 1;
    }
    if (startswith(line, "next")) {
        nextstatement(line);
        return 1;
    }
    if (startswith(line, "break")) {
        // Inside an if block the block ends; the loop's own level skips to its next.
        if (loopdepth > 0 && loopstack[loopdepth].blocklevel == level) {
            levels[level] = levelskipping;
        } else {
            levels[level] = leveldone;
            if (level > 0)
                levels[level - 1] = levelskipping;
        }
        return 1;
    }

    // Row edits: inside a line loop on the enclosing selection, else on this depth's.
    bool inline_ = loopdepth > 0 && loopstack[loopdepth].kind == kindline;
    selection& rows = inline_ ? selections[loopdepth - 1] : here;
    auto rowtext = [&](const char* values) {
        std::string joined;
        const char* p = values;
        bool first = true;
        while (*p) {
            size_t n = strcspn(p, ",)");
            if (p[n] == '\0')
                break; // a last value without its ')' is dropped
            if (!first)
                joined += rows.delimiter;
            joined += expandvars(unquote(refstring(p, (unsigned)n), '"', 1)).c_str();
            first = false;
            if (p[n] == ')')
                break;
            p += n + 1;
            while (*p == ' ' || *p == '\t')
                p++;
        }
        return joined;
    };
    if (startswith(line, "update(") || startswith(line, "insert before(") || startswith(line, "insert after(")) {
        if (!inline_ || rows.current == 0 || rows.current > rows.lines.size())
            return 1;
        std::string row = rowtext(strchr(line, '(') + 1);
        size_t at = rows.current - 1;
        if (startswith(line, "update("))
            rows.lines[at] = row;
        else if (startswith(line, "insert before("))
            rows.lines.insert(rows.lines.begin() + (long)at, row), rows.current++;
        else
            rows.lines.insert(rows.lines.begin() + (long)at + 1, row);
        rows.changed = true;
        return 1;
    }
    if (startswith(line, "delete") && !startswith(line, "delete(")) {
        if (inline_ && rows.current > 0 && rows.current <= rows.lines.size()) {
            rows.lines.erase(rows.lines.begin() + (long)rows.current - 1);
            rows.current--;
            rows.changed = true;
        }
        return 1;
    }
    if (startswith(line, "add(")) {
        rows.lines.push_back(rowtext(line + 4));
        rows.current = 0;
        rows.changed = true;
        return 1;
    }
    if (startswith(line, "drop")) {
        rows.lines.clear();
        rows.current = 0;
        rows.changed = true;
        return 1;
    }
    if (startswith(line, "rollback")) {
        rows.changed = false;
        return 1;
    }
    if (startswith(line, "commit")) {
        if (!rows.changed)
            return 1;
        if (rows.listfile.isempty()) {
            debuglog("Script '" + runningscript + "': commit has no file; nothing written");
            return 1;
        }
        if (FILE* f = fopen(nativepath(rows.listfile.c_str()).c_str(), "wb")) {
            for (const std::string& l : rows.lines) {
                fwrite(l.data(), 1, l.size(), f);
                fputs("\n", f);
            }
            fclose(f);
        }
        return 1;
    }
    return 0;
}

// Advances the current loop, or closes it when it has nothing further.
// Without a line (the start of a line loop) only the row variables are set.
void scriptengine::nextstatement(const char* line)
{
    if (loopdepth <= 0) {
        if (level > 0)
            level--;
        return;
    }
    looprecord& loop = loopstack[loopdepth];
    bool running = levels[level] == levelrunning;
    if (line && running && loop.kind == kindendless && !expired()) {
        setvar("#", formatnumber(++loop.iteration));
        nextline = loop.resume;
        return;
    }
    if (line && running && loop.kind == kindresult && ldapnextrow(*this, selections[loopdepth - 1])) {
        setvar("#", formatnumber(++loop.iteration));
        nextline = loop.resume;
        return;
    }
    if (loop.kind == kindline && (running || !line)) {
        selection& s = selections[loopdepth - 1];
        if (s.current < s.lines.size()) {
            const std::string& l = s.lines[s.current++];
            setvar("%", refstring(l.c_str()));
            std::vector<std::string> f = cutrow(l, s.delimiter);
            for (size_t i = 0; i < f.size(); i++)
                setvar(refstring(std::to_string(i + 1).c_str()), refstring(f[i].c_str()));
            if (line) {
                setvar("#", formatnumber(++loop.iteration));
                nextline = loop.resume;
            } else {
                setvar("#", "1");
            }
            return;
        }
    }
    if (!line)
        return;
    level = loop.blocklevel - 1;
    loop = looprecord();
    loopdepth--;
}
