// The NNTP session: greeting, the command table, login and TLS.
#include "webnews/news/nntpsession.h"

#include <cstdio>
#include <cstring>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <string>

#include "core/configfile.h"
#include "core/listener.h"
#include "core/locks.h"
#include "core/loginpenalty.h"
#include "core/passwordcheck.h"
#include "core/textcase.h"
#include "mail/queue/queuerunner.h"
#include "mail/smtp/smtpclient.h"
#include "store/mailstore.h"
#include "webnews/news/newsgroups.h"

namespace {

// Turns a state into one bit of a command's mask, so state 2 becomes 4 and several states can be
// joined with |.
constexpr unsigned st(int s) { return 1u << s; }
constexpr unsigned anystate = st(0) | st(1) | st(2);
// The right an account needs for news.
constexpr uint32_t newsright = 32;

const char* versiondate = "Mar 31 2000";
const char* versiontime = "20:40:18";

// One command: the line's first characters (compared without regard to
// case, and followed by the end of the word), the states that take it, its
// handler.
struct nntpcommand {
    const char* word;
    unsigned states;
    int (nntpsession::*handler)();
};


bool matchesword(const char* line, const char* word)
{
    size_t n = std::strlen(word);
    if (!startsnocase(line, word))
        return false;
    // The prefix has matched, so this index is at most the line's terminator. The test keeps
    // "LIST" from taking "LISTGROUP".
    char c = line[n];
    return c == 0 || c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

} // namespace

// The text after `count` words of a line, up to its end, at most `max` bytes.
std::string wordsafter(const char* line, int count, size_t max)
{
    // Unlike a single word, the text keeps its inner blanks: "AUTHINFO PASS my pass\r\n" with
    // count 2 gives "my pass".
    const char* p = line;
    for (int i = 0; i < count; ++i) {
        while (*p == ' ' || *p == '\t')
            ++p;
        while (*p && *p != ' ' && *p != '\t' && *p != '\r' && *p != '\n')
            ++p;
    }
    while (*p == ' ' || *p == '\t')
        ++p;
    std::string v;
    while (*p && *p != '\r' && *p != '\n' && v.size() < max)
        v += *p++;
    return v;
}

struct nntpcommandtable {
    static const nntpcommand* get();
};

const nntpcommand* nntpcommandtable::get()
{
    using s = nntpsession;
    // The first match wins, so LIST EXTENSIONS has to stand before LIST, which would match that
    // line too. Entries of two words match only with a single blank between them. The null word at
    // the end stops the loop in oninput.
    static const nntpcommand table[] = {
        {"QUIT", anystate, &s::cmdquit},
        {"NOOP", anystate, &s::cmdnoop},
        {"MODE READER", anystate, &s::cmdmodereader},
        {"STLS", st(0) | st(2), &s::cmdstarttls},
        {"STARTTLS", st(0) | st(2), &s::cmdstarttls},
        {"AUTHINFO USER", st(0) | st(1) | st(2), &s::cmdauthuser},
        {"AUTHINFO PASS", st(0) | st(1) | st(2), &s::cmdauthpass},
        {"ARTICLE", st(2), &s::cmdarticle},
        {"BODY", st(2), &s::cmdbody},
        {"HEAD", st(2), &s::cmdhead},
        {"STAT", st(2), &s::cmdstat},
        {"GROUP", st(2), &s::cmdgroup},
        {"LISTGROUP", st(2), &s::cmdlistgroup},
        {"NEXT", st(2), &s::cmdnext},
        {"LAST", st(2), &s::cmdlast},
        {"LIST EXTENSIONS", st(2), &s::cmdlistextensions},
        {"LIST", st(2), &s::cmdlist},
        {"NEWGROUPS", st(2), &s::cmdnewgroups},
        {"NEWNEWS", st(2), &s::cmdnewnews},
        {"OVER", st(2), &s::cmdover},
        {"XOVER", st(2), &s::cmdover},
        {"PAT", st(2), &s::cmdpat},
        {"XHDR", st(2), &s::cmdpat},
        {"POST", st(2), &s::cmdpost},
        {"IHAVE", st(2), &s::cmdihave},
        {"SLAVE", st(2), &s::cmdslave},
        {nullptr, 0, nullptr},
    };
    return table;
}

nntpsession::nntpsession(mailstore* liststore, configfile* configuration, uint32_t socketflags, char terminatorbyte)
    : session(liststore, configuration, socketflags, terminatorbyte)
{
    // With NEWSLOGIN off a session serves from the start, and a login is optional.
    state = config && config->NEWSLOGIN ? stateneedlogin : stateserving;
    // A news store other nodes share: folder locks other processes see.
    if (store && config)
        store->sharedfs = config->SHAREDFS;
}

nntpsession::~nntpsession()
{
    droparticle();
}

void nntpsession::cancel()
{
    // Set before the wake: a reader woken earlier would find the flag still clear and go back to
    // sleep.
    cancelled = 1;
    wakenewssleepers();
}

void nntpsession::traceline(const char* text)
{
    tracelog(*config, text);
}

// Sends one reply and returns what write gave. With VERBOSE above 1 the text is logged as well.
int nntpsession::reply(const char* text)
{
    int n = static_cast<int>(std::strlen(text));
    int r = write(text, n);
    if (config->VERBOSE > 1)
        traceline(text);
    return r;
}

// Collects reply text and writes it out in blocks once 65536 bytes are reached, so that a long
// listing does not cost one write per line. A failure sticks: later calls do nothing and return
// false, which tells the caller to stop its loop.
bool nntpsession::multiline::add(const std::string& text)
{
    if (failed)
        return false;
    out += text;
    if (out.size() >= 65536) {
        // A write that takes only part of the block counts as a failure, as the rest is not sent
        // again.
        if (s.write(out.data(), static_cast<int>(out.size())) != static_cast<int>(out.size()))
            failed = true;
        out.clear();
    }
    return !failed;
}

// Sends what add still holds. Each listing has to end with it, as a short reply has not been
// written at all until then.
bool nntpsession::multiline::finish()
{
    if (!failed && !out.empty() && s.write(out.data(), static_cast<int>(out.size())) != static_cast<int>(out.size()))
        failed = true;
    out.clear();
    return !failed;
}

refstring nntpsession::rfc822date(time_t t)
{
    return queuerunner::rfc822date(t);
}

int nntpsession::starttls(int tlsv1)
{
    int ok = tlsstartserver(tlsv1);
    return ok;
}

int nntpsession::onstart()
{
    session::onstart();
    char greeting[600];
    refstring date = rfc822date(time(nullptr));
    // On the secure port TLS comes first, so even the greeting is sent encrypted. On any other
    // port the session starts in the clear and may change over with STLS.
    if (localport() == std::atoi(config->setting(&configsettings::NNTPS_PORT).c_str())) {
        if (!starttls(0)) {
            debuglog("NNTP Enable SSL failed");
            session::close();
            return 0;
        }
        // Makes cmdstarttls refuse a second negotiation.
        secureport = 1;
        std::snprintf(greeting, sizeof greeting, "200 NNTP Harrowin-NEWS (SSL-[%s/%s]) %s/%s; %s - Posting allowed\r\n",
                      peercommonname, ciphername, versiondate, versiontime, date.c_str());
    } else {
        std::snprintf(greeting, sizeof greeting, "200 NNTP Harrowin-NEWS %s/%s; %s - Posting allowed\r\n",
                      versiondate, versiontime, date.c_str());
    }
    reply(greeting);
    return 1;
}

// Handles one line from the client. While an article is being received, input goes to articleinput
// and past the command table, so its text cannot run as commands. Otherwise the first table entry
// that fits both state and word is called, and its result is returned.
int nntpsession::oninput()
{
    if (state == statearticle)
        return articleinput();

    int n = session::oninput();
    if (n <= 0)
        return -1;
    if (state == stateclosing)
        return 1;
    if (config->VERBOSE > 1) {
        // The password of AUTHINFO PASS never reaches the log.
        if (startsnocase(linebuffer, "AUTHINFO PASS"))
            traceline("AUTHINFO PASS ***");
        else
            traceline(linebuffer);
    }
    if (owner)
        owner->countrequest();

    for (const nntpcommand* c = nntpcommandtable::get(); c->word; ++c) {
        // A known command in the wrong state is passed over like an unknown one and ends in the
        // replies below the loop. Before a login that is 480 for both.
        if (!(c->states & st(state)) || !matchesword(linebuffer, c->word))
            continue;
        return (this->*(c->handler))();
    }
    if (state == stateneedlogin || state == stateuser)
        reply("480 You are not logged in\r\n");
    else
        reply("500 invalid command\r\n");
    return 1;
}

int nntpsession::cmdquit()
{
    reply("205 closing connection\r\n");
    // Set before the close, so that oninput runs no further command.
    state = stateclosing;
    session::close();
    return 1;
}

int nntpsession::cmdnoop()
{
    reply("250 ... OK\r\n");
    return 1;
}

int nntpsession::cmdmodereader()
{
    reply("200 Hello, you can post\r\n");
    return 1;
}

int nntpsession::cmdslave()
{
    slave = 1;
    reply("202 slave status noted\r\n");
    return 1;
}

int nntpsession::cmdlistextensions()
{
    reply("202 Extensions supported:\r\n AUTHINFO\r\n OVER\r\n PAT\r\n LISTGROUP\r\n.\r\n");
    return 1;
}

int nntpsession::cmdstarttls()
{
    // Only before a login and only once, never on the secure port.
    bool starttlsword = startsnocase(linebuffer, "STARTTLS");
    if (secureport || tlsactive() || loggedin || !config->STARTTLS) {
        if (state == stateneedlogin)
            reply("480 You are not logged in\r\n");
        else
            reply("502 Command unavailable\r\n");
        return 1;
    }
    // Has to go out before the handshake, as the client waits for it in the clear. STARTTLS and
    // STLS each get a code of their own.
    reply(starttlsword ? "382 Continue with TLS negotiation\r\n" : "220 Go ahead\r\n");
    // Whatever came in the clear after the command may be a man in the
    // middle's: it never runs as a command under TLS.
    if (pendingcount() > 0) {
        pending = 0;
        nextpending = 0;
    }
    if (!starttls(1)) {
        debuglog("NNTP Execute STLS failed");
        session::close();
        return 0;
    }
    // RFC 4642: nothing said in the clear counts; a login begins afresh.
    user = "";
    // Also cancels a name given before the handshake, so AUTHINFO PASS is refused until AUTHINFO
    // USER is sent again.
    waitingpass = 0;
    if (state == stateuser)
        state = stateneedlogin;
    // A certificate names an account only when its chain was verified.
    if (config->LEVEL > 1 && peercommonname[0] && tls && SSL_get_verify_result(tls) == X509_V_OK &&
        SSL_get0_peer_certificate(tls)) {
        refstring name = peercommonname;
        // The named account must exist, have a state other than 0 and hold the news right. If one
        // of these fails, the session simply goes on without a login.
        if (config->userexists(name) && config->getaccountstate(name) != 0 &&
            (config->getrights(name) & newsright)) {
            user = name;
            loggedin = 1;
            state = stateserving;
        }
    }
    return 1;
}

// Only notes the name. The reply is the same for unknown accounts, so it does not reveal which
// names exist.
int nntpsession::cmdauthuser()
{
    if (loggedin) {
        reply("502 Already authenticated\r\n");
        return 1;
    }
    user = wordsafter(linebuffer, 2, 255).c_str();
    {
        // The name ends at the first blank.
        std::string u = user.c_str();
        size_t b = u.find_first_of(" \t");
        if (b != std::string::npos)
            user = u.substr(0, b).c_str();
    }
    reply("381 Enter password\r\n");
    // With NEWSLOGIN off the session keeps serving while a login runs.
    if (state == stateneedlogin)
        state = stateuser;
    // cmdauthpass checks this flag and not the state, because without NEWSLOGIN the state does not
    // change here.
    waitingpass = 1;
    return 1;
}

// Checks the password for the name given before. There are three ways to be refused with 481: no
// news right, a disabled account, or a wrong name or password. The first two are told only after
// the password has proved right.
int nntpsession::cmdauthpass()
{
    if (loggedin) {
        reply("502 Already authenticated\r\n");
        return 1;
    }
    if (!waitingpass) {
        reply("482 Authentication commands issued out of sequence\r\n");
        return 1;
    }
    password = wordsafter(linebuffer, 2, 255).c_str();
    if (!loginpenaltywait(*this))
        return 1;
    // The name as typed may stand for another account. user takes the resolved one only once the
    // login is accepted.
    refstring account = resolvelogin(user, password);
    int ok = config->checkpassword(account, password);
    if (ok) {
        loginsucceeded(*this, account);
        // The account's state is told only to a client that knows the password.
        if (config->userexists(account) && !(config->getrights(account) & newsright)) {
            password = "";
            waitingpass = 0;
            reply("481 account has no access\r\n");
            // Back to the start of the login: the client has to send a name again.
            if (state == stateuser)
                state = stateneedlogin;
            return 1;
        }
        user = account;
        password = "";
        waitingpass = 0;
        loggedin = 1;
        state = stateserving;
        reply("281 Authentication accepted\r\n");
        return 1;
    }
    // Reached when checkpassword refused. For an account in state 0 the stored password is
    // compared directly, to tell a disabled account from a wrong password.
    if (config->userexists(account) && config->getaccountstate(account) == 0) {
        refstring stored;
        config->getpassword(stored, account);
        if (matchstoredpassword(stored, password)) {
            loginreleased(*this);
            password = "";
            waitingpass = 0;
            reply("481 account is disabled\r\n");
            if (state == stateuser)
                state = stateneedlogin;
            return 1;
        }
    }
    password = "";
    // waitingpass and the state stay as they are, so the client may send another AUTHINFO PASS for
    // the same name.
    loginfailed(*this, "NNTP", account);
    reply("481 userid/password invalid\r\n");
    return 1;
}
