// The POP3 session: greeting, the command table, login and the commands
// on the listing (TOP, RETR and their action scripts: pop3retrieval.cpp).
#include "mail/pop3/pop3session.h"

#include <cstdio>
#include <cstring>
#include <algorithm>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/configfile.h"
#include "core/listener.h"
#include "core/locks.h"
#include "core/loginpenalty.h"
#include "core/passwordcheck.h"
#include "core/roaming.h"
#include "core/textcase.h"
#include "core/wirenumber.h"
#include "mail/smtp/smtpclient.h"
#include "store/folderindex.h"
#include "store/mailstore.h"

namespace {

constexpr unsigned st(int s) { return 1u << s; }
constexpr unsigned anystate = st(0) | st(1) | st(2) | st(3);

// One command: its word, how many of the line's first characters must match
// it (case ignored), the states that know it, its handler.
struct pop3command {
    const char* word;
    size_t compare;
    unsigned states;
    bool (pop3session::*handler)();
};

// RFC 1939: a unique id is 1 to 70 characters in 0x21..0x7E.
constexpr size_t uidlmax = 70;

bool usableuidl(const refstring& id)
{
    if (id.isempty() || id.length() > uidlmax)
        return false;
    for (const char* p = id.c_str(); *p; ++p)
        if (static_cast<unsigned char>(*p) < 0x21 || static_cast<unsigned char>(*p) > 0x7E)
            return false;
    return true;
}

} // namespace

struct pop3commandtable {
    static const pop3command* get();
};

const pop3command* pop3commandtable::get()
{
    using p = pop3session;
    static const pop3command table[] = {
        {"QUIT", 4, anystate, &p::cmdquit},
        {"RSET", 4, anystate, &p::cmdrset},
        {"NOOP", 4, anystate, &p::cmdnoop},
        {"CAPA", 4, anystate, &p::cmdcapa},
        {"STLS", 4, st(p::stateuser), &p::cmdstls},
        {"USER", 4, st(p::stateuser), &p::cmduser},
        {"PASS", 4, st(p::statepass), &p::cmdpass},
        {"STAT", 4, st(p::statetransaction), &p::cmdstat},
        {"LIST", 4, st(p::statetransaction), &p::cmdlist},
        {"UIDL", 4, st(p::statetransaction), &p::cmduidl},
        {"DELE", 4, st(p::statetransaction), &p::cmddele},
        {"TOP", 3, st(p::statetransaction), &p::cmdtop},
        {"RETR", 4, st(p::statetransaction), &p::cmdretr},
        {nullptr, 0, 0, nullptr},
    };
    return table;
}

pop3session::pop3session(mailstore* liststore, configfile* configuration, uint32_t socketflags, char terminatorbyte)
    : session(liststore, configuration, socketflags, terminatorbyte), script(store, configuration)
{
}

pop3session::~pop3session()
{
    if (!lockname.isempty() && store) {
        store->unlock(lockname);
        lockname = "";
    }
}

void pop3session::traceline(const char* text)
{
    tracelog(*config, text);
}

bool pop3session::reply(const std::string& text, int traceabove)
{
    int n = write(text.data(), static_cast<int>(text.size()));
    if (config->VERBOSE > traceabove)
        traceline(text.c_str());
    return n == static_cast<int>(text.size());
}

int pop3session::onstart()
{
    session::onstart();
    char greeting[800];
    if (localport() == std::atoi(config->setting(&configsettings::POP3S_PORT).c_str())) {
        int ok = tlsstartserver(0);
        if (!ok) {
            debuglog("POP Enable SSL failed");
            session::close();
            return 0;
        }
        securestart = 1;
        std::snprintf(greeting, sizeof greeting, "+OK POP3 Harrowin-MAIL (SSL-[%s/%s])\r\n", peercommonname,
                      ciphername);
    } else {
        // No "<...@...>" time stamp: it tells clients that APOP is offered
        // (RFC 1939, 7), and some then try nothing else.
        std::snprintf(greeting, sizeof greeting, "+OK POP3 Harrowin-MAIL\r\n");
    }
    reply(greeting);
    script.setsession(this, peerhostname, peeraddress);
    return 1;
}

