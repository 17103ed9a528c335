// The IMAP4 session: greeting, framing of command lines, the command table
// and the commands of every state (CAPABILITY, NOOP, IDLE, LOGOUT).
#include "mail/imap/imapsession.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "core/configfile.h"
#include "core/listener.h"
#include "core/locks.h"
#include "core/textcase.h"
#include "mail/imap/imaptext.h"
#include "mail/smtp/smtpclient.h"
#include "store/folderindex.h"
#include "store/mailstore.h"
#include "store/statusheader.h"

namespace {

constexpr unsigned st(int s) { return 1u << s; }
constexpr unsigned anystate = st(0) | st(1);

// Rules of a table entry beyond its states.
enum : unsigned {
    needsselected = 1,  // the selected state only
    administrator = 2,  // the ROOT account's session only
    takesliteral = 4,   // a literal after the first argument is the command's data (APPEND)
    nestedstrings = 8,  // strings may stand inside parenthesised lists too (search keys)
};

// Arguments (counted from 1 after the command word) that take strings and
// so may be sent as literals; atoms, lists of atoms and message sets may not.
constexpr unsigned arg(int n) { return 1u << n; }
constexpr unsigned anyarg = ~1u;

// One command of the table: the word the command text begins with (case
// ignored, compared over the word's length), the states that take it, the
// rules, the arguments that take strings, the handler. Walked in order; the
// first entry that takes the line and whose handler answers true has
// handled it.
struct imapcommand {
    const char* word;
    unsigned states;
    unsigned rules;
    unsigned strings;
    bool (imapsession::*handler)();
};

// Commands whose line carries a password: traced with tag and word only.
bool carriessecret(const std::string& command)
{
    if (startsnocase(command.c_str(), "LOGIN") || startsnocase(command.c_str(), "XWD-ACCT"))
        return true;
    if (!startsnocase(command.c_str(), "CREATE"))
        return false;
    for (size_t i = 0; i + 5 <= command.size(); i++)
        if (strncasecmp(command.c_str() + i, "user.", 5) == 0)
            return true;
    return false;
}

} // namespace

struct imapcommandtable {
    static const imapcommand* get();
};

const imapcommand* imapcommandtable::get()
{
    using s = imapsession;
    static const imapcommand table[] = {
        {"IDLE", anystate, 0, 0, &s::cmdidle},
        {"CAPABILITY", anystate, 0, 0, &s::cmdcapability},
        {"NOOP", anystate, 0, 0, &s::cmdnoop},
        {"LOGOUT", anystate, 0, 0, &s::cmdlogout},
        {"STARTTLS", st(0), 0, 0, &s::cmdstarttls},
        {"AUTHENTICATE LOGIN", st(0), 0, 0, &s::cmdauthenticate},
        {"LOGIN", st(0), 0, arg(1) | arg(2), &s::cmdlogin},
        {"CHECK", st(1), 0, 0, &s::cmdcheck},
        {"CLOSE", st(1), 0, 0, &s::cmdclose},
        {"EXPUNGE", st(1), 0, 0, &s::cmdexpunge},
        {"UID EXPUNGE", st(1), 0, 0, &s::cmduidexpunge},
        {"STATU", st(1), 0, arg(1), &s::cmdstatus},
        {"SELECT", st(1), 0, arg(1), &s::cmdselect},
        {"EXAMINE", st(1), 0, arg(1), &s::cmdselect},
        {"APPEND", st(1), takesliteral, arg(1), &s::cmdappend},
        {"CREATE", st(1), 0, arg(1), &s::cmdcreate},
        {"DELETE", st(1), 0, arg(1), &s::cmddelete},
        {"RENAME", st(1), 0, arg(1) | arg(2), &s::cmdrename},
        {"LIST", st(1), 0, arg(1) | arg(2), &s::cmdlist},
        {"LSUB", st(1), 0, arg(1) | arg(2), &s::cmdlsub},
        {"SUBSCRIBE", st(1), 0, arg(1), &s::cmdsubscribe},
        {"UNSUBSCRIBE", st(1), 0, arg(1), &s::cmdunsubscribe},
        {"COPY", st(1), needsselected, arg(2), &s::cmdcopy},
        {"UID COPY", st(1), needsselected, arg(2), &s::cmdcopy},
        {"SORT", st(1), needsselected | nestedstrings, anyarg & ~arg(1), &s::cmdsort},
        {"UID SORT", st(1), needsselected | nestedstrings, anyarg & ~arg(1), &s::cmdsort},
        {"SEARCH", st(1), needsselected | nestedstrings, anyarg, &s::cmdsearch},
        {"UID SEARCH", st(1), needsselected | nestedstrings, anyarg, &s::cmdsearch},
        {"STORE", st(1), needsselected, 0, &s::cmdstore},
        {"UID STORE", st(1), needsselected, 0, &s::cmdstore},
        {"FETCH", st(1), needsselected, 0, &s::cmdfetch},
        {"UID FETCH", st(1), needsselected, 0, &s::cmdfetch},
        {"SETQUOTA", st(1), 0, arg(1), &s::cmdsetquota},
        // GETQUOTAROOT before GETQUOTA: the longer word first.
        {"GETQUOTAROOT", st(1), 0, arg(1), &s::cmdgetquotaroot},
        {"GETQUOTA", st(1), 0, arg(1), &s::cmdgetquota},
        {"XWD-ACCT", st(1), administrator, anyarg, &s::cmdxwdacct},
        {nullptr, 0, 0, 0, nullptr},
    };
    return table;
}

