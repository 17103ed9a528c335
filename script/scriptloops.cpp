// Selections, loops and row statements: select file, odbc, pop3 and imap
// with the row edits and commit; the name, endless, split, line, result,
// message and attachment loops with next and break; select ldap feeds the
// result loop.
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <string>
#include <vector>

#include "core/configbase.h"
#include "core/lists.h"
#include "platform/nativepath.h"
#include "script/argpattern.h"
#include "script/imapclient.h"
#include "script/pop3client.h"
#include "script/scriptactions.h"
#include "script/scriptengine.h"
#include "script/scriptldap.h"

namespace {

// Carries out the statements that choose rows or mail and then walk over them. A select fills the
// selection of the current loop depth or connects a mailbox; a for each goes one depth further and
// reads the selection it left behind. loopstatement has stepitem load the first item into
// variables, and nextstatement has it load each further one before sending nextline back to the
// body. Loops share the levels stack with the if blocks of executeline, and a loop without an item
// leaves its level skipping until its next. Row edits change lines in memory until commit writes
// the file.
enum { kindnone, kindendless, kindline, kindnames, kindsplit, kindresult, kindmessage, kindattachment };

bool startswith(const char* text, const char* prefix)
{
    return strncmp(text, prefix, strlen(prefix)) == 0;
}

refstring text(const std::string& s)
{
    return refstring(s.data(), (unsigned)s.size());
}

// "select pop3(...)" and "select imap(...)": `word` is the rest of the first
// word, holding the account part "user:password@host[:port]".
void selectmailbox(scriptengine& e, bool usepop3, const refstring& word, const refstring& folder)
{
    remotemailbox* m = usepop3 ? static_cast<remotemailbox*>(e.pop3) : static_cast<remotemailbox*>(e.imap);
    e.mailbox = m;
    // The account is cut at '(' , '@' and ':' before variables are expanded, so a user or password
    // value that itself holds '@' or ':' does not move the cuts. Without parentheses the account
    // is empty and the engine's own user and password apply.
    std::string w = word.c_str(), account;
    size_t open = w.find('(');
    if (open != std::string::npos) {
        size_t close = w.find(')', open + 1);
        account = w.substr(open + 1, (close == std::string::npos ? w.size() : close) - open - 1);
    }
    size_t at = account.find('@');
    std::string credentials = at == std::string::npos ? account : account.substr(0, at);
    size_t colon = credentials.find(':');
    refstring user = e.expandvars(text(credentials.substr(0, colon)));
    refstring secret = colon == std::string::npos ? e.password : e.expandvars(text(credentials.substr(colon + 1)));
    if (user.isempty())
        user = e.user;
    // The host is expanded before the port is looked for, so one variable may supply both. For
    // "host:1143" the last colon is followed by digits only, giving port 1143 and host "host";
    // "host:" has nothing after the colon and stays whole.
    std::string host = at == std::string::npos ? "127.0.0.1" : e.expandvars(text(account.substr(at + 1))).c_str();
    // A port may follow the host; the default host is this system's own listener.
    std::string port;
    size_t portcolon = host.rfind(':');
    if (portcolon != std::string::npos && portcolon + 1 < host.size() &&
        host.find_first_not_of("0123456789", portcolon + 1) == std::string::npos) {
        port = host.substr(portcolon + 1);
        host.erase(portcolon);
    } else if (at == std::string::npos && e.config) {
        port = e.config->setting(usepop3 ? &configsettings::POP3_PORT : &configsettings::IMAP_PORT).c_str();
    }
    if (port.empty())
        port = usepop3 ? "110" : "143";

    // An open connection serves only the same account on the same server:
    // anything else would read one user's mail under another's name.
    bool same = m->isconnected() && strcasecmp(m->hostname().c_str(), host.c_str()) == 0 &&
                m->port().equals(port.c_str()) && m->username.equals(user.c_str()) && m->password.equals(secret.c_str());
    // An old connection is closed before the new one opens. A failed open or login is reported
    // through exitstatus only, and the script goes on.
    if (!same) {
        if (m->isconnected())
            m->disconnect();
        if (m->open(text(host), text(port), "", 0) < 1) {
            e.exitstatus = 1;
        } else if (m->login(user, secret) < 1) {
            e.exitstatus = 1;
            m->disconnect();
        } else {
            m->setpreferhtml(1);
        }
    }
    m->selectfolder(e.expandvars(unquote(folder, '"', 1)));
    // The count is 0 without a connection, so after a failed open or login a script can still test
    // $#.
    char count[32];
    snprintf(count, sizeof count, "%ld", m->isconnected() ? (long)m->count() : 0L);
    e.setvar("#", count);
}

// Message n of the current remote mailbox into the message variables.
bool messageitem(scriptengine& e, int n)
{
    remotemailbox* m = e.mailbox;
    if (!m || !m->isconnected())
        return false;
    e.currentuid = m->sorteduid(n);
    if (n > m->count())
        return false;
    int r = e.currentuid ? e.imap->fetchbyuid(e.currentuid) : m->fetch(n);
    // A fetch that fails or loses the connection gives false, which ends the message loop instead
    // of passing over the one message.
    if (r <= 0 || !m->isconnected())
        return false;
    setremotevars(e);
    e.bytecount = (uint32_t)m->currentsize();
    return true;
}

// The next attachment of the message last fetched into the mailbox.
bool attachmentitem(scriptengine& e)
{
    remotemailbox* m = e.mailbox;
    const char* data = m ? m->nextattachment() : nullptr;
    if (!data)
        return false;
    // The mailbox itself remembers how far its attachments have been read, so no item number is
    // needed here; the size belongs to the attachment just returned by nextattachment.
    uint64_t size = m->currentsize();
    e.bytecount = (uint32_t)size;
    char shown[64];
    // The shown size is rounded down by integer division: 1023 gives "1023 bytes" and 1536 gives
    // "1 Kb". The exact byte count goes into $+.
    if (size < 1024)
        snprintf(shown, sizeof shown, "%ld bytes", (long)size);
    else if (size < 1048576)
        snprintf(shown, sizeof shown, "%ld Kb", (long)(size / 1024));
    else
        snprintf(shown, sizeof shown, "%ld Mb", (long)(size / 1048576));
    e.setvar("?", m->attachmentname());
    e.setvar("^", m->contentid());
    e.setvar("-", shown);
    e.setvar("+", text(std::to_string(size)));
    e.setvar("~", m->contenttype());
    e.setvar("@", m->charset());
    // The length is passed along because attachment data may hold zero bytes.
    e.setvar("=", refstring(data, (unsigned)size));
    return true;
}

// A line cut at the delimiter into fields (trailing blanks dropped; white
// space after a delimiter skipped unless the delimiter is a blank).
std::vector<std::string> cutrow(const std::string& line, char delimiter)
{
    std::vector<std::string> out;
    std::string field;
    auto finish = [&] {
        // Only blanks are trimmed at the end of a field; a tab stays. With ',' as delimiter, "a ,
        // b" becomes "a" and "b".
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
    // An empty last field is not added, but an empty line still gives one empty field. So "a,,b"
    // has three fields, while "a,b," has two.
    if (!field.empty() || out.empty())
        finish();
    return out;
}

// Puts the loop on its item `number` (1 for the first pass): false when it
// has none.
bool stepitem(scriptengine& e, scriptengine::looprecord& loop, int number)
{
    // Needs loopdepth of at least 1. loopstatement raises it before the first call, and
    // nextstatement returns early when no loop is open.
    scriptengine::selection& outer = e.selections[e.loopdepth - 1];
    switch (loop.kind) {
    case kindendless:
        // This kind has no items to run out of; it ends by break or when the time limit is
        // reached.
        return !e.expired();
    case kindnames:
    case kindsplit:
        // `number` counts from 1 while the items count from 0. The list was copied when the loop
        // opened, so what the body changes does not alter the walk.
        if ((size_t)number > loop.items.size())
            return false;
        e.setvar("%", text(loop.items[(size_t)number - 1]));
        return true;
    case kindline: {
        // `current` counts the rows already handed out, so the row being worked on is
        // lines[current - 1]. The row edits rely on this.
        if (outer.current >= outer.lines.size())
            return false;
        const std::string& l = outer.lines[outer.current++];
        e.setvar("%", text(l));
        std::vector<std::string> f = cutrow(l, outer.delimiter);
        // Fields go into $1, $2 and so on. A row with fewer fields than the one before leaves the
        // higher numbers as they were.
        for (size_t i = 0; i < f.size(); i++)
            e.setvar(text(std::to_string(i + 1)), text(f[i]));
        return true;
    }
    case kindresult:
        return ldapnextrow(e, outer);
    case kindmessage:
        return messageitem(e, number);
    case kindattachment:
        return attachmentitem(e);
    // A for each that matched no kind ends here, so its body is skipped.
    default:
        return false;
    }
}

} // namespace

void scriptengine::resetloops()
{
    // Fresh records drop the rows and copied items of the previous run along with its positions.
    for (selection& s : selections)
        s = selection();
    for (looprecord& r : loopstack)
        r = looprecord();
}

// Returns 1 when the line was a statement of this kind, even if it was refused or had nothing to
// do. A 0 makes executeline run the line as an action, so a new statement must be tested before
// the final return.
int scriptengine::loopstatement(const char* line)
{
    std::vector<refstring> fields;
    // The pattern takes "po" off the first word, so "select pop3(x) inbox" leaves "p3(x)" and
    // "inbox". This is why selectmailbox searches for the parenthesis instead of expecting it at
    // the start.
    bool usepop3 = argmatch(line, "select po%s %[^\r\n]", fields);
    if (usepop3 || argmatch(line, "select ima%s %[^\r\n]", fields)) {
        selectmailbox(*this, usepop3, fields[0], fields[1]);
        return 1;
    }
    // A select at depth 0 fills selections[0]; the loop opened next is at depth 1 and stepitem
    // reads selections[1 - 1], the same record. A select inside that loop fills selections[1] and
    // leaves the outer rows alone.
    selection& here = selections[loopdepth];
    if (argmatch(line, "select ldap %[^\r\n]", fields)) {
        ldapselect(*this, here, fields[0]);
        return 1;
    }
    if (argmatch(line, "select odbc %[^\r\n]", fields)) {
        here.changed = false;
        here.splitcount = 0;
        here.listfile = refstring();
        setvar("#", "0");
        return 1;
    }
    if (argmatch(line, "select fil%s %[^\r\n]", fields)) {
        // A new record also resets the delimiter, the position and the changed mark of an earlier
        // select at this depth.
        here = selection();
        // For "select file(;) path" the rest of the first word is "e(;)". Only the first character
        // of the expanded delimiter counts, and an empty one keeps the default.
        if (startswith(fields[0].c_str(), "e(")) {
            std::vector<refstring> d;
            argpattern(fields[0].c_str(), "e(%255[^)]", d);
            refstring delimiter = expandvars(unquote(d[0], '"', 1));
            if (!delimiter.isempty())
                here.delimiter = delimiter.c_str()[0];
        }
        here.listfile = scriptpath(rootdir, expandvars(unquote(fields[1], '"', 1)));
        bytecount = 0;
        // A file that cannot be opened gives no rows and sets $# to 0. Its name stays in listfile,
        // so add( and commit can still create it.
        if (FILE* f = here.listfile.isempty() ? nullptr : fopen(nativepath(here.listfile.c_str()).c_str(), "rb")) {
            char* buffer = nullptr;
            size_t capacity = 0;
            ssize_t n;
            while ((n = getline(&buffer, &capacity, f)) > 0) {
                // Counts the bytes as read, line ends included, before the row is trimmed.
                bytecount += (uint32_t)n;
                std::string l(buffer, (size_t)n);
                // The order matters: the newline hides the carriage return, which hides the
                // blanks. "ab \r\n" is reduced to "ab".
                if (!l.empty() && l.back() == '\n')
                    l.pop_back();
                while (!l.empty() && l.back() == '\r')
                    l.pop_back();
                while (!l.empty() && l.back() == ' ')
                    l.pop_back();
                here.lines.push_back(l);
                // Each row also goes whole into the variable of its number; a later line loop
                // overwrites these with the fields of its rows.
                setvar(refstring(std::to_string(here.lines.size()).c_str()), refstring(l.c_str()));
            }
            free(buffer);
            fclose(f);
        }
        setvar("#", formatnumber((double)here.lines.size()));
        return 1;
    }
    if (argmatch(line, "for each %[^\r\n]", fields) || argmatch(line, "foreach %[^\r\n]", fields)) {
        // A loop uses a block level and a loop depth, so both limits are tested before either
        // counter moves.
        if (level + 1 >= maxlevels || loopdepth + 1 > maxloops) {
            // Only this line is refused; the script goes on.
            debuglog("Script '" + runningscript + "': blocks nested deeper than 32 levels; line ignored");
            return 1;
        }
        // Points into fields[0], so `fields` must not be refilled while the chain below still
        // tests `what`.
        const char* what = fields[0].c_str();
        looprecord& loop = loopstack[++loopdepth];
        loop = looprecord();
        // runscript has already moved nextline past this line, so it is the first line of the
        // body.
        loop.resume = nextline;
        loop.iteration = 1;
        loop.blocklevel = ++level;
        setvar("#", "1");
        selection& outer = selections[loopdepth - 1];
        const skiplist<refstring>* names = startswith(what, "var")         ? &variables
                                           : startswith(what, "attribute") ? &attributes
                                           : startswith(what, "header")    ? &headers
                                           : startswith(what, "field")     ? &form
                                                                           : nullptr;
        // The keys are copied first because stepitem sets $% on each pass and the body may set
        // more, which would change the map during the walk.
        if (names) {
            loop.kind = kindnames;
            stringlist keys;
            names->keys(keys);
            refstring k;
            while (keys.popfront(k))
                loop.items.emplace_back(k.c_str(), k.length());
        } else if (startswith(what, "loop")) {
            loop.kind = kindendless;
        } else if (startswith(what, "split")) {
            // The split values are copied before the body can overwrite $1, $2 and so on. With no
            // split at this depth the kind stays kindnone and the body is skipped.
            if (outer.splitcount > 0) {
                loop.kind = kindsplit;
                for (int i = 1; i <= outer.splitcount; i++) {
                    refstring v = getvar(refstring(std::to_string(i).c_str()));
                    loop.items.emplace_back(v.c_str(), v.length());
                }
            }
        } else if (startswith(what, "row") || startswith(what, "line")) {
            loop.kind = kindline;
            // Each new line loop starts again at the first row, so the same selection can be
            // walked more than once.
            outer.current = 0;
        } else if (startswith(what, "result")) {
            loop.kind = kindresult;
        } else if (startswith(what, "message")) {
            loop.kind = kindmessage;
            // The fetch options must be set before stepitem below, which already fetches the first
            // message. "(brief)" asks for headers only and turns extraction off.
            if (mailbox && mailbox->isconnected()) {
                refstring options = expandvars(fields[0]);
                bool brief = strstr(options.c_str(), "(brief)") != nullptr;
                mailbox->setraw(strstr(options.c_str(), "(raw)") != nullptr);
                mailbox->setextract(!brief);
                mailbox->setheadersonly(brief);
                mailbox->setdecodewords(1);
            }
        } else if (startswith(what, "attachment")) {
            loop.kind = kindattachment;
        } else if (!startswith(what, "nothing")) {
            debuglog("Script '" + runningscript + "': statement 'for each " + fields[0] +
                     "' names no loop; loop body skipped");
        }
        bool walking = stepitem(*this, loop, 1);
        // A message loop uses up its connection: it is closed here when there is no first message,
        // otherwise when nextstatement closes the loop.
        if (!walking && loop.kind == kindmessage && mailbox && mailbox->isconnected())
            mailbox->disconnect();
        setvar("#", "1");
        // The level is pushed even for an empty loop, so the matching next has something to close.
        levels[level] = walking ? levelrunning : levelskipping;
        return 1;
    }
    if (startswith(line, "next")) {
        nextstatement(line);
        return 1;
    }
    if (startswith(line, "break")) {
        // Inside an if block the block ends; the loop's own level skips to its next.
        if (loopdepth > 0 && loopstack[loopdepth].blocklevel == level) {
            // With the level no longer running, next closes the loop without asking stepitem for
            // another item.
            levels[level] = levelskipping;
        } else {
            // With the loop at level 1 and the if at level 2, level 2 becomes done and level 1
            // skipping. The rest of the if is passed over, endif returns to level 1, and next
            // closes the loop.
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
            // Values are cut before they are unquoted and expanded, so quotes do not protect a
            // comma or ')', but a variable's value may contain either.
            size_t n = strcspn(p, ",)");
            if (p[n] == '\0')
                break; // a last value without its ')' is dropped
            // A flag is used, not a test for empty text, so that an empty first value keeps its
            // delimiter: ("", "b") with ';' gives ";b".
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
        // These edits need a current row. Elsewhere the line counts as handled and changes
        // nothing.
        if (!inline_ || rows.current == 0 || rows.current > rows.lines.size())
            return 1;
        std::string row = rowtext(strchr(line, '(') + 1);
        // Take current 2, so at is 1. Insert before puts the new row at index 1 and raises current
        // to 3, still on the same row. Insert after puts it at index 2, where the next pass will
        // read it.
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
    // While a mailbox is connected, delete, drop and commit are taken as mailbox statements and
    // leave the rows alone.
    bool remote = mailbox && mailbox->isconnected();
    // "delete(" is a different statement: it falls through to the final return and runs as an
    // action.
    if (startswith(line, "delete") && !startswith(line, "delete(")) {
        if (remote) {
            if (currentuid)
                imap->deletebyuid(currentuid);
            else
                mailbox->deletemessage(loopdepth > 0 ? loopstack[loopdepth].iteration : 0);
            return 1;
        }
        if (inline_ && rows.current > 0 && rows.current <= rows.lines.size()) {
            rows.lines.erase(rows.lines.begin() + (long)rows.current - 1);
            // The later rows have moved up by one. After deleting with current 2, current 1 makes
            // the next pass read the former third row; otherwise it would be passed over.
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
        if (remote)
            return 1;
        // listfile is kept, so a commit after drop leaves an empty file.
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
        if (remote) {
            mailbox->expunge();
            return 1;
        }
        // Without an edit the file is not touched, not even to normalise its line ends.
        if (!rows.changed)
            return 1;
        if (rows.listfile.isempty()) {
            debuglog("Script '" + runningscript + "': commit has no file; nothing written");
            return 1;
        }
        if (FILE* f = fopen(nativepath(rows.listfile.c_str()).c_str(), "wb")) {
            // The whole file is rewritten with plain newlines. Carriage returns and trailing
            // blanks that select removed do not come back.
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
void scriptengine::nextstatement(const char* line)
{
    if (loopdepth <= 0) {
        if (level > 0)
            level--;
        return;
    }
    looprecord& loop = loopstack[loopdepth];
    // stepitem changes variables and may fetch mail, so it is asked last and only while the level
    // runs. At iteration 1 it is asked for item 2; if there is one, the count and $# become 2.
    if (line && levels[level] == levelrunning && stepitem(*this, loop, loop.iteration + 1)) {
        setvar("#", formatnumber(++loop.iteration));
        nextline = loop.resume;
        // A next inside an open if block goes on with the loop's own level.
        level = loop.blocklevel;
        levels[level] = levelrunning;
        return;
    }
    // A null line neither advances nor closes the loop.
    if (!line)
        return;
    if (loop.kind == kindmessage && mailbox && mailbox->isconnected())
        mailbox->disconnect();
    // Counted from the loop's own level, because next may be reached with if blocks still open
    // inside it.
    level = loop.blocklevel - 1;
    // `loop` refers to the entry at loopdepth, so it is cleared, with its copied items, before the
    // depth goes down.
    loop = looprecord();
    loopdepth--;
}
