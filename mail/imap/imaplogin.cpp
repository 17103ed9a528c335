// The IMAP4 commands of the not-authenticated state: STARTTLS, AUTHENTICATE
// LOGIN and LOGIN with the administrator form and login referrals.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "core/base64.h"
#include "core/configfile.h"
#include "core/locks.h"
#include "core/loginpenalty.h"
#include "core/passwordcheck.h"
#include "core/roaming.h"
#include "mail/imap/imapsession.h"
#include "mail/imap/imaptext.h"
#include "store/mailstore.h"

namespace {

const char* privacyrequired = "NO [PRIVACYREQUIRED] plaintext login is disabled, use STARTTLS";

refstring lowered(const refstring& s)
{
    refstring copy(s.c_str(), s.length());
    copy.lower();
    return copy;
}

// Text of an AUTHENTICATE answer line: up to its line end, at most 255 characters.
std::string answertext(const char* line)
{
    size_t n = std::strcspn(line, "\r\n");
    return std::string(line, n < 255 ? n : 255);
}

} // namespace

int imapsession::plaintextforbidden()
{
    if (secureport || tlsactive)
        return 0;
    refstring value = "/=IMAPLOGINDISABLED";
    return config->getsymbol(value) && std::atoi(value.c_str()) != 0 ? 1 : 0;
}

bool imapsession::cmdstarttls()
{
    if (secureport || tlsactive || !config->STARTTLS)
        return false;
    tagged("OK begin TLS negotiation now");
    // What came after the STARTTLS line came in the clear, perhaps from a man
    // in the middle: it must never run as a command under TLS.
    pending = 0;
    nextpending = 0;
    // No TLS 1.3 session tickets: they arrive just as a client sends its
    // first command under TLS, and clients that read on one thread while
    // another writes (offlineimap) then use their TLS state from two threads
    // at once, which garbles or loses that command.
    notickets = true;
    int ok = tlsstartserver(1);
    if (!ok) {
        debuglog("IMAP Execute STARTTLS failed");
        session::close();
        return true;
    }
    tlsactive = 1;
    // Nothing learnt in the clear counts under TLS.
    user = "";
    password = "";
    admin = 0;
    debuglog(refstring("Account '") + peercommonname + "', level = " + std::to_string(config->LEVEL).c_str());
    if (config->LEVEL < 2)
        return true;
    // The client's certificate logs it in.
    refstring account = peercommonname;
    if (!account.isempty() && config->userexists(account) && config->getaccountstate(account) != 0 &&
        (config->getrights(account) & 2)) {
        debuglog("Logged in!");
        enterauthenticated(account);
    } else {
        debuglog("Userid invalid");
        session::close();
    }
    return true;
}

bool imapsession::cmdauthenticate()
{
    if (plaintextforbidden()) {
        tagged(privacyrequired);
        return true;
    }
    // The two answers are read here, untraced, within TIMEOUT.
    std::string prompt = "+ " + base64encodetext("Username:") + "\r\n";
    write(prompt.data(), static_cast<int>(prompt.size()));
    if (readrawline(config->TIMEOUT) <= 0) {
        session::close();
        inputresult = -1;
        return true;
    }
    std::string name = base64decodetext(answertext(linebuffer).c_str());
    // A NUL would cut the name short: such a name logs nobody in.
    if (name.find('\0') != std::string::npos)
        name.clear();
    size_t b = name.find_first_not_of(" \t\r\n");
    name = b == std::string::npos ? "" : name.substr(b);
    name.resize(std::min(name.size(), name.find_first_of(" \t\r\n")));

    prompt = "+ " + base64encodetext("Password:") + "\r\n";
    write(prompt.data(), static_cast<int>(prompt.size()));
    if (readrawline(config->TIMEOUT) <= 0) {
        session::close();
        inputresult = -1;
        return true;
    }
    // The password compares whole: blanks inside it are part of it.
    std::string secret = base64decodetext(answertext(linebuffer).c_str());
    if (secret.find('\0') != std::string::npos)
        secret.clear();
    std::memset(linebuffer, 0, linebuffersize);
    logincheck(name.c_str(), secret.c_str());
    return true;
}

