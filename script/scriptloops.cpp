// Selections, loops and row statements. Their sources (remote mailboxes,
// directories, list files) are not available to this interpreter yet: each
// statement is recognised, refused with a debug-log line, and a loop's body
// is skipped up to its "next" as for a loop with nothing to iterate.
#include <cstring>
#include <vector>

#include "script/argpattern.h"
#include "script/scriptengine.h"

namespace {

bool startswith(const char* text, const char* prefix)
{
    return strncmp(text, prefix, strlen(prefix)) == 0;
}

const char* const selectpatterns[] = {"select po%s %[^\r\n]", "select ima%s %[^\r\n]", "select odbc %[^\r\n]",
                                      "select ldap %[^\r\n]", "select fil%s %[^\r\n]"};
const char* const rowprefixes[] = {"break",  "update(",  "delete", "insert before(", "insert after(",
                                   "add(",   "rollback", "drop",   "commit",         "next"};

} // namespace

int scriptengine::loopstatement(const char* line)
{
    std::vector<refstring> fields;
    for (const char* pattern : selectpatterns)
        if (argmatch(line, pattern, fields)) {
            debuglog("Script '" + runningscript + "': statement 'select' is not available; line ignored");
            return 1;
        }
    if (argmatch(line, "for each %[^\r\n]", fields) || argmatch(line, "foreach %[^\r\n]", fields)) {
        if (level + 1 >= maxlevels) {
            // Only this line is refused; the script goes on.
            debuglog("Script '" + runningscript + "': blocks nested deeper than 32 levels; line ignored");
            return 1;
        }
        debuglog("Script '" + runningscript + "': statement 'for each' is not available; loop body skipped");
        levels[++level] = levelskipping;
        return 1;
    }
    for (const char* prefix : rowprefixes)
        if (startswith(line, prefix)) {
            debuglog("Script '" + runningscript + "': statement '" + prefix + "' is not available; line ignored");
            return 1;
        }
    return 0;
}

void scriptengine::nextstatement(const char*)
{
    if (level > 0)
        level--;
}
