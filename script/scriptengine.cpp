/*
 * Gives a script's context its base services: text helpers for action arguments, four maps, $name
 * expansion, confined file names, output routing and the run's clock. An argument passes through
 * unquote and then expandvars, which takes values from the variables map and may load the message
 * body on the way. Each write picks its target when it happens, from the sinks set, the
 * configuration and the connection current at that moment. startdeadline must run first for
 * expired, remainingms and millisecondsleft to have a limit to measure against; a deadline of 0
 * means none.
 */
#include "script/scriptengine.h"
#include "script/imapclient.h"
#include "script/imapsender.h"
#include "script/nntpsender.h"
#include "script/pop3client.h"
#include "script/smtpsender.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <ostream>
#include <time.h>
#include <unistd.h>

#include "core/configbase.h"
#include "core/httpclient.h"
#include "core/monotonic.h"
#include "core/netsocket.h"
#include "core/pathcheck.h"
#include "core/session.h"
#include "platform/nativepath.h"

namespace {

// Page and protocol output of a script goes to the context's current
// connection: the session's socket, or one a connection action made.
class socketoutput : public scriptoutput {
public:
    explicit socketoutput(netsocket* const& s) : sock(s) {}
    int write(const char* data, int count) override { return count > 0 && sock ? sock->write(data, count) : 0; }

private:
    // A reference to the context's own pointer, not a copy of it, so that one adapter follows each
    // change replaceconnection and releaseconnections make.
    netsocket* const& sock;
};

refstring lowered(const refstring& name)
{
    refstring key = name;
    key.lower();
    return key;
}

// The value under key, or `absent` when there is none.
refstring lookup(const skiplist<refstring>& map, const refstring& key, const refstring& absent)
{
    // Starts as the fallback, which stays in place when find has no entry to store over it.
    refstring value = absent;
    map.find(key, value);
    return value;
}

} // namespace

const char* stristr(const char* text, const char* word)
{
    if (!text || !word)
        return nullptr;
    size_t n = strlen(word);
    for (const char* p = text;; p++) {
        // Compared before the end test, so an empty word matches even in an empty text.
        // strncasecmp stops at the terminating zero and does not read past the end.
        if (strncasecmp(p, word, n) == 0)
            return p;
        if (!*p)
            return nullptr;
    }
}

int32_t leadinginteger(const char* text)
{
    if (!text)
        return 0;
    while (isspace((unsigned char)*text))
        text++;
    bool negative = false;
    if (*text == '-' || *text == '+')
        negative = *text++ == '-';
    // Unsigned arithmetic makes overflow wrap instead of being undefined: "4294967297" gives 1,
    // and "-5" becomes 0u - 5, which is -5 once converted.
    uint32_t value = 0;
    while (isdigit((unsigned char)*text))
        value = value * 10 + (uint32_t)(*text++ - '0');
    return (int32_t)(negative ? 0u - value : value);
}

refstring formatnumber(double value)
{
    char buf[64];
    // %g keeps six significant digits: 0.5 stays "0.5", while 1234567 becomes "1.23457e+06".
    snprintf(buf, sizeof buf, "%g", value);
    return refstring(buf);
}

refstring unquote(const refstring& text, char quote, int escapes)
{
    std::string s = text.c_str();
    // The outer blanks go first, because the quote test below looks only at the very first and
    // very last character.
    while (!s.empty() && s.back() == ' ')
        s.pop_back();
    size_t lead = 0;
    while (lead < s.size() && isspace((unsigned char)s[lead]))
        lead++;
    s.erase(0, lead);

    std::string out;
    bool quoted = false;
    size_t len = s.size();
    for (size_t i = 0; i < len; i++) {
        char c = s[i];
        size_t pos = i + 1;
        // An opening quote is dropped only when the last character is a quote too; otherwise it
        // stays as text. A lone quote is its own partner and gives an empty result.
        if (c == quote && pos == 1 && s[len - 1] == quote) {
            quoted = true;
            continue;
        }
        if (c == quote && pos == len && quoted)
            continue;
        if (escapes && c == '\\') {
            if (i + 1 >= len)
                break; // a backslash at the very end is dropped
            char next = s[++i];
            switch (next) {
            case 'r': out += '\r'; break;
            case 'n': out += '\n'; break;
            case 't': out += '\t'; break;
            case '$': out += "\\$"; break; // expandvars turns it into a literal '$'
            default: out += next; break;
            }
            continue;
        }
        out += c;
    }
    if (!quoted)
        while (!out.empty() && out.back() == ' ')
            out.pop_back();
    return refstring(out.data(), (unsigned)out.size());
}

