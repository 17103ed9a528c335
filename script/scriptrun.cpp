// The interpreter's frame: a run over the logical lines of a script, the
// block stack of if/elseif/else/endif, the set and do statements, and the
// cutting of action lines into actions.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "core/netsocket.h"
#include "store/mailstore.h"
#include "platform/nativepath.h"
#include "script/argpattern.h"
#include "script/imapclient.h"
#include "script/pop3client.h"
#include "script/scriptengine.h"
#include "script/scriptlines.h"

namespace {

// Runs a script line by line and decides for each line whether it counts. runscript resets the
// state, loads the lines and passes them to executeline, which keeps one state per open block in
// levels. In a running block a line is tried as do, set and loop statement, and what remains goes
// to runactions, which cuts it at semicolons. nextline belongs to the engine because loops move it
// back, and stoprequested ends the run from inside an action.
bool startswith(const char* text, const char* prefix)
{
    return strncmp(text, prefix, strlen(prefix)) == 0;
}

// The number after the last separator of a path; 0 when it ends in none.
uint32_t uidofname(const char* path)
{
    // "box/123" gives 123 and a bare "123" does too, but "box/a12" gives 0 because the digits do
    // not start the name.
    const char* p = path + strlen(path);
    while (p > path && isdigit((unsigned char)p[-1]))
        p--;
    if (!*p || (p > path && p[-1] != '/' && p[-1] != '\\'))
        return 0;
    return (uint32_t)strtoul(p, nullptr, 10);
}

refstring tostring(const std::string& s)
{
    return refstring(s.data(), (unsigned)s.size());
}

void droptrailingblanks(std::string& s)
{
    while (!s.empty() && s.back() == ' ')
        s.pop_back();
}

// Text after `open` up to the first ')' (at most 255 characters), trailing blanks dropped.
std::string parenthesised(const std::string& text, size_t open)
{
    size_t close = text.find(')', open);
    std::string key = text.substr(open, std::min<size_t>((close == std::string::npos ? text.size() : close) - open, 255));
    droptrailingblanks(key);
    return key;
}

} // namespace

// Returns 0 when the script set discard, otherwise 1. A missing script also gives 1, so the
// message is then treated as not discarded.
int scriptengine::runscript(const refstring& messagefile, const refstring& scriptfile)
{
    refstring script = refstring(nativepath(scriptfile.c_str()).c_str());
    runmessage = messagefile;
    // With a store open, the store finds the number for the path; otherwise it is read from the
    // file name.
    currentuid = store ? static_cast<mailstorebase*>(store)->uidofpath(messagefile) : uidofname(messagefile.c_str());
    exitstatus = 0;
    discard = 0;
    loopdepth = 0;
    resetloops();
    level = 0;
    levels[0] = levelrunning;
    stoprequested = 0;
    runningscript = script;

    struct stat st;
    if (script.isempty() || stat(script.c_str(), &st) != 0) {
        debuglog("Filter '" + script + "' not found. No action taken.");
        return 1;
    }

    startdeadline();
    loadscriptlines(script, lines);
    setbuiltins();
    {
        // Empties the maps even when an exception leaves the run.
        struct guard {
            scriptengine* e;
            ~guard()
            {
                e->releaseconnections();
                // No remote mailbox stays open (and logged in) into the next run.
                for (remotemailbox* m : {static_cast<remotemailbox*>(e->imap), static_cast<remotemailbox*>(e->pop3)})
                    if (m && m->isconnected())
                        m->disconnect();
                e->pagerequest = 0;
                e->clearmaps();
                e->lines.clear();
                e->deadlinems = 0;
            }
        } cleanup{this};
        // The deadline is tested before each line, which also stops a loop that would go on
        // forever.
        for (nextline = 0; nextline < lines.size() && !stoprequested;) {
            if (expired()) {
                debuglog("Script '" + script + "' stopped: " + (cancelled.load() ? "cancelled" : "time limit exceeded"));
                break;
            }
            // nextline moves on before the line is carried out, so a for each can record it as the
            // start of its body and next can overwrite it.
            refstring line = lines[nextline++];
            executeline(line);
        }
    }
    return discard ? 0 : 1;
}

int scriptengine::executeline(const refstring& text)
{
    const char* l = text.c_str();

    // Block bookkeeping comes first.
    if (startswith(l, "if")) {
        if (level + 1 >= maxlevels) {
            // Only this line is refused; the script goes on.
            debuglog("Script '" + runningscript + "': blocks nested deeper than 32 levels; line ignored");
            return 1;
        }
        // An if inside a block that is not running becomes dead: its conditions are not evaluated,
        // but it still takes a level so that its endif matches.
        int outer = levels[level];
        levels[++level] = outer == levelrunning ? levelsearching : leveldead;
    } else if (startswith(l, "else")) {
        // Reaching else or elseif from a running branch means the if has had its turn, so the
        // branches after it stay closed until endif.
        if (levels[level] == levelrunning)
            levels[level] = leveldone;
    }

    // Read after the bookkeeping above, so an if pushed just now is already searching and has its
    // condition tested in this same call.
    int state = levels[level];
    bool taken = false;
    bool hasaction = false;
    refstring action;
    std::vector<refstring> fields;
    if (state == levelrunning) {
        if (argmatch(l, "do {%[^}]}", fields)) {
            action = fields[0];
            hasaction = true;
            taken = true;
        } else if (argmatch(l, "set $%255s %255s %[^\r\n]", fields)) {
            setstatement(fields[0], fields[1], fields[2]);
            taken = true;
        } else if (loopstatement(l)) {
            taken = true;
        }
    } else if (state == levelskipping) {
        // While skipping, only next has an effect here; it closes the loop.
        if (startswith(l, "next")) {
            nextstatement(l);
            taken = true;
        }
    } else if (state == levelsearching) {
        int matched = 0;
        bool truth = condition(l, matched);
        if (matched) {
            // `matched` tells that the line held a condition, whether true or not. A plain else
            // has none and opens its branch only if no earlier one ran.
            if (truth)
                levels[level] = levelrunning;
            taken = true;
        } else if (startswith(l, "else")) {
            levels[level] = levelrunning;
            taken = true;
        }
    }
    // Tried in whatever state the block is, since done and dead blocks must be closed too.
    if (!taken && startswith(l, "endif")) {
        if (level == 0)
            debuglog("Script '" + runningscript + "': endif without if ignored");
        else
            level--;
        taken = true;
    }
    if (!taken && state == levelrunning) {
        action = text;
        hasaction = true;
    }
    if (hasaction && levels[level] == levelrunning)
        return runactions(action.c_str());
    return 0;
}