imapsession::imapsession(mailstore* liststore, configfile* configuration, uint32_t socketflags,
                         char terminatorbyte)
    : session(liststore, configuration, socketflags, terminatorbyte), script(store, configuration)
{
    tag[0] = 0;
    if (store && config)
        store->sharedfs = config->SHAREDFS;
}

imapsession::~imapsession()
{
    if (!lockname.isempty() && store)
        store->unlock(lockname);
}

void imapsession::traceline(const std::string& text)
{
    tracelog(*config, text.c_str());
}

void imapsession::reply(const std::string& text, int traceabove)
{
    write(text.data(), static_cast<int>(text.size()));
    if (config->VERBOSE > traceabove)
        traceline(text);
}

void imapsession::tagged(const std::string& text, int traceabove)
{
    reply(std::string(tag) + " " + text + "\r\n", traceabove);
}

int imapsession::onstart()
{
    session::onstart();
    char greeting[600];
    if (localport() == std::atoi(config->setting(&configsettings::IMAPS_PORT).c_str())) {
        // No session tickets, as for STARTTLS (imaplogin.cpp).
        notickets = true;
        int ok = tlsstartserver(0);
        if (!ok) {
            debuglog("IMAP Enable SSL failed");
            session::close();
            return 0;
        }
        secureport = 1;
        std::snprintf(greeting, sizeof greeting, "* OK Imap4 Harrowin-MAIL (SSL-[%s/%s]) <%lu.%lu@%s>\r\n",
                      peercommonname, ciphername, static_cast<unsigned long>(sessionnumber),
                      static_cast<unsigned long>(now()), localhostname.c_str());
    } else {
        std::snprintf(greeting, sizeof greeting, "* OK Imap4 Harrowin-MAIL <%lu.%lu@%s>\r\n",
                      static_cast<unsigned long>(sessionnumber), static_cast<unsigned long>(now()),
                      localhostname.c_str());
    }
    reply(greeting);
    script.setsession(this, peerhostname, peeraddress);
    return 1;
}

int imapsession::readrawline(int seconds)
{
    const int max = linebuffersize - 1;
    // A line that fills the buffer without its end leaves another byte than
    // the terminator in the last place (the plain read then answers 0).
    linebuffer[max - 1] = terminator;
    int saved = timeout;
    timeout = seconds;
    int n = readline(linebuffer, max);
    timeout = saved;
    if (n > 0) {
        linebuffer[n] = 0;
        return linebuffer[n - 1] == terminator ? n : -2;
    }
    linebuffer[0] = 0;
    if (n == 0 && linebuffer[max - 1] != terminator)
        return -2;
    return n < 0 ? -1 : 0;
}

