// Where a mailbox name leads in the store, and its keys in the result cache.
#include <strings.h>

#include "core/configfile.h"
#include "mail/imap/imapsession.h"
#include "mail/imap/imaptext.h"
#include "store/mailstore.h"

namespace {

bool startsnocase(const refstring& s, const char* prefix, unsigned n)
{
    return s.length() >= n && strncasecmp(s.c_str(), prefix, n) == 0;
}

// The cache lower-cases its keys while folder names are case-sensitive on
// this disk: every capital is written as '^' and the small letter, '^' as
// "^^", so that names differing in case never share a key.
refstring casekeyed(const refstring& name)
{
    refstring out;
    for (const char* p = name.c_str(); *p; ++p) {
        if (*p == '^')
            out += "^^";
        else if (*p >= 'A' && *p <= 'Z') {
            out += '^';
            out += static_cast<char>(*p - 'A' + 'a');
        } else
            out += *p;
    }
    return out;
}

} // namespace

refstring imapsession::mailboxroot(const refstring& name)
{
    if (startsnocase(name, "#news", 5))
        return config->setting(&configsettings::NEWSBOX);
    if (startsnocase(name, "#shared", 7))
        return config->setting(&configsettings::SHAREDBOX);
    if (startsnocase(name, "#script", 7))
        return config->setting(&configsettings::SCRIPTBOX);
    return mailboxdir;
}

int imapsession::readonlyname(const refstring& name)
{
    return startsnocase(name, "#news", 5) ? 1 : 0;
}

int imapsession::forbiddenname(const refstring& name)
{
    if (name.c_str()[0] != '#')
        return 0;
    return startsnocase(name, "#news", 5) || startsnocase(name, "#shared", 7) || startsnocase(name, "#script", 7)
               ? 0
               : 1;
}

refstring imapsession::ownerkey(const refstring& name)
{
    if (name.c_str()[0] == '#')
        return casekeyed(name);
    return user + "\\" + casekeyed(name);
}

refstring imapsession::listownerkey()
{
    // No mailbox name holds a backslash, so no mailbox shares this owner.
    return user + "\\\\list";
}

refstring imapsession::cachekey(const refstring& name, const char* commandtext)
{
    return user + "\\" + casekeyed(name) + "\\" + commandtext;
}

int imapsession::isadministrator()
{
    refstring root = config->setting(&configsettings::ROOT);
    return state == stateauthenticated && !root.isempty() && user == root ? 1 : 0;
}

int imapsession::takemailbox(refstring& name, const char*& position)
{
    refstring token;
    int got = imapnextarg(token, position);
    if (got <= 0)
        return got;
    imapmailboxin(name, token);
    // The store's one name check decides; '#' names outside the three
    // namespaces would be shared by every user.
    refstring path;
    if (name.isempty() || forbiddenname(name) || !store->folderpath(path, mailboxroot(name), user, name, 0))
        return -2;
    return 1;
}

bool imapsession::refusedargument(int got, const char* word)
{
    if (got > 0)
        return false;
    if (got == 0)
        tagged("BAD missing arguments");
    else if (got == -1)
        tagged("BAD argument too long");
    else
        tagged(std::string("NO ") + word + " invalid mailbox name");
    return true;
}
