// The one table of script actions, in the order they are compared. An action
// text selects the first row whose keyword matches (whole text or prefix) and
// whose context condition holds. Rows without a handler here are recognised
// and refused with a debug-log line naming them; the script goes on.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/netsocket.h"
#include "script/argpattern.h"
#include "script/scriptactions.h"
#include "script/scriptengine.h"

namespace {

// Runs one script action: doaction walks the table from the top, tests each row's keyword and then
// its condition through holds, and calls the handler of the first row that passes both. The
// handler gets the engine and the complete action text, reads its own arguments from it and works
// on the engine's state, such as its variables, the discard flag or exitstatus. Its answer goes
// straight back to doaction's caller, 0 to go on and 1 to stop. The small handlers are written out
// here; the others are declared in the shared header.
enum condition {
    always,
    needsconnection,
    needslistener,
    needsmessage,
    notusermode,
};

using handler = scriptaction;

// A prefix keyword includes its opening bracket, so "sort(" cannot catch "sortex(". run is called
// without a null test, so a row has to name a handler.
struct action {
    const char* keyword;
    bool whole;          // must equal the whole text; else a prefix
    condition when;
    handler run;
};

// Only raises a flag and lets the script go on, so a later keep can take it back.
int discardaction(scriptengine& e, const char*)
{
    e.discard = 1;
    return 0;
}

int keepaction(scriptengine& e, const char*)
{
    e.discard = 0;
    return 0;
}

// Gives parseCGI a row that does nothing. Text without a row also answers 0, but this one still
// passes through the deadline test in doaction.
int nothing(scriptengine&, const char*)
{
    return 0;
}

// Stops the script as exit( does, with the fixed status 255 instead of one read from the text.
int skipaction(scriptengine& e, const char*)
{
    e.exitstatus = 255;
    return 1;
}

int exitaction(scriptengine& e, const char* text)
{
    std::vector<refstring> f;
    argpattern(text, "exit($%255[^)]", f);
    e.exitstatus = leadinginteger(f[0].c_str());
    return 1;
}

// exec( and pipe(: the command line through the shell with b as input;
// every value expanded into it is one quoted word.
int runcommand(scriptengine& e, const char* text, const char* pattern, int replacebody)
{
    std::vector<refstring> f;
    argpattern(text, pattern, f);
    // unquote works on the script's own text before any value is put in, so it cannot strip quote
    // marks that came from a variable. exec( passes 0 as replacebody and pipe( passes 1; in both
    // cases the script goes on whatever the command did.
    e.pipe(e.expandvars(unquote(f[0], '"', 1), true), replacebody);
    return 0;
}

int execaction(scriptengine& e, const char* text)
{
    return runcommand(e, text, "exec(%255[^)])", 0);
}

int pipeaction(scriptengine& e, const char* text)
{
    return runcommand(e, text, "pipe(%255[^)])", 1);
}

int uidaction(scriptengine& e, const char* text)
{
    std::vector<refstring> f;
    argpattern(text, "uid($%255[^)]", f);
    // Stored as decimal text under the name read from the brackets; a currentuid of 42 becomes
    // "42".
    e.setvar(f[0], refstring(std::to_string((unsigned long)e.currentuid).c_str()));
    return 0;
}

// Waits the prepared number of seconds, at most until the run's deadline.
int sleepaction(scriptengine& e, const char* text)
{
    std::vector<refstring> f;
    argpattern(text, "sleep(%255[^)]", f);
    double seconds = strtod(e.prepared(f[0]).c_str(), nullptr);
    // The negated comparison catches NaN along with zero and negative values. Text that is no
    // number reads as 0 and ends here too.
    if (!(seconds > 0))
        return 0;
    // The cap of 86400 seconds, one day, is applied before the conversion, so a huge or infinite
    // value cannot overflow the integer. 1.5 becomes 1500 milliseconds. The steady clock keeps the
    // wait right when the system time is changed.
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds((int64_t)(std::min(seconds, 86400.0) * 1000));
    // Sleeps in slices of 20 ms so that a passed deadline is noticed soon. The answer is 0 even
    // when the wait is cut short; it is doaction that stops the script, at the next action that
    // fits a row.
    while (std::chrono::steady_clock::now() < until && !e.expired())
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return 0;
}

// getaddr( and getname(: the name services of the core.
int lookupaction(scriptengine& e, const char* text, const char* pattern, refstring (*lookup)(const refstring&))
{
    std::vector<refstring> f;
    argpattern(text, pattern, f);
    // The first field names the variable to set; the second, once prepared, is what gets looked
    // up. The result is stored as it comes.
    e.setvar(f[0], lookup(e.prepared(f[1])));
    return 0;
}

int getaddraction(scriptengine& e, const char* text)
{
    return lookupaction(e, text, "getaddr($%255[^,], %255[^)]", resolvehost);
}

int getnameaction(scriptengine& e, const char* text)
{
    return lookupaction(e, text, "getname($%255[^,], %255[^)]", reverselookup);
}

// Order decides between overlapping keywords: the longer post( rows, such as "post(mailto:", must
// stay above plain "post(", which would otherwise take their text and hand it to postserveraction.
// wsplit( and wspliti( share one handler, which can tell them apart only by the text it is given.
const action table[] = {
    {"discard", true, always, discardaction},
    {"parseCGI", true, always, nothing},
    {"echo", true, always, echoline},
    {"keep", true, always, keepaction},
    {"skip", true, always, skipaction},
    {"exit(", false, always, exitaction},
    {"uid(", false, always, uidaction},
    {"flags(", false, always, flagsaction},
    {"rand(", false, always, randaction},
    {"auth(", false, needsconnection, authaction},
    {"list(", false, always, listaction},
    {"isconnected(", false, always, isconnectedaction},
    {"disconnect(", false, always, disconnectaction},
    {"tcpconnect(", false, always, tcpconnectaction},
    {"udpconnect(", false, always, udpconnectaction},
    {"tcpserver(", false, always, tcpserveraction},
    {"udpserver(", false, always, udpserveraction},
    {"accept(", false, needslistener, acceptaction},
    {"timeout(", false, needsconnection, timeoutaction},
    {"echo(", false, always, echoaction},
    {"echobin($", false, always, echobinaction},
    {"write(", false, always, writeaction},
    {"writebin($", false, always, writebinaction},
    {"read(", false, always, readaction},
    {"save(", false, needsmessage, saveaction},
    {"raw", true, always, rawaction},
    {"create(", false, always, createaction},
    {"delete(", false, always, deleteaction},
    {"move(", false, always, moveaction},
    {"copy(", false, always, copyaction},
    {"saveto(", false, always, savetoaction},
    {"forward(ldap:", false, always, forwardldapaction},
    {"post(ldap:", false, always, postldapaction},
    {"forward(mailto:", false, always, forwardmailtoaction},
    {"post(mailto:", false, always, postmailtoaction},
    {"forward(news:", false, always, forwardnewsaction},
    {"post(news:", false, always, postnewsaction},
    {"forward(tolist:", false, always, forwardtolistaction},
    {"post(tolist:", false, always, posttolistaction},
    {"forward(cclist:", false, always, forwardcclistaction},
    {"post(cclist:", false, always, postcclistaction},
    {"forward(bcclist:", false, always, forwardbcclistaction},
    {"post(bcclist:", false, always, postbcclistaction},
    {"forward(file:", false, always, forwardfileaction},
    {"post(file:", false, always, postfileaction},
    {"post(", false, always, postserveraction},
    {"reply(", false, always, replyaction},
    {"send(ldap:", false, always, sendldapaction},
    {"send(mailto:", false, always, sendmailtoaction},
    {"send(news:", false, always, sendnewsaction},
    {"send(tolist:", false, always, sendtolistaction},
    {"send(cclist:", false, always, sendcclistaction},
    {"send(bcclist:", false, always, sendbcclistaction},
    {"dirlist(", false, always, dirlistaction},
    {"addto(", false, always, addtoaction},
    {"delfrom(", false, always, delfromaction},
    {"exec(", false, notusermode, execaction},
    {"pipe(", false, notusermode, pipeaction},
    {"logbin($", false, always, logbinaction},
    {"log(", false, always, logaction},
    {"print(", false, always, printaction},
    {"println(", false, always, printlnaction},
    {"split(", false, always, splitaction},
    {"wsplit(", false, always, wsplitaction},
    {"wspliti(", false, always, wsplitaction},
    {"attach(", false, always, attachaction},
    {"file(", false, always, fileaction},
    {"append(", false, always, appendaction},
    {"flogbin($", false, always, flogbinaction},
    {"flog(", false, always, flogaction},
    {"store(", false, always, storeaction},
    {"storebin(", false, always, storebinaction},
    {"remove(", false, always, removeaction},
    {"strlen(", false, always, strlenaction},
    {"urlencode(", false, always, urlencodeaction},
    {"htmlencode(", false, always, htmlencodeaction},
    {"htmlalt(", false, always, htmlaltaction},
    {"replace(", false, always, replaceaction},
    {"load(", false, always, loadaction},
    {"sendfile(", false, always, sendfileaction},
    {"getmsgbyuid(", false, always, getmsgbyuidaction},
    {"getmsgbyseq(", false, always, getmsgbyseqaction},
    {"sort(", false, always, sortaction},
    {"sortex(", false, always, sortexaction},
    {"fdate(", false, always, fdateaction},
    {"login(", false, notusermode, loginaction},
    {"adduser(", false, notusermode, adduseraction},
    {"moduser(", false, notusermode, moduseraction},
    {"setquota(", false, notusermode, setquotaaction},
    {"setpass(", false, notusermode, setpassaction},
    {"deluser(", false, notusermode, deluseraction},
    {"sleep(", false, always, sleepaction},
    {"httpproxy(", false, always, httpproxyaction},
    {"httpauth(", false, always, httpauthaction},
    {"geturl(", false, always, geturlaction},
    {"clearform(", false, always, clearformaction},
    {"addform(", false, always, addformaction},
    {"clearheaders(", false, always, clearheadersaction},
    {"addheader(", false, always, addheaderaction},
    {"posturl(", false, always, posturlaction},
    {"httplog(", false, always, httplogaction},
    {"getaddr(", false, always, getaddraction},
    {"getname(", false, always, getnameaction},
};

} // namespace