bool imapsession::argumenttext(std::string& out, int words)
{
    const char* p = command.c_str();
    for (int w = 0; w < words; w++) {
        while (*p == ' ' || *p == '\t')
            ++p;
        while (*p && *p != ' ' && *p != '\t')
            ++p;
    }
    while (*p == ' ' || *p == '\t')
        ++p;
    out = p;
    while (!out.empty() && (out.back() == ' ' || out.back() == '\t'))
        out.pop_back();
    return out.size() <= static_cast<size_t>(imapmaxargument);
}

int imapsession::oninput()
{
    activitytime = now();
    if (state == statelogout || !connected)
        return -1;
    // RFC 3501's 30 minutes are for a logged-in user; before a login the
    // service's TIMEOUT, so idle strangers can not hold every slot.
    int wait = autologoutseconds;
    if (state == statenotauthenticated && config->TIMEOUT > 0 && config->TIMEOUT < wait)
        wait = config->TIMEOUT;
    int n = readrawline(wait);
    if (n == -2) {
        reply("* BYE line too long\r\n");
        session::close();
        return -1;
    }
    if (n == -1) {
        reply("* BYE autologout, idle for too long\r\n");
        session::close();
        return -1;
    }
    if (n <= 0) {
        session::close();
        return -1;
    }
    if (owner)
        owner->countrequest();

    // The tag is the first word, the command the rest of the line.
    const char* p = linebuffer;
    while (*p == ' ' || *p == '\t')
        ++p;
    const char* tagend = p;
    while (*tagend && *tagend != ' ' && *tagend != '\t' && *tagend != '\r' && *tagend != '\n')
        ++tagend;
    size_t taglength = static_cast<size_t>(tagend - p);
    const char* rest = tagend;
    while (*rest == ' ' || *rest == '\t')
        ++rest;
    command.assign(rest, std::strcspn(rest, "\r\n"));

    if (config->VERBOSE > 1) {
        if (carriessecret(command))
            traceline(std::string(p, taglength) + " " + command.substr(0, command.find(' ')));
        else
            traceline(linebuffer);
    }

    if (taglength == 0 || taglength >= sizeof tag) {
        tag[0] = 0;
        reply("* BAD invalid tag\r\n");
        return 1;
    }
    std::memcpy(tag, p, taglength);
    tag[taglength] = 0;

    inputresult = 1;
    auto takes = [this](const imapcommand* c) {
        return (c->states & st(state)) && startsnocase(command.c_str(), c->word) &&
               (!(c->rules & needsselected) || selected) && (!(c->rules & administrator) || isadministrator());
    };
    uint64_t size = 0;
    bool synchronizing = true;
    size_t at = 0;
    bool literal = imapliteral(command, size, synchronizing, at);
    if (!literal)
        at = command.size();
    if (strayliteral(command, at)) {
        // Refused before a "+"; bytes sent without waiting for one are
        // dropped. APPEND keeps its own wording for a bad literal.
        tagged(startsnocase(command.c_str(), "APPEND") ? "BAD APPEND invalid literal" : "BAD invalid literal");
        if (literal && !synchronizing && !skipliterals(size))
            return -1;
        return 1;
    }
    if (literal) {
        const imapcommand* c = imapcommandtable::get();
        while (c->word && !takes(c))
            ++c;
        if (!c->word) {
            tagged("BAD invalid command");
            if (!synchronizing && !skipliterals(size))
                return -1;
            return 1;
        }
        if (!readliterals(c->strings, c->rules, wordcount(c->word)))
            return inputresult;
    }
    for (const imapcommand* c = imapcommandtable::get(); c->word; ++c)
        if (takes(c) && (this->*(c->handler))())
            return inputresult;
    tagged("BAD invalid command");
    return 1;
}

namespace {

// The longest command text literals may build (as the line buffer holds).
constexpr size_t maxcommand = session::linebuffersize - 1;
// A refused non-synchronizing literal up to this size is read and dropped;
// a larger one ends the connection.
constexpr uint64_t maxdropped = 1024 * 1024;

} // namespace

bool imapsession::readliteral(uint64_t size, const std::function<void(const char*, int)>& take)
{
    char in[8192];
    int saved = timeout;
    timeout = config->TIMEOUT;
    while (size > 0) {
        int n = read(in, static_cast<int>(size < sizeof in ? size : sizeof in));
        if (n <= 0)
            break;
        size -= static_cast<uint64_t>(n);
        if (take)
            take(in, n);
    }
    timeout = saved;
    return size == 0;
}