int pop3session::oninput()
{
    int n = session::oninput();
    if (n <= 0)
        return -1;
    if (owner)
        owner->countrequest();
    if (config->VERBOSE > 1)
        traceline(startsnocase(linebuffer, "PASS") ? "PASS" : linebuffer);

    for (const pop3command* c = pop3commandtable::get(); c->word; ++c) {
        if (!(c->states & st(state)) || strncasecmp(linebuffer, c->word, c->compare) != 0)
            continue;
        if ((this->*(c->handler))())
            return 1;
        // A failed write or TLS start ends the session.
        session::close();
        return 0;
    }
    if (state != stateclosing && !reply("-ERR invalid command\r\n")) {
        session::close();
        return 0;
    }
    return 1;
}

int pop3session::onclose()
{
    messages.clear();
    uidls.clear();
    markedcount = 0;
    if (!lockname.isempty()) {
        store->unlock(lockname);
        lockname = "";
    }
    session::onclose();
    return 1;
}

// --- commands of every state ---

bool pop3session::cmdquit()
{
    uint64_t removedbytes = 0;
    int removed = 0, failed = 0;
    for (listedmessage& m : messages) {
        if (!m.marked)
            continue;
        storefile* f = store->openfile(m.path, 1);
        uint64_t size = store->good(f) ? store->filesize(f) : m.size;
        store->close(f);
        // Only what this session removed counts: another session that took
        // the same message subtracts it itself.
        int r = store->removemessage(m.path);
        if (r > 0) {
            removedbytes += size;
            ++removed;
        } else if (r < 0) {
            ++failed;
        }
    }
    messages.clear();
    uidls.clear();
    markedcount = 0;
    if (removed > 0) {
        store->lock(lockname, mailboxdir, user, "inbox", 0);
        store->addusage(mailboxdir, user, "inbox", -static_cast<double>(removedbytes), 1, now());
        store->unlock(lockname);
        lockname = "";
    }
    // RFC 1939: a removal that failed is told, the session ends all the same.
    reply(failed ? "-ERR some deleted messages not removed\r\n" : "+OK closing connection\r\n", 0);
    if (removed > 0)
        clearcache(user + "\\" + mailbox);
    state = stateclosing;
    session::close();
    return true;
}

bool pop3session::cmdrset()
{
    for (listedmessage& m : messages)
        m.marked = 0;
    markedcount = 0;
    return reply("+OK reset done\r\n");
}

bool pop3session::cmdnoop()
{
    return reply("+OK no operation\r\n");
}

bool pop3session::cmdcapa()
{
    std::string r = "+OK capability listing follows\r\nUIDL\r\nUSER\r\nTOP\r\nPIPELINING\r\n";
    if (!securestart && !tlsactive && config->STARTTLS &&
        localport() != std::atoi(config->setting(&configsettings::POP3S_PORT).c_str()))
        r += "STLS\r\n";
    r += ".\r\n";
    return reply(r);
}

// --- state 0 ---

bool pop3session::cmdstls()
{
    if (securestart || tlsactive || !config->STARTTLS ||
        localport() == std::atoi(config->setting(&configsettings::POP3S_PORT).c_str()))
        return reply("-ERR invalid command\r\n");
    if (!reply("+OK Begin TLS negotiation\r\n"))
        return false;
    // Whatever came after STLS came in the clear and may be a man in the
    // middle's: it must never run as a command under TLS (RFC 2595).
    pending = 0;
    nextpending = 0;
    int ok = tlsstartserver(1);
    if (!ok) {
        debuglog("POP3 Execute STLS failed");
        return false;
    }
    tlsactive = 1;
    // A verified client certificate naming an account logs that account in.
    if (config->LEVEL >= 2 && peercommonname[0]) {
        refstring account = peercommonname;
        const char* refusal = nullptr;
        if (config->userexists(account) > 0 && mayuse(account, refusal)) {
            account.lower();
            user = account;
            openmailbox();
        }
    }
    return true;
}

bool pop3session::cmduser()
{
    char name[256] = "";
    char box[256] = "";
    int n = std::sscanf(linebuffer, "%*s %255[^ !\r\n]!%255[^ \r\n]", name, box);
    user = name;
    if (n >= 2 && box[0]) {
        mailbox = box;
        othermailbox = 1;
    } else {
        mailbox = "inbox";
        othermailbox = 0;
    }
    state = statepass;
    return reply("+OK enter password\r\n");
}

// --- state 1 ---

