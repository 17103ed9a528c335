// The SMTP session: greeting, the command table and the commands that are
// not about the envelope or the message (those live in smtprelay.cpp,
// smtpdata.cpp and smtpdelivery.cpp).
#include "mail/smtp/smtpsession.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <ostream>
#include <sstream>
#include <string>

#include "core/base64.h"
#include "core/httpdate.h"
#include "core/configfile.h"
#include "core/listener.h"
#include "core/locks.h"
#include "core/loginpenalty.h"
#include "core/passwordcheck.h"
#include "core/textcase.h"
#include "mail/smtp/domainsyntax.h"
#include "mail/smtp/smtpclient.h"
#include "store/mailstore.h"

namespace {

// State bits of the command table.
constexpr unsigned st(int s) { return 1u << s; }
constexpr unsigned allbutdata = st(0) | st(1) | st(2) | st(3) | st(5);

// One command of the table: the line's first characters (compared without
// regard to case), the states that accept it, its handler. The table is
// walked in order; a handler that answers false lets the line go on to the
// next entry, and a line that no entry takes gets "500 UNKNOWN!".
struct smtpcommand {
    const char* word;
    unsigned states;
    bool (smtpsession::*handler)();
};

const char* versiondate = "Mar 31 2000";
const char* versiontime = "20:40:03";

} // namespace

// The table needs access to the protected handlers.
struct smtpcommandtable {
    static const smtpcommand* get();
};

const smtpcommand* smtpcommandtable::get()
{
    using access = smtpsession;
    static const smtpcommand table[] = {
        // Accepted in every state but data.
        {"NOOP", allbutdata, &access::cmdnoop},
        {"HELP", allbutdata, &access::cmdnoop},
        {"RSET", allbutdata, &access::cmdrset},
        {"VRFY", allbutdata, &access::cmdvrfy},
        {"EXPN", allbutdata, &access::cmdvrfy},
        {"STARTTLS", allbutdata, &access::cmdstarttls},
        // State 0.
        {"EHLO", st(0), &access::cmdehlo},
        {"HELO", st(0), &access::cmdhelo},
        // States 1 and 5.
        {"AUTH LOGIN", st(1) | st(5), &access::cmdauth},
        {"MAIL FROM:", st(1) | st(5), &access::cmdmail},
        {"ETRN", st(1) | st(5), &access::cmdetrn},
        // States 2 and 3.
        {"RCPT TO:", st(2) | st(3), &access::cmdrcpt},
        {"DATA", st(3), &access::cmddata},
        {"QUIT", allbutdata, &access::cmdquit},
        {nullptr, 0, nullptr},
    };
    return table;
}


smtpsession::smtpsession(mailstore* liststore, configfile* configuration, uint32_t socketflags,
                         char terminatorbyte)
    : session(liststore, configuration, socketflags, terminatorbyte),
      script(store, configuration)
{
    if (store && config)
        store->sharedfs = config->SHAREDFS;
}

smtpsession::~smtpsession()
{
    localrecipients.clear();
    remoterecipients.clear();
    dropmessage();
    resolver.disconnect();
}

refstring smtpsession::defaultmailbox()
{
    return "inbox";
}

void smtpsession::traceline(const char* text)
{
    tracelog(*config, text);
}

void smtpsession::reply(const char* text, int traceabove)
{
    write(text, static_cast<int>(std::strlen(text)));
    if (config->VERBOSE > traceabove)
        traceline(text);
}

refstring smtpsession::rfc1123date(time_t t)
{
    return httpdate(t);
}

refstring smtpsession::maildomain(const refstring& address)
{
    const char* at = std::strrchr(address.c_str(), '@');
    return at ? refstring(at + 1) : refstring("");
}