bool imapsession::hangup(const char* bye)
{
    if (bye)
        reply(bye);
    session::close();
    inputresult = -1;
    return false;
}

bool imapsession::skipliterals(uint64_t size)
{
    for (;;) {
        if (size > maxdropped)
            return hangup("* BYE literal too long\r\n");
        if (!readliteral(size, nullptr))
            return hangup();
        if (readrawline(config->TIMEOUT) <= 0)
            return hangup();
        bool synchronizing = true;
        size_t at = 0;
        if (!imapliteral(linebuffer, size, synchronizing, at) || synchronizing)
            return true;
    }
}

bool imapsession::readliterals(unsigned strings, unsigned rules, int words)
{
    uint64_t size = 0;
    bool synchronizing = true;
    size_t at = 0;
    while (imapliteral(command, size, synchronizing, at)) {
        std::string before = command.substr(0, at);
        int argument = 0;
        bool nested = false, inbrackets = false;
        literalplace(before, words, argument, nested, inbrackets);
        // APPEND's message: its handler reads it.
        if ((rules & takesliteral) && argument > 1 && !nested)
            return true;
        // Only strings may be literals: never atoms, flags, message sets,
        // fetch items or header names.
        bool allowed = argument < 32 && (strings & arg(argument)) && (!nested || (rules & nestedstrings)) &&
                       !inbrackets;
        if (!allowed) {
            tagged("BAD literal not allowed here");
            if (!synchronizing)
                skipliterals(size);
            return false;
        }
        // Judged before the "+": the client then never sends the bytes.
        if (size > static_cast<uint64_t>(imapmaxargument) || at + size + 2 > maxcommand) {
            tagged("BAD literal too long");
            if (!synchronizing)
                skipliterals(size);
            return false;
        }
        if (synchronizing)
            reply("+ Ready for literal data\r\n");
        std::string data;
        if (!readliteral(size, [&data](const char* in, int n) { data.append(in, static_cast<size_t>(n)); }))
            return hangup();
        int n = readrawline(config->TIMEOUT);
        if (n == -2)
            return hangup("* BYE line too long\r\n");
        if (n <= 0)
            return hangup();
        if (data.find('\0') != std::string::npos) {
            // No IMAP4rev1 string holds NUL; what follows is still consumed.
            tagged("BAD literal holds NUL");
            uint64_t next = 0;
            if (imapliteral(linebuffer, next, synchronizing, at) && !synchronizing)
                skipliterals(next);
            return false;
        }
        // The handlers take the literal as a quoted string.
        command = before + '"';
        for (char ch : data) {
            if (ch == '"' || ch == '\\')
                command += '\\';
            command += ch;
        }
        command += '"';
        command.append(linebuffer, std::strcspn(linebuffer, "\r\n"));
        bool more = imapliteral(command, size, synchronizing, at);
        if (strayliteral(command, more ? at : command.size())) {
            tagged("BAD invalid literal");
            if (more && !synchronizing)
                skipliterals(size);
            return false;
        }
        if (command.size() > maxcommand) {
            tagged("BAD argument too long");
            if (imapliteral(command, size, synchronizing, at) && !synchronizing)
                skipliterals(size);
            return false;
        }
    }
    return true;
}

int imapsession::onclose()
{
    messages.clear();
    if (!lockname.isempty() && store)
        store->unlock(lockname);
    session::onclose();
    return 1;
}

bool imapsession::cmdcapability()
{
    std::string r = "* CAPABILITY IMAP4rev1 PIPELINING ";
    r += plaintextforbidden() ? "LOGINDISABLED" : "AUTH=LOGIN";
    r += " LOGIN-REFERRALS MAILBOX-REFERRALS UIDPLUS SORT IDLE QUOTA";
    if (!secureport && !tlsactive && config->STARTTLS)
        r += " STARTTLS";
    r += "\r\n";
    r += std::string(tag) + " OK CAPABILITY completed\r\n";
    reply(r);
    return true;
}