int scriptengine::runactions(const char* text)
{
    int result = 0;
    const char* p = text;
    for (;;) {
        // An action may ask for a stop without returning a nonzero value, so this is tested before
        // each piece.
        if (stoprequested)
            return 1;
        std::string piece;
        // A backslash takes the next character literally, apart from r, n and t. So "log(a\;b);
        // log(c)" gives two actions, the first being "log(a;b)".
        while (*p && *p != ';') {
            if (*p == '\\') {
                p++;
                if (!*p)
                    break; // a backslash at the very end gives nothing
                switch (*p) {
                case 'r': piece += '\r'; break;
                case 'n': piece += '\n'; break;
                case 't': piece += '\t'; break;
                default: piece += *p; break;
                }
                p++;
                continue;
            }
            piece += *p++;
        }
        // A nonzero result drops the remaining actions of the line and ends the script.
        result = doaction(piece.c_str());
        if (result)
            stoprequested = 1;
        // Runs of semicolons and white space count as one separator, so "a;; b" has no empty
        // action in the middle.
        while (*p == ';' || isspace((unsigned char)*p))
            p++;
        if (!*p || result)
            return result;
    }
}

void scriptengine::setstatement(const refstring& target, const refstring& op, const refstring& rest)
{
    std::string r = rest.c_str();
    refstring value;
    // $a(, $h( and $f( look up an attribute, a header or a form field. The key is put in lower
    // case first, and the value found is not expanded again.
    if (r.size() >= 3 && r[0] == '$' && (r[1] == 'a' || r[1] == 'h' || r[1] == 'f') && r[2] == '(') {
        refstring key = expandvars(unquote(tostring(parenthesised(r, 3)), '"', 1));
        key.lower();
        value = r[1] == 'a' ? getattribute(key) : r[1] == 'h' ? getheader(key) : getform(key);
    } else if (r.compare(0, 2, "$@") == 0) {
        // "$@name" takes the variable's value as it is, without expanding variables inside it. The
        // name ends at white space or after 255 characters.
        size_t end = 2;
        while (end < r.size() && !isspace((unsigned char)r[end]) && end - 2 < 255)
            end++;
        value = getvar(tostring(r.substr(2, end - 2)));
    } else {
        // Trailing blanks go first, so that a closing quote is the last character when unquote
        // sees it.
        droptrailingblanks(r);
        value = expandvars(unquote(tostring(r), '"', 1));
    }

    std::string name = target.c_str();
    if (name.size() >= 2 && (name[0] == 'h' || name[0] == 'f') && name[1] == '(') {
        refstring key = unquote(tostring(parenthesised(name, 2)), '"', 1);
        if (name[0] == 'h')
            setheader(key, value);
        else
            setform(key, value);
        return;
    }

    const char* o = op.c_str();
    if (strcmp(o, "=") == 0) {
        setvar(target, value);
        if (name == "_")
            setaddressvars(value);
        return;
    }
    // The remaining operators work on 32-bit integers, so both sides are reduced to their leading
    // integer.
    int32_t left = leadinginteger(getvar(target).c_str());
    int32_t right = leadinginteger(value.c_str());
    int64_t result;
    // Computed unsigned because signed overflow is undefined in C++. The result wraps: 2147483647
    // += 1 gives -2147483648.
    if (strcmp(o, "+=") == 0)
        result = (int32_t)((uint32_t)left + (uint32_t)right);
    else if (strcmp(o, "-=") == 0)
        result = (int32_t)((uint32_t)left - (uint32_t)right);
    else if (strcmp(o, "*=") == 0)
        result = (int32_t)((uint32_t)left * (uint32_t)right);
    else if (strcmp(o, "/=") == 0 || strcmp(o, "%=") == 0) {
        // Besides zero, the lowest 32-bit number divided by -1 is refused, since its result does
        // not fit the type.
        if (right == 0 || (left == INT32_MIN && right == -1)) {
            // No result to store: the variable keeps its value.
            debuglog("Script '" + runningscript + "': set $" + target + " " + op + " " + value
                     + ": division not possible, variable unchanged");
            return;
        }
        // Division cuts toward zero and the remainder takes the sign of the left side: -7 /= 2
        // gives -3 and -7 %= 2 gives -1.
        result = o[0] == '/' ? left / right : left % right;
    } else
        return;
    // A double holds each 32-bit integer exactly, so nothing is lost here.
    setvar(target, formatnumber((double)result));
}
