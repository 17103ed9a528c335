// The FTP session: greeting, the command table, login, TLS on the control
// connection and the commands that move no file.
#include "webnews/ftp/ftpsession.h"

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <ostream>
#include <sys/stat.h>
#include <unistd.h>

#include "core/configfile.h"
#include "core/listener.h"
#include "core/locks.h"
#include "core/loginpenalty.h"
#include "core/wirenumber.h"
#include "core/passwordcheck.h"
#include "core/servicelog.h"
#include "core/textcase.h"
#include "platform/beneath.h"
#include "platform/nativepath.h"
#include "store/mailstore.h"

namespace {

// Turns a state number into a bit, so one table entry can name several states: st(0) | st(2) is 5.
constexpr unsigned st(int s) { return 1u << s; }
constexpr unsigned anystate = st(0) | st(1) | st(2) | st(3);

// One command of the table: the line's first characters (case ignored), the
// states that take it, its handler. The table is walked in order, so
// "NLST -l" is a long listing and "CWD .." is CDUP; a line no entry takes
// gets the refusal of its state.
struct ftpcommand {
    const char* word;
    unsigned states;
    bool (ftpsession::*handler)();
};

} // namespace

struct ftpcommandtable {
    static const ftpcommand* get();
};

const ftpcommand* ftpcommandtable::get()
{
    using f = ftpsession;
    // A word that begins with another entry's word must stand before it, or "CWD" would take the
    // line "CWD .." first. The null word at the end stops the walk in oninput, so new entries go
    // above it.
    static const ftpcommand table[] = {
        {"QUIT", anystate, &f::cmdquit},
        {"NOOP", anystate, &f::cmdnoop},
        {"HELP", anystate, &f::cmdhelp},
        {"FEAT", anystate, &f::cmdfeat},
        {"HOST", anystate, &f::cmdhost},
        {"PBSZ", anystate, &f::cmdpbsz},
        {"PROT", anystate, &f::cmdprot},
        {"STLS", st(0), &f::cmdstls},
        {"AUTH TLS", st(0), &f::cmdauth},
        {"USER", st(0), &f::cmduser},
        {"PASS", st(1), &f::cmdpass},
        {"REST", st(2), &f::cmdrest},
        {"SIZE", st(2), &f::cmdsize},
        {"MDTM", st(2), &f::cmdmdtm},
        {"REIN", st(2), &f::cmdrein},
        {"TYPE", st(2), &f::cmdtype},
        {"MODE", st(2), &f::cmdmode},
        {"PWD", st(2), &f::cmdpwd},
        {"XPWD", st(2), &f::cmdpwd},
        {"SYST", st(2), &f::cmdsyst},
        {"PORT", st(2), &f::cmdport},
        {"LPRT", st(2), &f::cmdlprt},
        {"EPRT", st(2), &f::cmdeprt},
        {"PASV", st(2), &f::cmdpasv},
        {"LPSV", st(2), &f::cmdlpsv},
        {"EPSV", st(2), &f::cmdepsv},
        {"ABOR", st(2), &f::cmdabor},
        {"APPE", st(2), &f::cmdappe},
        {"CDUP", st(2), &f::cmdcdup},
        {"CWD ..", st(2), &f::cmdcdup},
        {"CWD", st(2), &f::cmdcwd},
        {"LIST", st(2), &f::cmdlist},
        {"NLST -l", st(2), &f::cmdlist},
        {"NLST", st(2), &f::cmdnlst},
        {"RETR", st(2), &f::cmdretr},
        {"STOR", st(2), &f::cmdstor},
        {"STOU", st(2), &f::cmdstor},
        {"DELE", st(2), &f::cmddele},
        {"RMD", st(2), &f::cmdrmd},
        {"MKD", st(2), &f::cmdmkd},
        {"RNFR", st(2), &f::cmdrnfr},
        {"RNTO", st(2), &f::cmdrnto},
        {nullptr, 0, nullptr},
    };
    return table;
}

ftpsession::ftpsession(mailstore* liststore, configfile* configuration, uint32_t socketflags,
                       char terminatorbyte)
    : session(liststore, configuration, socketflags, terminatorbyte)
{
}

ftpsession::~ftpsession()
{
    closedata();
    closepassive();
}

// Sends the text as it stands: each caller supplies the code, the line ends and, for longer
// replies, all the lines at once. The log gets an escaped copy, so line ends in a reply cannot
// split a log entry.
void ftpsession::reply(const char* text)
{
    write(text, static_cast<int>(std::strlen(text)));
    if (config && config->VERBOSE > 1)
        config->log(1) << logescape(text).c_str() << "\n";
}