std::string imapsession::mailboxstatus(int existsonly, std::string* expunged)
{
    if (state != stateauthenticated || mailbox.isempty())
        return "";
    bool shared = mailbox.c_str()[0] == '#';
    std::vector<imapmessage> fresh;
    unsigned long recent = 0, firstunseen = 0;
    std::string dir;
    folderindex::withstate(*store, mailboxroot(mailbox), user, mailbox, [&](const folderstate& s) {
        dir = s.directory;
        fresh.reserve(s.messages.size());
        unsigned long number = 0;
        for (const indexedmessage& m : s.messages) {
            // A status file whose message went (a hand, a partial restore)
            // is no message: gone from the selection as by an expunge.
            if (!m.present)
                continue;
            fresh.emplace_back();
            imapmessage& im = fresh[number++];
            im.uid = m.uid;
            im.listed = m.arrival;
            im.clientsize = m.clientsize;
            im.fileino = m.fileino;
            im.filebytes = m.filesize;
            // An unreadable status header reads as no flags.
            if (m.good && (m.flags & msgrecent))
                ++recent;
            if (!firstunseen && !(m.good && m.seenfor(user, shared)))
                firstunseen = number;
        }
    });
    selecteddir = dir;
    std::string out;
    char line[128];
    // Both lists ascend by UID.
    size_t at = 0;
    unsigned long number = 1;
    for (imapmessage& m : messages) {
        while (at < fresh.size() && fresh[at].uid < m.uid)
            ++at;
        if (at < fresh.size() && fresh[at].uid == m.uid) {
            // Only a size worked out from the file the index sees now.
            if (fresh[at].clientsize == imapmessage::unknownsize && m.fileino == fresh[at].fileino &&
                m.filebytes == fresh[at].filebytes)
                fresh[at].clientsize = m.clientsize;
            ++number;
            continue;
        }
        // Gone, in the numbering the client holds: each removal moves the
        // later ones down by one.
        if (selected) {
            std::snprintf(line, sizeof line, "* %lu EXPUNGE\r\n", number);
            (expunged ? *expunged : out) += line;
        }
    }
    messages.swap(fresh);
    std::snprintf(line, sizeof line, "* %lu EXISTS\r\n", static_cast<unsigned long>(messages.size()));
    out += line;
    if (existsonly)
        return out;
    std::snprintf(line, sizeof line, "* %lu RECENT\r\n", recent);
    out += line;
    if (firstunseen) {
        std::snprintf(line, sizeof line, "* OK [UNSEEN %lu]\r\n", firstunseen);
        out += line;
    }
    return out;
}

std::vector<imapmessagestate> imapsession::messagestates()
{
    std::vector<imapmessagestate> states(messages.size());
    bool shared = mailbox.c_str()[0] == '#';
    folderindex::withstate(*store, mailboxroot(mailbox), user, mailbox, [&](const folderstate& s) {
        size_t at = 0;
        for (size_t i = 0; i < messages.size(); i++) {
            uint32_t uid = messages[i].uid;
            while (at < s.messages.size() && s.messages[at].uid < uid)
                ++at;
            if (at == s.messages.size() || s.messages[at].uid != uid || !s.messages[at].good)
                continue;
            const indexedmessage& m = s.messages[at];
            imapmessagestate& st = states[i];
            st.known = true;
            st.flags = m.flags;
            st.arrival = m.arrival;
            st.seen = m.seenfor(user, shared);
            st.clientsize = m.clientsize;
            st.fileino = m.fileino;
            st.filebytes = m.filesize;
        }
    });
    return states;
}

refstring imapsession::pathof(const imapmessage& m) const
{
    char path[32];
    std::snprintf(path, sizeof path, "/%010u", m.uid);
    return refstring((selecteddir + path).c_str());
}

void imapsession::keepclientsize(imapmessage& m, uint64_t size, uint64_t fileino, uint64_t filebytes)
{
    m.clientsize = size;
    m.fileino = fileino;
    m.filebytes = filebytes;
    if (!selecteddir.empty())
        folderindex::setclientsize(selecteddir, m.uid, size, fileino, filebytes);
}

uint64_t imapsession::knownclientsize(const imapmessage& m, const imapmessagestate* st)
{
    if (!st)
        return m.clientsize;
    if (m.clientsize != imapmessage::unknownsize && m.fileino == st->fileino && m.filebytes == st->filebytes)
        return m.clientsize;
    return st->clientsize;
}

bool imapsession::listcurrent()
{
    return changecount(ownerkey(mailbox)) == listedgeneration;
}

