// STORE and UID STORE: the flags of the selection's messages.
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "core/configfile.h"
#include "core/textcase.h"
#include "mail/imap/imapflagwords.h"
#include "mail/imap/imapmessageset.h"
#include "mail/imap/imapsession.h"
#include "mail/imap/imaptext.h"
#include "store/mailstore.h"


// Changes the flags of the messages named by a set, for STORE and UID STORE. The arguments are cut
// into the set, the item word, which picks replace, add or remove, and the flag list, which
// becomes a bit mask. Each selected message's status file is opened, read, changed and closed
// before its FETCH line is built. A failed write does not stop the loop but turns the final line
// into NO, and the cache is cleared before the reply goes out.
bool imapsession::cmdstore()
{
    bool byuid = startsnocase(command.c_str(), "UID");
    std::string args;
    if (!argumenttext(args, byuid ? 2 : 1)) {
        tagged("BAD argument too long");
        return true;
    }
    size_t blank = args.find(' ');
    std::string settext = args.substr(0, blank);
    std::string rest = blank == std::string::npos ? "" : args.substr(blank + 1);
    size_t itemend = rest.find(' ');
    std::string item = rest.substr(0, itemend);
    std::string list = itemend == std::string::npos ? "" : rest.substr(itemend + 1);
    enum { replace, add, remove } mode = replace;
    if (startsnocase(item.c_str(), "+FLAGS"))
        mode = add;
    else if (startsnocase(item.c_str(), "-FLAGS"))
        mode = remove;
    else if (!startsnocase(item.c_str(), "FLAGS")) {
        tagged("BAD invalid command");
        return true;
    }
    bool silent = strcasestr(item.c_str(), ".SILENT") != nullptr;
    bool withuid = byuid || strcasestr(command.c_str(), "UID") != nullptr;
    imapmessageset set;
    if (!set.parse(settext.c_str(), byuid ? largestuid() : static_cast<uint32_t>(messages.size()))) {
        tagged("BAD invalid message set");
        return true;
    }
    uint32_t bits = imapflagbits(list);
    bool shared = mailbox.c_str()[0] == '#';
    std::string out;
    unsigned long number = 0;
    bool failed = false;
    for (const imapmessage& m : messages) {
        // Counted before the set is tested, so skipped messages still take up a number.
        ++number;
        if (!set.contains(byuid ? m.uid : static_cast<uint32_t>(number)))
            continue;
        storefile* f = store->openstatus(pathof(m), readonly);
        uint32_t word = 0, arrival = 0, size = 0, uid = 0;
        refstring id;
        if (!store->readstatusheader(f, word, arrival, size, uid, id)) {
            // Gone meanwhile: the next re-listing tells the client.
            store->close(f);
            continue;
        }
        if (!readonly) {
            if (mode == replace)
                word = 0;
            // With word 0x12 and bits 0x10, remove leaves 0x02 and add leaves 0x12; replace starts
            // from 0 and gives 0x10.
            word = mode == remove ? word & ~bits : word | bits;
            if (shared) {
                // Seen is each user's own in '#' folders: their line comes or goes.
                bool mark = (bits & 2) && mode != remove;
                // Replacing with a list that lacks seen also takes the user's mark away, while
                // adding or removing other flags leaves it alone.
                bool unmark = mode == replace ? !(bits & 2) : mode == remove && (bits & 2);
                if (mark && !store->userseen(f, user) && !store->adduserflags(f, user))
                    failed = true;
                if (unmark && !store->removeuserflags(f, user))
                    failed = true;
            }
            if (!store->setstatusword(f, word))
                failed = true;
        }
        // Read after the changes, so the answer shows the user's mark as it now stands.
        int seen = shared ? store->userseen(f, user) : (word & 2);
        if (!store->close(f) && !readonly)
            failed = true;
        // Silent drops only the FETCH line; the flags are already written and the file is closed.
        if (silent)
            continue;
        char head[64];
        std::snprintf(head, sizeof head, "* %lu FETCH (", number);
        out += head;
        imapflaglist(out, word, seen != 0, true);
        if (withuid) {
            char u[32];
            std::snprintf(u, sizeof u, " UID %lu", static_cast<unsigned long>(uid));
            out += u;
        }
        out += ")\r\n";
    }
    clearcache(ownerkey(mailbox));
    // A flag that could not be written is not reported as stored.
    reply(out + tag + (failed ? " NO STORE could not change every message\r\n" : " OK STORE completed\r\n"));
    return true;
}