// Returns the file as finished reply lines, or an empty string when there is nothing to show.
// Callers use that emptiness to decide whether their own line is the last of the reply.
std::string ftpsession::messagefile(const char* symbol, const char* defaultname, const char* code)
{
    // The same variable goes in as the key and comes out as the configured value; the default name
    // replaces it when the key is not set.
    refstring name = symbol;
    if (!config->getsymbol(name))
        name = defaultname;
    refstring root = config->setting(&configsettings::FTPROOT);
    if (root.isempty())
        return "";
    // The name is the administrator's; it may name a sub-folder of the root.
    int fd = openbeneath(nativepath(root.c_str()), nativepath(name.c_str()), O_RDONLY | O_NONBLOCK);
    if (fd < 0)
        return "";
    struct stat sb;
    std::string text, content;
    // Only a regular file is read. O_NONBLOCK at the open keeps a FIFO of that name from hanging
    // the session before this test can drop it.
    if (fstat(fd, &sb) == 0 && S_ISREG(sb.st_mode)) {
        char buf[4096];
        ssize_t n;
        // The size is tested before each read, so the content may pass 65536 by less than one
        // buffer.
        while (content.size() < 65536 && (n = ::read(fd, buf, sizeof buf)) > 0)
            content.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    size_t pos = 0;
    while (pos < content.size()) {
        size_t nl = content.find('\n', pos);
        std::string line = content.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        pos = nl == std::string::npos ? content.size() : nl + 1;
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\n'))
            line.pop_back();
        // With code 220 a file holding "Hi" becomes "220-Hi" followed by the closing "220 " line
        // added below.
        text += std::string(code) + "-" + line + "\r\n";
    }
    // The last line of a reply is the code and a blank (RFC 959): clients
    // that look for the blank would wait for ever on a bare code.
    if (!text.empty())
        text += std::string(code) + " \r\n";
    return text;
}

// Returns 0 when TLS on the FTPS port cannot be started, otherwise 1 after the greeting.
int ftpsession::onstart()
{
    session::onstart();
    sitehost = localhostname;
    currentdir = "/";
    std::string welcome = messagefile("/=WELCOME", "welcome.msg", "220");
    // A '-' after the code tells the client that more lines follow. It is right only when the
    // welcome text is there to close the reply; otherwise the greeting itself is the last line.
    char sep = welcome.empty() ? ' ' : '-';
    char greeting[700];
    if (localport() == std::atoi(config->setting(&configsettings::FTPS_PORT).c_str())) {
        secureport = 1;
        if (!starttls(0)) {
            debuglog("FTP Enable SSL failed");
            return 0;
        }
        // On this port data connections are protected from the start, without a PROT command.
        protecteddata = 1;
        std::snprintf(greeting, sizeof greeting, "220%cHarrowin-FTP (SSL-[%s/%s]) please login\r\n", sep,
                      peercommonname, ciphername);
    } else {
        std::snprintf(greeting, sizeof greeting, "220%cHarrowin-FTP please login\r\n", sep);
    }
    reply(std::string(greeting) + welcome);
    return 1;
}

// Used by the FTPS port and by both upgrade commands. On failure it closes the session and sets
// tlsfailed, through which oninput learns of it, since the command handlers still return true.
bool ftpsession::starttls(int tlsv1)
{
    int ok = tlsstartserver(tlsv1);
    if (!ok) {
        tlsfailed = 1;
        session::close();
        return false;
    }
    controltls = 1;
    return true;
}

// Handles one command line per call. Returns -1 when no input was read, 0 when the command's TLS
// handshake failed and 1 to carry on.
int ftpsession::oninput()
{
    int n = session::oninput();
    if (n <= 0)
        return -1;
    if (owner)
        owner->countrequest();
    // The line up to its line end; a NUL inside it would cut a name short.
    size_t len = static_cast<size_t>(n);
    while (len > 0 && (linebuffer[len - 1] == '\n' || linebuffer[len - 1] == '\r'))
        len--;
    // The search has to cover the raw bytes up to len: the string functions used from here on stop
    // at the first NUL and would not see what follows it.
    bool hasnul = std::memchr(linebuffer, 0, len) != nullptr;
    linebuffer[len] = 0;
    commandline = refstring(linebuffer, static_cast<unsigned>(std::strlen(linebuffer)));
    // The argument of PASS is masked, so passwords do not reach the log.
    if (config->VERBOSE > 1)
        config->log(1) << (startsnocase(linebuffer, "PASS") ? "PASS ******" : logescape(commandline).c_str())
                       << "\n";
    if (hasnul) {
        reply("500 invalid command\r\n");
        return 1;
    }
    // Cleared before the handler runs, so that its value afterwards speaks of this command alone.
    tlsfailed = 0;
    for (const ftpcommand* c = ftpcommandtable::get(); c->word; ++c) {
        if (!(c->states & st(state)) || !startsnocase(linebuffer, c->word))
            continue;
        // A command word is followed by a blank or the line end ("RETRX" is no RETR).
        char next = linebuffer[std::strlen(c->word)];
        // Words that contain a blank are exempt from this test, so "NLST -la" still matches "NLST
        // -l" and gives the long listing.
        if (next != 0 && next != ' ' && std::strchr(c->word, ' ') == nullptr)
            continue;
        // A handler that returns false declines the line: the walk goes on, and if no later entry
        // takes it the client gets the refusal below. cmdstls and cmdauth do this when TLS is not
        // on offer. A handler that has sent its own reply must return true, or the client would
        // get two.
        if ((this->*(c->handler))())
            return tlsfailed ? 0 : 1;
    }
    switch (state) {
    case statelogin:
        reply("530 expected userid\r\n");
        break;
    case statepassword:
        reply("530 expected password\r\n");
        break;
    case stateloggedin:
        reply("500 invalid command\r\n");
        break;
    default:
        reply("503 server state error\r\n");
        break;
    }
    return 1;
}

std::string ftpsession::requesttext() const
{
    return commandline.c_str();
}

// Writes one access-log line with the local time and its distance from UTC.
void ftpsession::logaccess(const refstring& request, uint64_t bytes)
{
    static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    time_t t = time(nullptr);
    struct tm local;
    localtime_r(&t, &local);
    // The offset is in minutes. Its sign is taken off first so that division and remainder work on
    // a positive number: -210 prints as -0330.
    long offset = local.tm_gmtoff / 60;
    char sign = offset < 0 ? '-' : '+';
    if (offset < 0)
        offset = -offset;
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "%02d/%s/%04d:%02d:%02d:%02d %c%02ld%02ld", local.tm_mday,
                  months[local.tm_mon % 12], local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec, sign,
                  offset / 60, offset % 60);
    config->log(0, 1) << logescape(peerhostname).c_str() << " - "
                      << (user.isempty() ? "-" : logescape(user).c_str()) << " [" << stamp << "] \""
                      << logescape(request).c_str() << "\" 0 " << bytes << "\n";
}