int smtpsession::onstart()
{
    session::onstart();
    char greeting[512];
    // String settings are copied under lock 0: a reload may replace them now.
    if (localport() == std::atoi(config->setting(&configsettings::SMTPS_PORT).c_str())) {
        int ok = tlsstartserver(0);
        if (!ok) {
            debuglog("SMTP Enable SSL failed");
            session::close();
            return 0;
        }
        secureport = 1;
        std::snprintf(greeting, sizeof greeting, "220 %s(%s) ESMTP Harrowin-MAIL (SSL) %s/%s; %s\r\n",
                      localhostname.c_str(), localaddress.c_str(), versiondate, versiontime,
                      rfc1123date(time(nullptr)).c_str());
    } else {
        std::snprintf(greeting, sizeof greeting, "220 %s(%s) ESMTP Harrowin-MAIL %s/%s; %s\r\n",
                      localhostname.c_str(), localaddress.c_str(), versiondate, versiontime,
                      rfc1123date(time(nullptr)).c_str());
    }
    reply(greeting);
    script.setsession(this, peerhostname, peeraddress);
    return 1;
}

int smtpsession::oninput()
{
    if (state == statedata)
        return readdata();

    activitytime = now();
    int n = connected ? readline(linebuffer, linebuffersize - 1) : 0;
    if (n == 0 && linetoolong)
        return skiplongline();
    if (n <= 0) {
        linebuffer[0] = 0;
        session::close();
        return -1;
    }
    linebuffer[n] = 0;
    if (state == stateclosed)
        return 1;

    if (config->VERBOSE > 1) {
        // An AUTH line may carry credentials (an initial response, or a
        // mechanism we do not offer): only its first two words are traced.
        if (startsnocase(linebuffer, "AUTH ")) {
            std::string masked = "AUTH ";
            const char* p = linebuffer + 5;
            for (; *p && *p != ' ' && *p != '\r' && *p != '\n' && masked.size() < 40; ++p)
                masked += *p;
            while (*p == ' ')
                ++p;
            if (*p && *p != '\r' && *p != '\n')
                masked += " ***";
            traceline(masked.c_str());
        } else {
            traceline(linebuffer);
        }
    }
    if (owner)
        owner->countrequest();

    // RFC 5321 allows no NUL: cut there, the line would mean something else.
    if (std::memchr(linebuffer, 0, static_cast<size_t>(n))) {
        reply("501 Syntax error\r\n");
        return 1;
    }

    for (const smtpcommand* c = smtpcommandtable::get(); c->word; ++c) {
        if (!(c->states & st(state)) || !startsnocase(linebuffer, c->word))
            continue;
        if ((this->*(c->handler))())
            return tlsfailed ? 0 : 1;
    }
    reply("500 UNKNOWN!\r\n");
    return 1;
}

int smtpsession::skiplongline()
{
    // The rest is dropped, all of it within one timeout, and the line is
    // answered once: its tail never runs as a command of its own.
    startdeadline();
    int n;
    do
        n = readline(linebuffer, linebuffersize - 1);
    while (n == 0 && linetoolong);
    cleardeadline();
    linebuffer[0] = 0;
    if (n <= 0) {
        session::close();
        return -1;
    }
    reply("500 Line too long\r\n");
    return 1;
}

int smtpsession::onclose()
{
    localrecipients.clear();
    remoterecipients.clear();
    dropmessage();
    session::onclose();
    resolver.disconnect();
    return 1;
}

void smtpsession::dropmessage()
{
    if (message) {
        store->close(message);
        message = nullptr;
    }
    if (!messagepath.isempty()) {
        store->remove(messagepath);
        messagepath = "";
    }
}

void smtpsession::resettransaction()
{
    localrecipients.clear();
    remoterecipients.clear();
}

bool smtpsession::cmdnoop()
{
    reply("250 ... OK\r\n");
    return true;
}

bool smtpsession::cmdrset()
{
    reply("250 ... OK\r\n");
    resettransaction();
    dropmessage();
    if (state != stateconnected)
        state = stategreeted;
    // The login outlives RSET (RFC 4954 section 4): clients reset between messages.
    return true;
}

bool smtpsession::cmdvrfy()
{
    reply("502 ... NOT IMPLEMENTED\r\n");
    return true;
}

