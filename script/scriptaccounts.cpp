// Account actions: a password check and the changes of accounts (create,
// rights with their web and FTP directories, inbox quota, password, delete),
// each reported through _ERROR ("0" done, "1" refused or failed).
//
// Outside a page a (server) script may change any account. In a page the
// request's user acts only when its password checks, and then with its
// rights: the administrator (ROOT) on every account, an owner on its
// sub-accounts, anyone on its own password; rights granted stay within the
// actor's sub-account rights.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <vector>

#include "core/accountsfile.h"
#include "core/configfile.h"
#include "core/lists.h"
#include "core/userrecord.h"
#include "platform/durablefile.h"
#include "platform/nativepath.h"
#include "script/argpattern.h"
#include "script/scriptactions.h"
#include "script/scriptengine.h"
#include "store/mailstore.h"

namespace {

struct serviceword {
    const char* word;
    uint32_t bit;
};
const serviceword servicewords[] = {{"POP", 1}, {"IMAP", 2}, {"WEB", 4}, {"FTP", 8}, {"NEWS", 32}, {"CHAT", 16}};

std::vector<refstring> fields(scriptengine& e, const char* text, const char* pattern)
{
    std::vector<refstring> f;
    argpattern(text, pattern, f);
    for (refstring& v : f)
        v = e.prepared(v);
    return f;
}

void result(scriptengine& e, bool done)
{
    e.setvar("_ERROR", done ? "0" : "1");
}

bool samename(const refstring& a, const refstring& b)
{
    return strcasecmp(a.c_str(), b.c_str()) == 0;
}

// Who acts: "" outside a page (no limits), the verified request user in a
// page; a page whose user does not check gets `refused` set.
struct actor {
    bool limited = false;
    bool refused = false;
    refstring name;
};

actor actingfor(scriptengine& e)
{
    actor a;
    if (!e.pagerequest)
        return a;
    a.limited = true;
    a.refused = !userverified(e);
    a.name = e.user;
    return a;
}

bool isroot(scriptengine& e, const refstring& name)
{
    refstring root = e.config->setting(&configsettings::ROOT);
    return samename(name, root) || samename(name, root + "@");
}

bool owns(scriptengine& e, const refstring& owner, const refstring& name)
{
    stringlist subs;
    e.config->listsubaccounts(subs, owner);
    refstring s;
    while (subs.popfront(s))
        if (samename(s, name))
            return true;
    return false;
}

// May the actor change the account (`ownpassword`: the change is of a password)?
bool maychange(scriptengine& e, const actor& a, const refstring& name, bool ownpassword = false)
{
    if (!a.limited)
        return true;
    if (a.refused)
        return false;
    if (isroot(e, a.name) || owns(e, a.name, name))
        return true;
    return ownpassword && samename(a.name, name);
}

// The writers' lock of the accounts file, held from the check to the save,
// so no other writer comes between; the save merges what others saved.
std::unique_ptr<accountslock> lockaccounts(scriptengine& e)
{
    if (auto* file = dynamic_cast<configfile*>(e.config); file && !file->accountspath.isempty())
        return std::make_unique<accountslock>(nativepath(file->accountspath.c_str()));
    return nullptr;
}

// A directory named by the account below a root ("" when the root is not
// set or the name is not one plain directory name).
std::string accountdir(scriptengine& e, const refstring& root, const refstring& name)
{
    if (root.isempty())
        return "";
    refstring lowered = name;
    lowered.lower();
    refstring path;
    mailstore plain;
    mailstorebase* check = e.store ? e.store : &plain;
    if (!check->folderpath(path, root, lowered, "", 0))
        return "";
    return nativepath(path.c_str());
}

} // namespace

bool userverified(scriptengine& e)
{
    if (!e.pagerequest)
        return true;
    return e.config && !e.user.isempty() && e.config->checkpassword(e.user, e.password) > 0;
}

int loginaction(scriptengine& e, const char* text)
{
    auto f = fields(e, text, "login(%255[^,], %255[^)]");
    result(e, e.config && e.config->checkpassword(f[0], f[1]) > 0);
    return 0;
}

int adduseraction(scriptengine& e, const char* text)
{
    auto f = fields(e, text, "adduser(%255[^,], %255[^,)], %255[^)]");
    const refstring &name = f[0], &secret = f[1];
    refstring owner = f[2];
    if (!e.config) {
        result(e, false);
        return 0;
    }
    if (owner.isempty()) {
        owner = e.config->setting(&configsettings::ROOT);
        if (const char* at = strchr(name.c_str(), '@'))
            owner += at;
    }
    actor a = actingfor(e);
    // A ':' would become a field separator of the accounts file.
    bool allowed = !a.limited || (!a.refused && (isroot(e, a.name) || samename(a.name, owner)));
    if (!allowed || !issafeaccountname(name) || strchr(name.c_str(), ':')) {
        result(e, false);
        return 0;
    }
    auto held = lockaccounts(e);
    if (e.config->userexists(name) || !e.config->adduser(name, secret, owner, "", "") || !e.config->saveaccounts()) {
        result(e, false);
        return 0;
    }
    refstring root;
    e.config->getmailboxdir(root, name);
    refstring lowered = name;
    lowered.lower();
    if (e.store && !root.isempty()) {
        pairlist inbox;
        e.store->listmessages(inbox, root, lowered, "inbox", 0, 0);
    }
    result(e, true);
    return 0;
}