void imapsession::forgetstaleanswers(const refstring& name)
{
    if (!config || config->SEARCHINTERVAL <= 0 || name.isempty() || !store)
        return;
    uint64_t generation = 0;
    folderindex::withstate(*store, mailboxroot(name), user, name,
                           [&](const folderstate& s) { generation = s.generation; });
    refstring owner_ = ownerkey(name);
    // Owners are compared in lower case, as the cache compares them.
    std::string key(owner_.c_str(), owner_.length());
    for (char& c : key)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    // The generation each owner's answers were cached under. Bounded: an
    // owner that finds no room is taken as changed.
    static std::mutex lock;
    static auto* looked = new std::unordered_map<std::string, uint64_t>;
    constexpr size_t maxowners = 65536;
    bool stale = false;
    {
        std::lock_guard<std::mutex> hold(lock);
        auto it = looked->find(key);
        if (it != looked->end()) {
            stale = it->second != generation;
            it->second = generation;
        } else if (looked->size() < maxowners) {
            looked->emplace(key, generation);
        } else {
            stale = true;
        }
    }
    if (stale)
        clearcache(owner_);
}

bool imapsession::cmdnoop()
{
    // Before a login, or before any selection, there is nothing to report.
    if (state != stateauthenticated || mailbox.isempty()) {
        tagged("OK NOOP completed");
        return true;
    }
    refstring owner_ = ownerkey(mailbox);
    refstring key = cachekey(mailbox, command.c_str());
    forgetstaleanswers(mailbox);
    uint32_t generation = changecount(owner_);
    refstring cached;
    // A cached answer fits only a message list that is still current.
    if (generation == listedgeneration && getcache(key, cached)) {
        reply(std::string(cached.c_str(), cached.length()) + tag + " OK NOOP [CACHED] completed\r\n");
        return true;
    }
    listedgeneration = generation;
    // Only the status lines are kept: EXPUNGE lines belong to this session.
    std::string expunged;
    std::string status = mailboxstatus(0, &expunged);
    reply(expunged + status + tag + " OK NOOP completed\r\n");
    addcache(key, owner_, refstring(status.data(), static_cast<unsigned>(status.size())));
    return true;
}

bool imapsession::cmdidle()
{
    reply("+ idling\r\n");
    bool watching = state == stateauthenticated && !mailbox.isempty();
    refstring owner_ = watching ? ownerkey(mailbox) : refstring();
    // Changes of other processes (a second instance on a shared store, a
    // hand edit) move no counter of this one: the folder's index checks
    // control.ctl's count and the files' stamps on every tick.
    auto foldergeneration = [&] {
        uint64_t g = 0;
        folderindex::withstate(*store, mailboxroot(mailbox), user, mailbox,
                               [&](const folderstate& s) { g = s.generation; });
        return g;
    };
    uint64_t folderseen = watching ? foldergeneration() : 0;
    auto started = std::chrono::steady_clock::now();
    for (;;) {
        if (!isrunning()) {
            inputresult = -1;
            return true;
        }
        int ready = waitinput(1, 0);
        if (ready != 0)
            break;
        if (watching) {
            uint32_t generation = changecount(owner_);
            uint64_t folder = foldergeneration();
            if (generation != listedgeneration || folder != folderseen) {
                listedgeneration = generation;
                folderseen = folder;
                std::string status = mailboxstatus(1);
                if (!status.empty())
                    reply(status);
            }
        }
        if (std::chrono::steady_clock::now() - started >= std::chrono::seconds(autologoutseconds)) {
            reply("* BYE autologout, idle for too long\r\n");
            session::close();
            inputresult = -1;
            return true;
        }
    }
    // Any line ends IDLE, DONE or not.
    int n = readrawline(autologoutseconds);
    if (n <= 0) {
        session::close();
        inputresult = -1;
        return true;
    }
    tagged("OK IDLE terminated");
    return true;
}

bool imapsession::cmdlogout()
{
    messages.clear();
    reply("* BYE IMAP4rev1 Server logging out\r\n");
    tagged("OK LOGOUT completed", 0);
    selected = 0;
    // RFC 3501: the server closes the connection after the tagged OK.
    state = statelogout;
    session::close();
    return true;
}