bool smtpsession::cmdstarttls()
{
    if (secureport || tlsactive || !config->STARTTLS)
        return false;
    reply("220 Go ahead\r\n");
    // Whatever the client sent after STARTTLS came in the clear and may be a
    // man in the middle's: it must never run as a command under TLS.
    if (pendingcount() > 0) {
        pending = 0;
        nextpending = 0;
    }
    int ok = tlsstartserver(1);
    if (!ok) {
        debuglog("SMTP Execute STARTTLS failed");
        tlsfailed = 1;
        session::close();
        return true;
    }
    // RFC 3207: the session starts afresh; nothing learnt in the clear counts.
    state = stateconnected;
    tlsactive = 1;
    esmtp = 0;
    authenticated = 0;
    authuser = "";
    authpassword = "";
    sender = "";
    resettransaction();
    dropmessage();
    return true;
}

bool smtpsession::cmdehlo()
{
    std::string r;
    char line[512];
    std::snprintf(line, sizeof line, "250-%s(%s) Hello %s(%s), welcome!\r\n", localhostname.c_str(),
                  localaddress.c_str(), peerhostname.c_str(), peeraddress.c_str());
    r += line;
    if (config->SIZELIMIT > 0) {
        std::snprintf(line, sizeof line, "250-SIZE %lu\r\n", static_cast<unsigned long>(config->SIZELIMIT));
        r += line;
    }
    r += "250-PIPELINING\r\n250-8BITMIME\r\n250-VERP\r\n250-DSN\r\n";
    // AUTH LOGIN is always taken, so always offered ("AUTH=LOGIN" for old clients).
    r += "250-AUTH=LOGIN\r\n250-AUTH LOGIN\r\n";
    r += "250-ETRN\r\n";
    if (config->STARTTLS && !tlsactive && !secureport)
        r += "250-STARTTLS\r\n";
    r += "250 HELP\r\n";
    reply(r);
    state = stategreeted;
    esmtp = 1;
    return true;
}

bool smtpsession::cmdhelo()
{
    char line[512];
    std::snprintf(line, sizeof line, "250 %s Hello %s, welcome!\r\n", localhostname.c_str(),
                  peerhostname.c_str());
    reply(line);
    state = stategreeted;
    return true;
}

bool smtpsession::cmdquit()
{
    char line[300];
    std::snprintf(line, sizeof line, "221 %s closing connection\r\n", localhostname.c_str());
    reply(line);
    state = stateclosed;
    session::close();
    return true;
}

namespace {

// Decodes one base64 line; false when the text holds a NUL, which would cut
// a name or password short.
bool decodebase64(const char* text, std::string& s)
{
    s = base64decodetext(text);
    return s.find('\0') == std::string::npos;
}

// The text of a line up to its line end, at most 255 characters.
std::string linevalue(const char* line)
{
    std::string v;
    for (const char* p = line; *p && *p != '\r' && *p != '\n' && v.size() < 255; ++p)
        v += *p;
    return v;
}

} // namespace

// Reads the next line of an AUTH exchange straight from the connection; the
// line is never traced. False when nothing could be read (the connection is
// then closed).
bool smtpsession::readauthline(std::string& value)
{
    int n = readline(linebuffer, linebuffersize - 1);
    if (n <= 0) {
        session::close();
        return false;
    }
    linebuffer[n] = 0;
    value = linevalue(linebuffer);
    return true;
}