scriptengine::scriptengine(mailstore* storeclone, configbase* configuration)
    : store(storeclone), config(configuration)
{
    static std::once_flag seeded;
    // Sessions on several threads create contexts; seeding once per process keeps a later one from
    // restarting the rand sequence, perhaps with the same second as its seed.
    std::call_once(seeded, [] { srand((unsigned)time(nullptr)); });
    sender = new smtpsender();
    newssender = new nntpsender();
    foldersender = new imapsender();
    imap = new imapclient();
    pop3 = new pop3client();
    mailbox = imap;
    boundsink = new socketoutput(connection);
    // Protocol traces go to the debug log.
    auto tracer = [this](const refstring& line) { debuglog(line); };
    // The callback captures this, so these clients must not outlive the context; the destructor
    // deletes them.
    for (protocolclient* c : std::initializer_list<protocolclient*>{sender, newssender, foldersender, imap, pop3})
        c->tracesink = tracer;
}

scriptengine::~scriptengine()
{
    // Frees only a connection the script made and the listener; the session's connection is merely
    // put back. mailbox is not deleted below, since it starts as an alias of imap and would be
    // freed twice.
    releaseconnections();
    delete web;
    clearmaps();
    delete pop3;
    delete imap;
    delete foldersender;
    delete newssender;
    delete sender;
    delete boundsink;
}

int scriptengine::setsession(session* s, const refstring& host, const refstring& address)
{
    if (s)
        tostdout = 0;
    // Kept apart from connection, which connection actions redirect; releaseconnections restores
    // it from here.
    boundsession = s;
    connection = s;
    peername = host;
    peeraddress = address;
    return 1;
}

int scriptengine::setscript(const refstring& root, int mode)
{
    rootdir = root;
    usermode = (uint32_t)mode;
    return mode;
}

refstring scriptengine::getvar(const refstring& name) const
{
    return lookup(variables, name, empty);
}

refstring scriptengine::setvar(const refstring& name, const refstring& value)
{
    variables.insert(name, value);
    return value;
}

refstring scriptengine::getheader(const refstring& name) const
{
    return lookup(headers, lowered(name), empty);
}

refstring scriptengine::setheader(const refstring& name, const refstring& value)
{
    headers.insert(lowered(name), value);
    return value;
}

refstring scriptengine::getform(const refstring& name) const
{
    return lookup(form, lowered(name), empty);
}

refstring scriptengine::setform(const refstring& name, const refstring& value)
{
    form.insert(lowered(name), value);
    return value;
}

refstring scriptengine::getattribute(const refstring& name) const
{
    return lookup(attributes, lowered(name), empty);
}

refstring scriptengine::setattribute(const refstring& name, const refstring& value)
{
    attributes.insert(lowered(name), value);
    return value;
}

void scriptengine::clearmaps()
{
    variables.clear();
    headers.clear();
    form.clear();
    attributes.clear();
}

refstring scriptengine::expandvars(const refstring& text, bool shellquoted)
{
    // Only the values are quoted, not the script's own text: with x holding a; b, the text echo $x
    // becomes echo 'a; b'.
    return expandwith(text, [shellquoted](std::string& out, const refstring& value) {
        if (shellquoted)
            out += shellquote(std::string(value.c_str(), value.length()));
        else
            out.append(value.c_str(), value.length());
    });
}

// Walks the text once and hands each value to put without scanning it again, so a '$' or backslash
// inside a value stays literal. An unknown name passes an empty value to put.
refstring scriptengine::expandwith(const refstring& text,
                                   const std::function<void(std::string& out, const refstring& value)>& put)
{
    std::string out;
    const char* t = text.c_str();
    size_t len = text.length();
    bool escape = false;
    for (size_t i = 0; i < len;) {
        char c = t[i];
        if (escape) {
            switch (c) {
            case 'r': out += '\r'; break;
            case 'n': out += '\n'; break;
            case 't': out += '\t'; break;
            default: out += c; break; // quotes, '$' and anything else stand for themselves
            }
            escape = false;
            i++;
            continue;
        }
        if (c == '\\') {
            escape = true;
            i++;
            continue;
        }
        if (c != '$') {
            out += c;
            i++;
            continue;
        }
        i++;
        if (i >= len)
            break; // a '$' at the very end appends nothing
        // The first character after '$' belongs to the name whatever it is; after it only letters,
        // digits and '_' continue the name. "$user.txt" therefore looks up "user" and leaves
        // ".txt" as text.
        size_t start = i++;
        while (i < len && (isalnum((unsigned char)t[i]) || t[i] == '_'))
            i++;
        refstring name(t + start, (unsigned)(i - start));
        // The body is read only when a script refers to $b and messagetext is still empty, so
        // scripts that never use it skip that load.
        if (name.equals("b") && messagetext.isempty()) {
            loadmessage(messagepath, user, domain, 1, 0);
            setvar("b", messagetext);
        }
        put(out, getvar(name));
    }
    return refstring(out.data(), (unsigned)out.size());
}