int moduseraction(scriptengine& e, const char* text)
{
    auto f = fields(e, text, "moduser(%255[^,], %255[^)]");
    const refstring &name = f[0], &rights = f[1];
    if (!e.config || !e.config->userexists(name)) {
        result(e, false);
        return 0;
    }
    uint32_t mask = 0;
    for (const serviceword& w : servicewords)
        if (stristr(rights.c_str(), w.word)) {
            mask = w.bit; // only the first word found counts
            break;
        }
    actor a = actingfor(e);
    uint32_t grantable = a.limited && !a.refused ? e.config->getsubrights(a.name) : 0xffffffffu;
    if (!maychange(e, a, name) || (mask & ~grantable)) {
        result(e, false);
        return 0;
    }
    {
        auto held = lockaccounts(e);
        if (!e.config->setrights(name, mask) || !e.config->saveaccounts()) {
            result(e, false);
            return 0;
        }
    }
    result(e, true);

    // The directories of the services named, as far as the actor may give them.
    refstring userroot;
    e.config->getuserrootdir(userroot, name);
    std::string home = accountdir(e, userroot, name);
    if (home.empty())
        return 0;
    if (stristr(rights.c_str(), "FTP") && (grantable & 8)) {
        ::mkdir(home.c_str(), 0755);
        ::mkdir((home + "/public_ftp").c_str(), 0755);
    }
    if (stristr(rights.c_str(), "WEB") && (grantable & 4)) {
        ::mkdir(home.c_str(), 0755);
        ::mkdir((home + "/public_html").c_str(), 0755);
        std::string page;
        if (readaccountsfile(nativepath("../data/index.html"), page))
            writefiledurably(home + "/public_html/index.html", page, 0644);
    }
    return 0;
}

// The megabytes in 64 bits: 4096 MB is 4 GiB, not a wrapped "no limit".
int setquotaaction(scriptengine& e, const char* text)
{
    auto f = fields(e, text, "setquota(%255[^,], %255[^)]");
    const refstring& name = f[0];
    actor a = actingfor(e);
    if (!e.config || !e.store || !e.config->userexists(name) || !maychange(e, a, name)) {
        result(e, false);
        return 0;
    }
    constexpr uint64_t most = UINT64_MAX / 1048576;
    uint64_t megabytes = 0;
    for (const char* p = f[1].c_str(); *p >= '0' && *p <= '9' && megabytes < most; p++)
        megabytes = std::min<uint64_t>(megabytes * 10 + (uint64_t)(*p - '0'), most);
    refstring root, lockname;
    e.config->getmailboxdir(root, name);
    refstring lowered = name;
    lowered.lower();
    if (accountdir(e, root, name).empty()) {
        result(e, false);
        return 0;
    }
    e.store->lock(lockname, root, lowered, "inbox", 1);
    e.store->setquota(root, lowered, "inbox", megabytes * 1048576);
    e.store->unlock(lockname);
    result(e, true);
    return 0;
}

int setpassaction(scriptengine& e, const char* text)
{
    auto f = fields(e, text, "setpass(%255[^,], %255[^)]");
    const refstring &name = f[0], &secret = f[1];
    actor a = actingfor(e);
    if (!e.config || !e.config->userexists(name) || !maychange(e, a, name, true)) {
        result(e, false);
        return 0;
    }
    auto held = lockaccounts(e);
    result(e, e.config->setpassword(name, secret) && e.config->saveaccounts());
    return 0;
}

int deluseraction(scriptengine& e, const char* text)
{
    auto f = fields(e, text, "deluser(%255[^)]");
    const refstring& name = f[0];
    actor a = actingfor(e);
    if (!e.config || !e.config->userexists(name) || !maychange(e, a, name)) {
        result(e, false);
        return 0;
    }
    refstring mailroot, userroot;
    e.config->getmailboxdir(mailroot, name);
    e.config->getuserrootdir(userroot, name);
    // An unset root or a name that is not one plain segment removes nothing.
    for (const std::string& tree : {accountdir(e, mailroot, name), accountdir(e, userroot, name)})
        if (!tree.empty())
            removefoldertree(tree.c_str());
    auto held = lockaccounts(e);
    result(e, e.config->deleteuser(name) && e.config->saveaccounts());
    return 0;
}