// --- commands of every state ---

bool ftpsession::cmdquit()
{
    // Read before the reply is built, because it decides whether "Goodbye!" ends the reply or is
    // followed by the file's lines.
    std::string goodbye = messagefile("/=GOODBYE", "goodbye.msg", "221");
    char line[300];
    std::snprintf(line, sizeof line, "221-Total bytes uploaded: %llu (%lu files), downloaded: %llu (%lu files)\r\n"
                                     "221%cGoodbye!\r\n",
                  static_cast<unsigned long long>(bytesup), static_cast<unsigned long>(filesup),
                  static_cast<unsigned long long>(bytesdown), static_cast<unsigned long>(filesdown),
                  goodbye.empty() ? ' ' : '-');
    reply(std::string(line) + goodbye);
    // The reply has gone out by now; closing the session any earlier would lose it.
    state = statequit;
    closedata();
    closepassive();
    session::close();
    return true;
}

bool ftpsession::cmdnoop()
{
    reply("200 No op\r\n");
    return true;
}

bool ftpsession::cmdhelp()
{
    reply("200 No help!\r\n");
    return true;
}

bool ftpsession::cmdfeat()
{
    // The blank before each name marks a feature line (RFC 2389). The list is written by hand, so
    // an extension added to or dropped from the command table needs the same change here.
    reply("211-Features follow\r\n MDTM\r\n SIZE\r\n REST STREAM\r\n HOST\r\n"
          " LPRT\r\n LPSV\r\n"
          " EPRT\r\n EPSV\r\n"
          " STLS\r\n AUTH TLS\r\n PBSZ\r\n PROT\r\n"
          "211 End\r\n");
    return true;
}

