// The QUOTA extension (RFC 2087): every user has the one quota root "",
// kept with the user's "inbox"; replies give kilobytes.
#include <cstdio>
#include <cstring>

#include "core/configfile.h"
#include "mail/imap/imapsession.h"
#include "mail/imap/imaptext.h"
#include "store/mailstore.h"

namespace {

std::string quotaline(uint64_t used, uint64_t quota)
{
    // 96 bytes leave room for the fixed text and two 64-bit numbers of up to 20 digits each.
    char line[96];
    // The division drops the remainder: 1536 bytes are told as 1 and 1023 bytes as 0.
    std::snprintf(line, sizeof line, "* QUOTA \"\" (STORAGE %llu %llu)\r\n",
                  static_cast<unsigned long long>(used / 1024), static_cast<unsigned long long>(quota / 1024));
    return line;
}

} // namespace

// Returns the bytes used and puts the quota, also in bytes, into the reference; quotaline() turns
// both into kilobytes.
uint64_t imapsession::readusage(const refstring& root, uint64_t& quota)
{
    refstring held;
    store->lock(held, root, user, "inbox", 1);
    quota = 0;
    uint32_t when = 0;
    uint64_t used = store->getusage(root, user, "inbox", quota, when);
    // An empty held means there is nothing to give back, so unlock() is called only when lock()
    // filled it.
    if (!held.isempty())
        store->unlock(held);
    return used;
}

bool imapsession::cmdgetquota()
{
    uint64_t quota = 0;
    uint64_t used = readusage(mailboxdir, quota);
    reply(quotaline(used, quota) + tag + " OK GETQUOTA completed\r\n");
    return true;
}

bool imapsession::cmdgetquotaroot()
{
    std::string args;
    refstring name;
    const char* p = nullptr;
    // Text that cannot be taken gives -1 just as a bad argument does, so both end in the same BAD
    // reply; 0 is left to mean that no argument was given.
    int got = argumenttext(args) ? imapnextarg(name, p = args.c_str()) : -1;
    if (got < 0) {
        tagged("BAD argument too long");
        return true;
    }
    if (got == 0) {
        tagged("BAD missing arguments");
        return true;
    }
    // The name is checked and echoed, but the usage read below is the user's own whichever mailbox
    // was asked for.
    refstring storename;
    imapmailboxin(storename, name);
    uint64_t quota = 0;
    uint64_t used = readusage(mailboxdir, quota);
    std::string r = "* QUOTAROOT ";
    imapstring(r, storename);
    r += " \"\"\r\n" + quotaline(used, quota) + tag + " OK GETQUOTAROOT completed\r\n";
    reply(r);
    return true;
}

bool imapsession::cmdsetquota()
{
    std::string args;
    if (!argumenttext(args)) {
        tagged("BAD argument too long");
        return true;
    }
    // The root (first argument) is not used: there is only "".
    uint64_t wanted = 0;
    // Without a STORAGE resource wanted stays 0, and 0 is what goes to setquota() below.
    size_t at = args.find("STORAGE ");
    if (at != std::string::npos) {
        const char* p = args.c_str() + at + 8;
        uint64_t kilobytes = 0;
        // At least one digit is required; otherwise "STORAGE )" would pass as 0.
        bool ok = *p >= '0' && *p <= '9';
        for (; *p >= '0' && *p <= '9'; ++p) {
            // Keeps kilobytes * 10 + 9 within UINT64_MAX / 1024, so neither the next digit nor the
            // later multiplication by 1024 can overflow.
            if (kilobytes > (UINT64_MAX / 1024 - 9) / 10) {
                ok = false;
                break;
            }
            kilobytes = kilobytes * 10 + static_cast<uint64_t>(*p - '0');
        }
        // The number must end at the text's end, a parenthesis or a blank: "512)" is taken, "512x"
        // is refused.
        if (!ok || (*p && *p != ')' && *p != ' ')) {
            tagged("BAD invalid quota");
            return true;
        }
        wanted = kilobytes * 1024;
    }
    refstring held;
    // One lock spans reading the old quota and setting the new one, so it must not be released
    // between the two calls.
    store->lock(held, mailboxdir, user, "inbox", 1);
    uint64_t quota = 0;
    uint32_t when = 0;
    uint64_t used = store->getusage(mailboxdir, user, "inbox", quota, when);
    uint64_t limit = config->getmboxlimit(user);
    // A limit of 0 sets no bound. A wish above the limit changes nothing, and the reply then shows
    // the quota still in force.
    if (limit == 0 || wanted <= limit) {
        used = store->setquota(mailboxdir, user, "inbox", wanted);
        quota = wanted;
    }
    if (!held.isempty())
        store->unlock(held);
    reply(quotaline(used, quota) + tag + " OK SETQUOTA completed\r\n");
    return true;
}