bool imapsession::cmdlogin()
{
    if (plaintextforbidden()) {
        tagged(privacyrequired);
        return true;
    }
    std::string args;
    refstring name, secret;
    if (!argumenttext(args)) {
        tagged("BAD argument too long");
        return true;
    }
    const char* p = args.c_str();
    int a = imapnextarg(name, p);
    int b = a > 0 ? imapnextarg(secret, p) : a;
    if (a < 0 || b < 0) {
        tagged("BAD argument too long");
        return true;
    }
    if (a == 0 || b == 0) {
        tagged("BAD missing arguments");
        return true;
    }
    logincheck(name, secret);
    return true;
}

void imapsession::logincheck(const refstring& given, const refstring& secret)
{
    // Administrator form "ROOT!account": the password is ROOT's.
    refstring checkname = given;
    refstring target;
    bool adminform = false;
    refstring root = config->setting(&configsettings::ROOT);
    const char* bang = std::strchr(given.c_str(), '!');
    if (bang && !root.isempty() && static_cast<size_t>(bang - given.c_str()) == root.length() &&
        std::strncmp(given.c_str(), root.c_str(), root.length()) == 0) {
        checkname = root;
        target = bang + 1;
        adminform = true;
    }
    if (!loginpenaltywait(*this))
        return;
    refstring resolved = resolvelogin(checkname, secret);
    if (config->checkpassword(resolved, secret) > 0) {
        loginsucceeded(*this, given);
        // The account's state is told only to a client that knows its password.
        if (config->userexists(resolved) && !(config->getrights(resolved) & 2)) {
            tagged("NO LOGIN account has no access");
            return;
        }
        if (!adminform || (!target.isempty() && config->userexists(target))) {
            refstring account = adminform ? target : resolved;
            refstring referral;
            config->getreferral(referral, account);
            char line[1200];
            std::snprintf(line, sizeof line, "OK LOGIN completed '%s'", lowered(account).c_str());
            if (!referral.isempty()) {
                refstring left = account, right = referral;
                if (const char* at = std::strchr(referral.c_str(), '@')) {
                    left = refstring(referral.c_str(), static_cast<unsigned>(at - referral.c_str()));
                    right = at + 1;
                }
                if (strcasecmp(right.c_str(), localhostname.c_str()) != 0 ||
                    strcasecmp(left.c_str(), account.c_str()) != 0)
                    std::snprintf(line, sizeof line, "OK [REFERRAL IMAP://%s;AUTH=*@%s/] is preferred service '%s'",
                                  left.c_str(), right.c_str(), lowered(account).c_str());
            }
            tagged(line, 0);
            if (config->ROAMING)
                roamingadd(peeraddress, now());
            password = secret;
            enterauthenticated(account);
            admin = adminform ? 1 : 0;
            return;
        }
    } else {
        refstring existing = resolvelogin(checkname, "");
        refstring stored;
        if (config->userexists(existing) && config->getaccountstate(existing) == 0 &&
            config->getpassword(stored, existing) && matchstoredpassword(stored, secret)) {
            loginreleased(*this);
            tagged("NO LOGIN account is disabled");
            return;
        }
    }
    loginfailed(*this, "IMAP", given);
    tagged("NO LOGIN invalid userid/password");
}

void imapsession::enterauthenticated(const refstring& account)
{
    // Account names ignore case; the store's directories are lower-cased.
    user = lowered(account);
    config->getmailboxdir(mailboxdir, user);
    // INBOX exists for every account, before its first delivery too:
    // APPEND, LIST and CREATE then agree with SELECT and STATUS.
    store->createfolder(mailboxdir, user, "inbox");
    state = stateauthenticated;
    mailbox = "";
    messages.clear();
    listedgeneration = 0;
    readonly = 0;
    selected = 0;
}
