// Local domains, routes and the directories of a user.
#include <cstdlib>
#include <cstring>

#include "core/configfile.h"
#include "core/locks.h"

namespace {

refstring lowered(const refstring& s)
{
    refstring out = s;
    out.lower();
    return out;
}

int hasentry(const skiplist<refstring>& table, const refstring& key)
{
    refstring value;
    lockguard hold(0);
    return table.find(lowered(key), value);
}

} // namespace

// Cuts at the last '@': "a@b@c" gives "a@b" here and "c" in `domainpartof`. Without an '@' the
// whole address is the local part and the domain is empty.
refstring localpartof(const refstring& address)
{
    const char* s = address.c_str();
    const char* at = std::strrchr(s, '@');
    return at ? refstring(s, static_cast<unsigned>(at - s)) : address;
}

refstring domainpartof(const refstring& address)
{
    const char* at = std::strrchr(address.c_str(), '@');
    return at ? refstring(at + 1) : refstring("");
}

// Keeps the hash to 12 bits: bits 12 to 15 are mixed into bits 4 to 7, then cleared. "bob" runs
// through 0x62 and 0x68f to 0x6952, which folds to 0x932. Directory names derive from this, so a
// change would point existing accounts elsewhere.
uint32_t namehash16(const refstring& name)
{
    uint32_t h = 0;
    const char* s = name.c_str();
    for (unsigned i = 0; i < name.length(); i++) {
        h = (h * 16 + static_cast<unsigned char>(s[i])) & 0xffff;
        uint32_t g = h & 0xf000;
        if (g)
            h ^= g >> 8;
        h &= ~g;
    }
    return h;
}

refstring fanoutletters(const refstring& name)
{
    // The hash stays below 0x1000, so the first letter lies between a and p. For 0x932, 9 gives
    // 'j' and 0x32 (50, modulo 26 is 24) gives 'y'.
    uint32_t h = namehash16(name);
    char letters[3] = {static_cast<char>('a' + (h >> 8) % 26), static_cast<char>('a' + (h & 0xff) % 26), 0};
    return refstring(letters);
}

int configfile::getrouteclass(const refstring& domain)
{
    refstring value;
    {
        lockguard hold(0);
        if (!routes.find(lowered(domain), value))
            return 0;
    }
    // Keeps the low three bits: a route text starting with 12 gives class 4. Text without a
    // leading number gives 0, the same as no route.
    return std::atoi(value.c_str()) & 7;
}

int configfile::listlocaldomains(stringlist& out)
{
    lockguard hold(0);
    localdomains.keys(out);
    return 1;
}

int configfile::listnewsgroups(stringlist& out)
{
    lockguard hold(0);
    newsgroups.keys(out);
    return 1;
}

int configfile::islocaldomain(const refstring& domain)
{
    refstring key = lowered(domain);
    refstring value;
    lockguard hold(0);
    // A route wins: a domain in both tables is not local. One lock spans both lookups, so they see
    // the same state of the tables.
    return !routes.find(key, value) && localdomains.find(key, value) ? 1 : 0;
}

int configfile::isroute(const refstring& domain)
{
    return hasentry(routes, domain);
}

namespace {

// The per-user, then the per-domain symbol, else the global setting with the
// fanned-out levels of an account whose flag bit 0 is set.
refstring userdir(configfile& config, const refstring& user, const char* symbol, refstring configsettings::*setting)
{
    // `getsymbol` overwrites its argument, so the key is built afresh for the second try. A symbol
    // that is found is returned as it stands, without fan-out.
    refstring value = "~" + user + symbol;
    if (config.getsymbol(value))
        return value;
    const char* at = std::strchr(user.c_str(), '@');
    if (at) {
        value = refstring("~") + (at + 1) + symbol;
        if (config.getsymbol(value))
            return value;
    }
    refstring dir = config.setting(setting);
    // Only accounts are fanned out, and their names were checked when they
    // were read or created, so the domain and letters are plain names.
    // The name is lower-cased first: one account, whatever case it is asked
    // in, has one directory.
    if (config.getuserflags(user) & 1) {
        // The letters come from the whole name, domain included. With a setting of "/mail", the
        // account "bob" gets "/mail/_global/j/y".
        refstring name = lowered(user);
        const char* lat = std::strchr(name.c_str(), '@');
        dir += '/';
        dir += lat ? refstring(lat + 1) : refstring("_global");
        refstring letters = fanoutletters(name);
        dir += '/';
        dir += letters.c_str()[0];
        dir += '/';
        dir += letters.c_str()[1];
    }
    return dir;
}

} // namespace

int configfile::getmailboxdir(refstring& out, const refstring& user)
{
    out = userdir(*this, user, "/=MAILBOX", &configsettings::MAILBOX);
    return 1;
}

int configfile::getuserrootdir(refstring& out, const refstring& user)
{
    out = userdir(*this, user, "/=USERROOT", &configsettings::USERROOT);
    return 1;
}

uint32_t configfile::getmboxlimit(const refstring& user)
{
    // A symbol of 0 also ends the search, so a user or domain can be freed from the global limit.
    refstring value = "~" + user + "/=MBOXLIMIT";
    if (getsymbol(value))
        return static_cast<uint32_t>(std::atol(value.c_str()));
    const char* at = std::strchr(user.c_str(), '@');
    if (at) {
        value = refstring("~") + (at + 1) + "/=MBOXLIMIT";
        if (getsymbol(value))
            return static_cast<uint32_t>(std::atol(value.c_str()));
    }
    return MBOXLIMIT;
}