// Looks at the engine's state at the moment of the call, so an action passed over early in a
// script can run later, once a connection, listener or message is there. The value always reaches
// the default branch.
bool scriptengine::holds(int when)
{
    switch (when) {
    case needsconnection: return connectionoutput() != nullptr;
    case needslistener: return listener != nullptr;
    case needsmessage: return !messagepath.isempty();
    case notusermode: return usermode == 0;
    default: return true;
    }
}

int scriptengine::doaction(const char* text)
{
    if (!text || !*text)
        return 0;
    for (const action& a : table) {
        // A whole row needs equality, so "echo" leaves "echo(x)" to the "echo(" row further down.
        // Both comparisons are case-sensitive.
        bool fits = a.whole ? strcmp(text, a.keyword) == 0 : strncmp(text, a.keyword, strlen(a.keyword)) == 0;
        // An unmet condition skips the row but does not end the search. If no later row fits, as
        // for exec( in user mode, the action has no effect and the script continues.
        if (!fits || !holds(a.when))
            continue;
        // Tested only once a row has fitted, so empty or unknown text does not stop a script even
        // after the deadline. The handler is not started, and the 1 ends the script.
        if (expired()) {
            debuglog("Script '" + runningscript + "': action '" + a.keyword + "' not run: time limit exceeded");
            return 1;
        }
        // Handlers get the text with its keyword, because their patterns spell the keyword out
        // again: "sleep(2)" is matched on its first six characters and passed on whole.
        return a.run(*this, text);
    }
    return 0;
}