bool smtpsession::cmdauth()
{
    // An initial response may follow "AUTH LOGIN" on the command line.
    std::string initial;
    {
        const char* p = linebuffer + 10;
        while (*p == ' ' || *p == '\t')
            ++p;
        initial = linevalue(p);
        while (!initial.empty() && (initial.back() == ' ' || initial.back() == '\t'))
            initial.pop_back();
    }
    // The prompts are base64 "Username:" and "Password:", which LOGIN clients decode.
    if (initial.empty()) {
        reply("334 VXNlcm5hbWU6\r\n");
        if (!readauthline(initial))
            return true;
    }
    {
        std::string user;
        if (!decodebase64(initial.c_str(), user)) {
            reply("501 Syntax error\r\n");
            return true;
        }
        size_t b = user.find_first_not_of(" \t\r\n");
        user = b == std::string::npos ? "" : user.substr(b);
        size_t e = user.find_first_of(" \t\r\n");
        if (e != std::string::npos)
            user.resize(e);
        authuser = user.c_str();
    }
    reply("334 UGFzc3dvcmQ6\r\n");
    std::string secret;
    if (!readauthline(secret))
        return true;
    // The password compares whole: blanks inside it are part of it.
    std::string password;
    if (!decodebase64(secret.c_str(), password)) {
        authuser = "";
        reply("501 Syntax error\r\n");
        return true;
    }
    authpassword = password.c_str();

    if (!loginpenaltywait(*this))
        return true;
    if (config->checkpassword(authuser, authpassword)) {
        loginsucceeded(*this, authuser);
        reply("235 Logged in\r\n");
        authenticated = 1;
        return true;
    }
    // The account's state is told only to a client that knows its password.
    if (config->userexists(authuser) && config->getaccountstate(authuser) == 0) {
        refstring stored;
        config->getpassword(stored, authuser);
        if (matchstoredpassword(stored, authpassword)) {
            loginreleased(*this);
            reply("425 Account is disabled\r\n");
            authpassword = "";
            return true;
        }
    }
    authpassword = "";
    loginfailed(*this, "SMTP", authuser);
    // RFC 4954: clients ask their user again on 535.
    reply("535 5.7.8 Authentication credentials invalid\r\n");
    return true;
}

bool smtpsession::cmdetrn()
{
    std::string node;
    {
        const char* p = linebuffer + 4;
        while (*p == ' ' || *p == '\t')
            ++p;
        node = linevalue(p);
        while (!node.empty() && (node.back() == ' ' || node.back() == '\t'))
            node.pop_back();
    }
    char line[400];
    if (!node.empty() && config->isroute(node.c_str())) {
        storefile* f = store->queueremoterun(config->setting(&configsettings::QUEUE), node.c_str());
        if (f)
            store->close(f);
        std::snprintf(line, sizeof line, "250 OK, queuing for node %s started\r\n", node.c_str());
    } else {
        std::snprintf(line, sizeof line, "458 Unable to queue messages for node %s\r\n", node.c_str());
    }
    reply(line);
    return true;
}

refstring smtpsession::readaddress(const char* line, int skip)
{
    const char* p = line + skip;
    while (*p == ' ' || *p == '\t')
        ++p;
    if (*p == '<')
        ++p;
    std::string a;
    while (*p && *p != '>' && *p != '\r' && *p != '\n' && a.size() < 255)
        a += *p++;
    return a.c_str();
}

namespace {

// Calls each(keyword, value) for the parameters after the last '>' of a line.
template <typename F> void eachparameter(const char* line, F each)
{
    const char* gt = std::strrchr(line, '>');
    if (!gt)
        return;
    const char* p = gt + 1;
    for (int count = 0; *p && count < 32; ++count) {
        while (*p == ' ' || *p == '\t')
            ++p;
        if (!*p || *p == '\r' || *p == '\n')
            break;
        std::string keyword, value;
        while (*p && *p != '=' && *p != ' ' && *p != '\r' && *p != '\n' && keyword.size() < 255)
            keyword += *p++;
        if (*p == '=') {
            ++p;
            while (*p && *p != ' ' && *p != '\r' && *p != '\n' && value.size() < 255)
                value += *p++;
        }
        each(keyword, value);
        while (*p && *p != ' ')
            ++p;
    }
}

} // namespace