int pop3session::mayuse(const refstring& account, const char*& refusal)
{
    if (config->getaccountstate(account) == 0) {
        refusal = "-ERR account is disabled\r\n";
        return 0;
    }
    if (!(config->getrights(account) & 1)) {
        refusal = "-ERR account has no access\r\n";
        return 0;
    }
    return 1;
}

bool pop3session::cmdpass()
{
    char text[256] = "";
    std::sscanf(linebuffer, "%*s %255[^\r\n]", text);
    refstring password = text;
    std::memset(text, 0, sizeof text);
    if (!loginpenaltywait(*this))
        return false;
    refstring account = resolvelogin(user, password);
    if (user.isempty() || config->checkpassword(account, password) <= 0) {
        loginfailed(*this, "POP3", account);
        // The password check refuses a disabled account whatever is given;
        // only a client that knows the password learns why.
        refstring stored;
        if (!user.isempty() && !config->LOGONNT && config->getpassword(stored, account) > 0 &&
            config->getaccountstate(account) == 0 && matchstoredpassword(stored, password))
            return reply("-ERR account is disabled\r\n");
        return reply("-ERR invalid userid/password\r\n");
    }
    loginsucceeded(*this, account);
    const char* refusal = nullptr;
    if (!mayuse(account, refusal))
        return reply(refusal);
    // Mailbox directories carry the lower-cased account name (as delivery does).
    account.lower();
    user = account;
    if (config->ROAMING)
        roamingadd(peeraddress, now());
    openmailbox();
    // RFC 1939's autologout timer instead of no limit at all: an idle client
    // must not hold its thread and its connection slot for ever.
    if (timeout <= 0 || timeout < autologoutseconds)
        timeout = autologoutseconds;
    char line[400];
    std::snprintf(line, sizeof line, "+OK logged in '%s'\r\n", user.c_str());
    return reply(line, 0);
}

void pop3session::openmailbox()
{
    config->getmailboxdir(mailboxdir, user);
    messages.clear();
    uidls.clear();
    markedcount = 0;
    totalsize = 0;
    // The maildrop as the folder's index knows it; a mailbox name the
    // store refuses lists nothing.
    bool exists = true;
    folderindex::withstate(*store, mailboxdir, user, mailbox, [&](const folderstate& s) {
        exists = s.exists;
        messages.reserve(s.messages.size());
        std::string prefix = s.directory + "/";
        char digits[16];
        for (const indexedmessage& m : s.messages) {
            // A status file whose message went is no message.
            if (!m.present)
                continue;
            std::snprintf(digits, sizeof digits, "%010u", m.uid);
            std::string path = prefix + digits;
            messages.push_back({refstring(path.c_str(), static_cast<unsigned>(path.size())), m.filesize, 0, m.uid,
                                m.good ? m.messageid : refstring()});
            totalsize += m.filesize;
        }
    });
    if (!exists)
        store->createfolder(mailboxdir, user, mailbox);
    state = statetransaction;
}

// --- state 2 ---

uint32_t pop3session::messagenumber(const char* args, bool& present)
{
    while (*args == ' ' || *args == '\t')
        ++args;
    const char* end = args;
    while (*end >= '0' && *end <= '9')
        ++end;
    present = *args && *args != '\r' && *args != '\n';
    uint64_t n = 0;
    if (!readdecimal(args, static_cast<size_t>(end - args), 0xFFFFFFFFu, 10, n))
        return 0;
    return static_cast<uint32_t>(n);
}

pop3session::listedmessage* pop3session::pick(uint32_t number, bool present, std::string& error)
{
    if (!present || number == 0 || number > messages.size()) {
        error = "-ERR invalid message number\r\n";
        return nullptr;
    }
    listedmessage& m = messages[number - 1];
    if (m.marked) {
        error = "-ERR invalid message number (already deleted)\r\n";
        return nullptr;
    }
    return &m;
}

bool pop3session::cmdstat()
{
    // The count leaves marked messages out; the total stays the login's.
    char line[80];
    std::snprintf(line, sizeof line, "+OK %lu %llu\r\n", static_cast<unsigned long>(messages.size() - markedcount),
                  static_cast<unsigned long long>(totalsize));
    return reply(line);
}