bool ftpsession::cmdhost()
{
    std::string name = argumentof(linebuffer);
    if (name.size() > 255)
        name.resize(255);
    if (!name.empty() && name.back() == ']')
        name.pop_back();
    if (!name.empty() && name[0] == '[')
        name.erase(0, 1);
    if (startsnocase(name.c_str(), "IPv4:"))
        name.erase(0, 5);
    // The name becomes part of configuration keys: host-name characters only.
    bool clean = !name.empty();
    // A '/' must not pass, since resolvepath joins the host with keys such as "/=FTPROOT" and a
    // slash would lead to a different key.
    for (char c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '_' && c != ':')
            clean = false;
    if (!clean) {
        reply("501 Invalid host name\r\n");
        return true;
    }
    // From here on cmdpass hands this name to prefixlogin, and resolvepath builds its keys from
    // it.
    sitehost = name.c_str();
    reply("220 Host '" + name + "' okay\r\n");
    return true;
}

bool ftpsession::cmdpbsz()
{
    reply("200 PBSZ=0\r\n");
    return true;
}

bool ftpsession::cmdprot()
{
    std::string level = argumentof(linebuffer);
    // PROT only sets a flag, which securedata reads for the next transfer. A data connection that
    // is already open is not changed.
    if (!controltls) {
        reply("503 PROT needs a TLS control connection\r\n");
    } else if (equalsnocase(level.c_str(), "P")) {
        protecteddata = 1;
        reply("200 Protection level set to P\r\n");
    } else if (equalsnocase(level.c_str(), "C")) {
        protecteddata = 0;
        reply("200 Protection level set to C\r\n");
    } else {
        reply("504 Protection level not supported\r\n");
    }
    return true;
}

// --- state 0 and 1: TLS and login ---

bool ftpsession::cmdstls()
{
    // Returning false makes oninput answer as if the command did not exist, both when TLS is
    // already on and when the STARTTLS setting is off.
    if (secureport || controltls || !config->STARTTLS)
        return false;
    // This must go out in clear before the handshake: the client starts TLS only after reading it,
    // and each side would otherwise wait for the other.
    reply("200 Go ahead\r\n");
    if (!starttls(1)) {
        debuglog("FTP Execute STLS failed");
        return true;
    }
    // Unlike AUTH TLS, this command protects data connections at once.
    protecteddata = 1;
    datatlsv1 = 1;
    // A client certificate names the account: only a chain that verified,
    // and only an account that may log in now.
    if (config->LEVEL > 1 && peercommonname[0] && tls && SSL_get_verify_result(tls) == X509_V_OK) {
        // OpenSSL reports X509_V_OK also when the peer sent no certificate, so its presence is
        // tested separately. SSL_get1_peer_certificate hands over a reference, which has to be
        // freed.
        X509* peer = SSL_get1_peer_certificate(tls);
        if (peer) {
            X509_free(peer);
            refstring name = peercommonname;
            if (config->userexists(name) && config->getaccountstate(name) != 0 && (config->getrights(name) & 8))
            {
                // No reply text: the client already had its 200, and a second answer would put
                // later replies out of step with their commands.
                loggedin(name, nullptr, "/~" + name);
            }
        }
    }
    return true;
}

bool ftpsession::cmdauth()
{
    if (secureport || controltls || !config->STARTTLS)
        return false;
    reply("234 AUTH TLS successful\r\n");
    if (!starttls(1)) {
        debuglog("FTP Execute AUTH TLS failed");
        return true;
    }
    // Data connections stay clear until PROT P (RFC 4217).
    datatlsv1 = 1;
    return true;
}

bool ftpsession::cmduser()
{
    std::string name = argumentof(linebuffer);
    if (name.size() > 255)
        name.resize(255);
    if (!config->ANONYMOUS && equalsnocase(name.c_str(), "ANONYMOUS")) {
        reply("500 anonymous FTP is not allowed\r\n");
        return true;
    }
    // The name is not checked against the accounts, so known and unknown names get the same 331.
    user = name.c_str();
    reply("331 enter password\r\n");
    state = statepassword;
    return true;
}

// The one way into the logged-in state, shared by password, anonymous and certificate logins. A
// null replytext logs in silently.
void ftpsession::loggedin(const refstring& account, const char* replytext, const refstring& home)
{
    user = account;
    currentdir = home;
    if (replytext)
        reply(replytext);
    // Address commands start afresh with every login.
    dataaddress = peeraddress;
    // With port 0 an active opendata fails until PORT, LPRT or EPRT supplies an address.
    dataport = 0;
    appendflag = 0;
    state = stateloggedin;
}