refstring scriptengine::scriptpath(const refstring& directory, const refstring& name)
{
    // Names in scripts stay under the script's root in every mode: server
    // pages feed form values into file names.
    std::string dir = nativepath(directory.c_str());
    std::string n = nativepath(name.c_str());
    if (!dir.empty())
        while (!n.empty() && n[0] == '/')
            n.erase(0, 1); // the root itself, as the language always meant
    // Checked after conversion and stripping, so the test sees exactly the name that is joined
    // below. "/lists/a" under a root is tested as "lists/a", while "/" alone becomes empty and is
    // refused. Callers must treat an empty result as a refusal.
    if (n.empty() || !issaferelative(n)) {
        debuglog("Script file name refused: '" + name + "'");
        return empty;
    }
    std::string path = joinunder(dir, n);
    return refstring(path.data(), (unsigned)path.size());
}

void scriptengine::debuglog(const refstring& line)
{
    if (debugsink) {
        // Text and line end go out in one write, so a sink receives a whole line per call.
        refstring l = line + "\n";
        debugsink->write(l.c_str(), (int)l.length());
        return;
    }
    if (config) {
        config->log(1) << line.c_str() << "\n";
        return;
    }
    fprintf(stderr, "%s\n", line.c_str());
}

void scriptengine::trace(const char* data, int count)
{
    // A negative count would turn into a huge size in the casts below.
    if (count <= 0)
        return;
    if (tostdout) {
        if (stdoutsink)
            stdoutsink->write(data, count);
        else {
            fwrite(data, 1, (size_t)count, stdout);
            fflush(stdout);
        }
        return;
    }
    if (debugsink)
        debugsink->write(data, count);
    else if (config)
        config->log(1, 1).write(data, count);
    else
        fwrite(data, 1, (size_t)count, stderr);
}

scriptoutput* scriptengine::connectionoutput()
{
    // The replacement sink stands in for the session's connection only. Once a connection action
    // has set that aside, output goes to the script's own connection, or nowhere if there is none,
    // until releaseconnections runs.
    if (connectionsink && !replacedsession)
        return connectionsink;
    return connection ? boundsink : nullptr;
}

int64_t scriptengine::now() const
{
    // The fixed clock changes only this wall time; deadlines run on monotonicms and are not
    // affected by it.
    return clocknow ? clocknow : (int64_t)time(nullptr);
}

int64_t scriptengine::remainingms()
{
    if (deadlinems == 0)
        return -1;
    int64_t left = deadlinems - monotonicms();
    // Never negative, so that a passed deadline (0) cannot be mistaken for no deadline (-1).
    return left > 0 ? left : 0;
}

bool scriptengine::expired()
{
    if (cancelled.load())
        return true;
    // Strictly later: in the very millisecond of the deadline remainingms already answers 0 while
    // this is still false. waitready sleeps in 1 ms steps to bridge that gap.
    return deadlinems != 0 && monotonicms() > deadlinems;
}

int64_t scriptengine::millisecondsleft() const
{
    if (deadlinems == 0)
        return -1;
    return std::max<int64_t>(deadlinems - monotonicms(), 0);
}

void scriptengine::startdeadline()
{
    int64_t limit = timelimitms;
    // A negative limit selects the setting, in seconds: 30 becomes 30000 ms. The cast comes before
    // the multiplication so that large settings do not overflow 32 bits. A limit of 0, or no
    // configuration, leaves the run unbounded.
    if (limit < 0)
        limit = config ? (int64_t)config->SCRIPTTIMEOUT * 1000 : 0;
    deadlinems = limit > 0 ? monotonicms() + limit : 0;
}
