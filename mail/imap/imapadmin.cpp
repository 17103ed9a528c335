// The administrator's account commands: CREATE and DELETE of "user." names
// and XWD-ACCT, open only to the session of the account named by ROOT.
#include <cstring>
#include <strings.h>

#include "core/configfile.h"
#include "mail/imap/imapsession.h"
#include "mail/imap/imaptext.h"
#include "store/mailstore.h"

namespace {

refstring lowered(const refstring& s)
{
    // Built from the bytes as a separate string, so lowering it leaves the caller's name in its
    // original case.
    refstring copy(s.c_str(), s.length());
    copy.lower();
    return copy;
}

} // namespace

// Adds the account in memory first and then saves the list, undoing the addition if the save
// fails. Returns 0 without sending an answer, for an empty or existing name too; the calling
// command words the reply.
int imapsession::createaccount(const refstring& given, const refstring& secret)
{
    refstring name = resolvelogin(given, secret);
    if (name.isempty() || config->userexists(name))
        return 0;
    refstring owner_ = config->setting(&configsettings::ROOT);
    if (const char* at = std::strchr(name.c_str(), '@'))
        owner_ += at;
    if (!config->adduser(name, secret, owner_, "", ""))
        return 0;
    refstring systembox = config->setting(&configsettings::SYSTEMBOX);
    store->lock(lockname, systembox, "#system", "accounts", 0);
    int saved = config->saveaccounts();
    if (!lockname.isempty())
        store->unlock(lockname);
    lockname = "";
    if (!saved) {
        // Nothing half-done: the account exists only once it is on disk.
        config->deleteuser(name);
        return 0;
    }
    refstring account = lowered(name);
    refstring dir;
    config->getmailboxdir(dir, account);
    pairlist inbox;
    store->listmessages(inbox, dir, account, "inbox", 0, 0);
    return 1;
}

// False means nothing has been sent and the caller still has to answer; true means a tagged reply
// is out, whether OK or NO. admindelete follows the same rule.
bool imapsession::admincreate()
{
    if (!isadministrator())
        return false;
    std::string args;
    refstring token;
    if (!argumenttext(args))
        return false;
    const char* p = args.c_str();
    if (imapnextarg(token, p) <= 0 || strncasecmp(token.c_str(), "user.", 5) != 0)
        return false;
    // One token: "user.<name> <password>".
    const char* q = token.c_str() + 5;
    refstring name, secret;
    imapnextarg(name, q, 0, 0);
    imapnextarg(secret, q, 0, 0);
    if (name.isempty() || !createaccount(name, secret)) {
        tagged("NO CREATE failed");
        return true;
    }
    tagged(std::string("OK CREATE '") + name.c_str() + "' completed");
    return true;
}

bool imapsession::admindelete()
{
    if (!isadministrator())
        return false;
    std::string args;
    refstring token;
    if (!argumenttext(args))
        return false;
    const char* p = args.c_str();
    if (imapnextarg(token, p) <= 0 || strncasecmp(token.c_str(), "user.", 5) != 0)
        return false;
    refstring name = token.c_str() + 5;
    if (name.isempty() || !config->userexists(name)) {
        tagged("NO DELETE failed");
        return true;
    }
    config->deleteuser(name);
    refstring systembox = config->setting(&configsettings::SYSTEMBOX);
    store->lock(lockname, systembox, "#system", "accounts", 0);
    int saved = config->saveaccounts();
    if (!lockname.isempty())
        store->unlock(lockname);
    lockname = "";
    if (!saved) {
        tagged("NO DELETE failed");
        return true;
    }
    // The mail is removed only after the account list has been saved without the user, so a failed
    // save leaves the folders in place.
    refstring account = lowered(name);
    refstring dir, path;
    config->getmailboxdir(dir, account);
    // The empty folder name asks for the account's own directory. The path is tested as well, so
    // the recursive removal never starts from an empty one.
    if (store->folderpath(path, dir, account, "", 0) && !path.isempty())
        removefoldertree(path);
    tagged("OK DELETE completed");
    return true;
}

// Name and password are two separate arguments here, unlike CREATE's single token. Each path sends
// its own tagged reply, hence the constant true.
bool imapsession::cmdxwdacct()
{
    std::string args;
    if (!argumenttext(args)) {
        tagged("BAD argument too long");
        return true;
    }
    const char* p = args.c_str();
    refstring name, secret;
    if (imapnextarg(name, p) <= 0 || imapnextarg(secret, p) < 0 || !createaccount(name, secret)) {
        tagged("NO XWD-ACCT completed");
        return true;
    }
    tagged("OK XWD-ACCT completed");
    return true;
}