void smtpsession::readmailparameters(const char* line)
{
    notifynever = notifysuccess = retfull = body8bit = verp = severaldomains = 0;
    size = 0;
    sizetoobig = 0;
    envid = orcpt = lastdomain = "";
    mxpreference = -1;
    if (!esmtp)
        return;
    eachparameter(line, [this](const std::string& keyword, const std::string& value) {
        const char* k = keyword.c_str();
        if (equalsnocase(k, "BODY")) {
            if (equalsnocase(value.c_str(), "8BITMIME"))
                body8bit = 1;
        } else if (equalsnocase(k, "RET")) {
            if (equalsnocase(value.c_str(), "FULL"))
                retfull = 1;
        } else if (equalsnocase(k, "ENVID")) {
            envid = value.c_str();
        } else if (equalsnocase(k, "VERP")) {
            verp = 1;
        } else if (equalsnocase(k, "SIZE")) {
            // A number that does not read whole or overflows counts as too big.
            uint64_t n = 0;
            bool ok = !value.empty();
            for (char c : value) {
                if (c < '0' || c > '9' || n > (UINT64_MAX - 9) / 10) {
                    ok = false;
                    break;
                }
                n = n * 10 + static_cast<unsigned>(c - '0');
            }
            size = ok ? n : UINT64_MAX;
            if (config->SIZELIMIT > 0 && size > config->SIZELIMIT)
                sizetoobig = 1;
        }
    });
}

void smtpsession::readrcptparameters(const char* line)
{
    if (!esmtp)
        return;
    eachparameter(line, [this](const std::string& keyword, const std::string& value) {
        const char* k = keyword.c_str();
        if (equalsnocase(k, "NOTIFY")) {
            if (value.find("SUCCESS") != std::string::npos)
                notifysuccess = 1;
            else if (value.find("NEVER") != std::string::npos)
                notifynever = 1;
        } else if (equalsnocase(k, "ORCPT")) {
            size_t semi = value.find(';');
            if (semi != std::string::npos)
                orcpt = value.substr(semi + 1).c_str();
        } else if (equalsnocase(k, "RET")) {
            if (notifysuccess && value.find("FULL") != std::string::npos)
                notifysuccess = 2;
        }
    });
}

namespace {

// The address the relay rules judge and the queue hands on. A source route
// ("@a,@b:user@c") is dropped: RFC 5321 lets a server ignore it. False when
// what is left holds ',' or '(': the queue passes recipients on as a
// comma-separated list, reports take the sender as one, and the client drops
// a "(comment)" from an address, so either could put a mailbox other than
// the judged one into a next hop's envelope.
bool plainaddress(refstring& address)
{
    const char* a = address.c_str();
    if (a[0] == '@') {
        if (const char* colon = std::strchr(a, ':'))
            address = refstring(colon + 1);
    }
    if (std::strpbrk(address.c_str(), ",("))
        return false;
    // The domain must be one (or an address literal), its trailing dot
    // dropped: "x@localhost." is localhost, "x@../../etc" is nothing.
    std::string text = address.c_str();
    size_t at = text.rfind('@');
    if (at == std::string::npos)
        return true;
    std::string domain = text.substr(at + 1);
    if (!checkdomain(domain))
        return false;
    address = refstring((text.substr(0, at + 1) + domain).c_str());
    return true;
}

} // namespace

bool smtpsession::cmdmail()
{
    refstring address = readaddress(linebuffer, 10);
    readmailparameters(linebuffer);
    refstring given = address;
    if (!plainaddress(address)) {
        reply(std::string("501 <") + given.c_str() + ">... Sender invalid\r\n");
        return true;
    }
    maildecision(address);
    return true;
}

bool smtpsession::cmdrcpt()
{
    refstring address = readaddress(linebuffer, 8);
    refstring given = address;
    if (!plainaddress(address)) {
        reply(std::string("501 <") + given.c_str() + ">... Recipient address bad\r\n");
        return true;
    }
    refstring domain = maildomain(address);
    if (!lastdomain.isempty() && !equalsnocase(lastdomain.c_str(), domain.c_str()))
        severaldomains = 1;
    lastdomain = domain;
    readrcptparameters(linebuffer);
    rcptdecision(address);
    return true;
}

bool smtpsession::cmddata()
{
    startdata();
    return true;
}