bool ftpsession::cmdpass()
{
    // The password is everything after "PASS ", blanks included.
    const char* p = linebuffer + 4;
    if (*p == ' ')
        ++p;
    refstring password = p;
    // The login is first tried against the chosen host. If that leaves the name unchanged,
    // resolvelogin gets its turn.
    refstring account = sitehost.isempty() ? user : prefixlogin(user, password, sitehost);
    if (account == user)
        account = resolvelogin(user, password);
    // Stands before the penalty wait and the password check, so anonymous clients may give any
    // password and are not delayed.
    if (config->ANONYMOUS && equalsnocase(account.c_str(), "ANONYMOUS")) {
        loggedin("anonymous", "230 anonymous access ok\r\n", "/");
        return true;
    }
    if (!loginpenaltywait(*this))
        return true;
    // The account's state and rights are told only to a client that knows
    // its password.
    if (config->checkpassword(account, password)) {
        loginsucceeded(*this, account);
        // Bit 8 of the rights is FTP access, the same bit cmdstls and resolvepath test. Without it
        // the state stays at the password step even though the password was right.
        if (!(config->getrights(account) & 8)) {
            reply("500 account has no access\r\n");
            return true;
        }
        // For the account alice the start directory is "/~alice", which resolvepath reads as the
        // home form.
        loggedin(account, "230 logged in\r\n", "/~" + account);
        return true;
    }
    // Reached only when checkpassword has said no. A disabled account is named as such only if the
    // password matches the stored one; a wrong password falls through to the general refusal,
    // which does not reveal that the account exists.
    if (config->userexists(account) && config->getaccountstate(account) == 0) {
        refstring stored;
        config->getpassword(stored, account);
        if (matchstoredpassword(stored, password)) {
            loginreleased(*this);
            reply("500 account is disabled\r\n");
            return true;
        }
    }
    // The state is not changed, so the client may send PASS again for the same user.
    loginfailed(*this, "FTP", account);
    reply("500 invalid userid/password\r\n");
    return true;
}

// --- state 2: commands without a data connection ---

bool ftpsession::cmdrest()
{
    std::string arg = argumentof(linebuffer);
    uint64_t offset;
    // The limit keeps the offset within a signed 64-bit file position. No file is named yet, so it
    // cannot be compared with a size here.
    if (!parsedecimal(arg.data(), arg.size(), offset, static_cast<uint64_t>(INT64_MAX))) {
        reply("501 Invalid restart offset\r\n");
        return true;
    }
    restartoffset = offset;
    reply("350 Restarting at " + std::to_string(offset) + ". Send STOR or RETR\r\n");
    return true;
}

// Returns to the login state but keeps TLS on the control connection, the chosen host and the
// transfer totals. The current directory stays empty until loggedin sets it.
bool ftpsession::cmdrein()
{
    closedata();
    closepassive();
    user = "";
    currentdir = "";
    state = statelogin;
    timeout = config->TIMEOUT;
    reply("220 please login\r\n");
    return true;
}

bool ftpsession::cmdtype()
{
    // Skips the four letters of the word. The loop over blanks ends at the NUL written by oninput,
    // so a bare TYPE selects ascii.
    const char* p = linebuffer + 4;
    while (*p == ' ')
        ++p;
    binary = *p == 'I';
    reply(binary ? "200 ok (type binary)\r\n" : "200 ok (type ascii)\r\n");
    return true;
}

bool ftpsession::cmdmode()
{
    const char* p = linebuffer + 4;
    while (*p == ' ')
        ++p;
    streammode = *p == 'S' || *p == 's';
    reply(streammode ? "200 ok (mode stream)\r\n" : "200 ok (mode block)\r\n");
    return true;
}

bool ftpsession::cmdpwd()
{
    // RFC 959: a '"' inside the name is doubled.
    std::string quoted;
    // A directory named /a"b is sent as "/a""b", so the client can tell the inner quote from the
    // closing one.
    for (const char* p = currentdir.c_str(); *p; ++p) {
        quoted += *p;
        if (*p == '"')
            quoted += '"';
    }
    reply("257 \"" + quoted + "\"\r\n");
    return true;
}

bool ftpsession::cmdsyst()
{
    reply("215 UNIX\r\n");
    return true;
}

bool ftpsession::cmdabor()
{
    // Closing the listener too means a client in passive mode needs a new PASV, LPSV or EPSV
    // before its next transfer; an address given by PORT is kept.
    closedata();
    closepassive();
    reply("100 Ok\r\n");
    return true;
}