bool pop3session::cmdlist()
{
    bool present = false;
    uint32_t number = linebuffer[4] == ' ' ? messagenumber(linebuffer + 5, present) : 0;
    char line[80];
    if (!present) {
        std::string r;
        // The whole listing, marked messages included.
        std::snprintf(line, sizeof line, "+OK %lu messages\r\n", static_cast<unsigned long>(messages.size()));
        r += line;
        for (size_t i = 0; i < messages.size(); ++i) {
            std::snprintf(line, sizeof line, "%lu %llu\r\n", static_cast<unsigned long>(i + 1),
                          static_cast<unsigned long long>(messages[i].size));
            r += line;
        }
        r += ".\r\n";
        return reply(r);
    }
    std::string error;
    listedmessage* m = pick(number, present, error);
    if (!m)
        return reply(error);
    storefile* f = store->openfile(m->path, 1);
    bool there = store->good(f);
    uint64_t size = store->filesize(f);
    store->close(f);
    if (!there)
        return reply("-ERR invalid message number\r\n");
    std::snprintf(line, sizeof line, "+OK %lu %llu\r\n", static_cast<unsigned long>(number),
                  static_cast<unsigned long long>(size));
    return reply(line);
}

void pop3session::makeuidls()
{
    if (uidls.size() == messages.size())
        return;
    uint32_t validity = 0;
    store->readuidstate(validity, mailboxdir, user, mailbox);
    std::unordered_map<std::string_view, int> uses;
    uses.reserve(messages.size());
    for (const listedmessage& m : messages)
        if (usableuidl(m.messageid))
            ++uses[std::string_view(m.messageid.c_str(), m.messageid.length())];
    // The made id of a listed UID ("validity.uid"): messages ascend by UID.
    auto looksmade = [&](const refstring& id) {
        unsigned long v = 0, u = 0;
        int end = 0;
        if (std::sscanf(id.c_str(), "%lu.%lu%n", &v, &u, &end) != 2 || id.c_str()[end] != 0 || v != validity)
            return false;
        char canonical[32];
        std::snprintf(canonical, sizeof canonical, "%lu.%lu", v, u);
        if (std::strcmp(canonical, id.c_str()) != 0 || u > 0xFFFFFFFFul)
            return false;
        auto it = std::lower_bound(messages.begin(), messages.end(), static_cast<uint32_t>(u),
                                   [](const listedmessage& a, uint32_t b) { return a.uid < b; });
        return it != messages.end() && it->uid == u;
    };
    // A client that keeps mail on the server tells messages apart by these:
    // an id two messages share (or one that reads like a made one) is
    // replaced by the made id, which the folder's UIDs keep unique.
    uidls.clear();
    uidls.reserve(messages.size());
    for (const listedmessage& m : messages) {
        const refstring& id = m.messageid;
        if (usableuidl(id) && uses[std::string_view(id.c_str(), id.length())] == 1 && !looksmade(id)) {
            uidls.push_back(id);
            continue;
        }
        char text[32];
        std::snprintf(text, sizeof text, "%lu.%lu", static_cast<unsigned long>(validity),
                      static_cast<unsigned long>(m.uid));
        uidls.push_back(text);
    }
}

bool pop3session::cmduidl()
{
    bool present = false;
    uint32_t number = linebuffer[4] == ' ' ? messagenumber(linebuffer + 5, present) : 0;
    makeuidls();
    if (!present) {
        char line[40];
        std::snprintf(line, sizeof line, "+OK %lu messages\r\n", static_cast<unsigned long>(messages.size()));
        std::string r = line;
        for (size_t i = 0; i < messages.size(); ++i) {
            std::snprintf(line, sizeof line, "%lu ", static_cast<unsigned long>(i + 1));
            r += line;
            r += uidls[i].c_str();
            r += "\r\n";
        }
        r += ".\r\n";
        return reply(r);
    }
    std::string error;
    if (!pick(number, present, error))
        return reply(error);
    char line[120];
    std::snprintf(line, sizeof line, "+OK %lu %s\r\n", static_cast<unsigned long>(number),
                  uidls[number - 1].c_str());
    return reply(line);
}

bool pop3session::cmddele()
{
    bool present = false;
    uint32_t number = linebuffer[4] == ' ' ? messagenumber(linebuffer + 5, present) : 0;
    std::string error;
    listedmessage* m = pick(number, present, error);
    if (!m)
        return reply(error);
    // A mailbox other than the inbox is never changed over POP3.
    if (!othermailbox) {
        m->marked = 1;
        ++markedcount;
    }
    char line[80];
    std::snprintf(line, sizeof line, "+OK message %lu deleted\r\n", static_cast<unsigned long>(number));
    return reply(line);
}
