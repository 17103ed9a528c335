// EXPUNGE and UID EXPUNGE (and the silent expunge of CLOSE).
#include <cstdio>

#include "core/configfile.h"
#include "mail/imap/imapmessageset.h"
#include "mail/imap/imapsession.h"
#include "mail/imap/imaptext.h"
#include "store/mailstore.h"

namespace {

// Removes the messages marked deleted from the selected mailbox, either all of them or just those
// in a UID set. Both commands refuse a read-only mailbox and then share one removal pass, which
// returns the untagged EXPUNGE lines, or an empty string when nothing went. That pass also shrinks
// the session's list, books the freed bytes and clears the cache, so the commands append the
// mailbox status only after it and send everything in one reply.
constexpr uint32_t deletedflag = 0x10;

} // namespace

// Scans the whole list, so it does not rely on UID order; an empty mailbox gives 0.
uint32_t imapsession::largestuid()
{
    uint32_t largest = 0;
    for (const imapmessage& m : messages)
        if (m.uid > largest)
            largest = m.uid;
    return largest;
}

std::string imapsession::expunge(const imapmessageset* uids)
{
    std::string out;
    uint64_t total = 0;
    unsigned long number = 1;
    std::vector<imapmessage> kept;
    // The index names the candidates; each is checked in its file before it goes.
    std::vector<imapmessagestate> states = messagestates();
    size_t position = 0;
    for (const imapmessage& m : messages) {
        bool gone = false;
        const imapmessagestate& st = states[position++];
        // A message the index does not know is a candidate too, since its status file decides.
        // Null uids sets no limit.
        if ((!st.known || (st.flags & deletedflag)) && (!uids || uids->contains(m.uid))) {
            storefile* f = store->openstatus(pathof(m), 1);
            uint32_t flags_ = 0, arrival = 0, size = 0, uid = 0;
            refstring id;
            gone = store->readstatusheader(f, flags_, arrival, size, uid, id) && (flags_ & deletedflag);
            store->close(f);
            if (gone) {
                // Another session (or node) that took it first counts it itself.
                if (store->removemessage(pathof(m)) > 0)
                    total += size;
                char line[64];
                std::snprintf(line, sizeof line, "* %lu EXPUNGE\r\n", number);
                out += line;
            }
        }
        // The number advances only past kept messages, because the client renumbers after each
        // line: if 2 and 3 of four go, it gets "* 2 EXPUNGE" twice.
        if (!gone) {
            kept.push_back(m);
            ++number;
        }
    }
    // Nothing went, so the list, the usage and the cache stay as they are.
    if (out.empty())
        return out;
    messages.swap(kept);
    // The usage belongs to the user's own tree; '#' mailboxes are nobody's.
    if (mailbox.c_str()[0] != '#') {
        store->lock(lockname, mailboxdir, user, "inbox", 1);
        store->addusage(mailboxdir, user, "inbox", -static_cast<double>(total), 1, now());
        if (!lockname.isempty())
            store->unlock(lockname);
        lockname = "";
    }
    refstring owner_ = ownerkey(mailbox);
    clearcache(owner_);
    return out;
}

bool imapsession::cmdexpunge()
{
    if (readonly) {
        tagged("NO EXPUNGE read-only directory");
        return true;
    }
    std::string out = expunge(nullptr);
    if (!out.empty()) {
        // Other sessions' removals and new mail, in the numbering just sent.
        listedgeneration = changecount(ownerkey(mailbox));
        out += mailboxstatus(1);
    }
    reply(out + tag + " OK EXPUNGE completed\r\n");
    return true;
}

bool imapsession::cmduidexpunge()
{
    if (readonly) {
        tagged("NO EXPUNGE read-only directory");
        return true;
    }
    std::string args;
    if (!argumenttext(args, 2)) {
        tagged("BAD argument too long");
        return true;
    }
    imapmessageset uids;
    if (!uids.parse(args.c_str(), largestuid())) {
        tagged("BAD invalid message set");
        return true;
    }
    std::string out = expunge(&uids);
    if (!out.empty()) {
        listedgeneration = changecount(ownerkey(mailbox));
        out += mailboxstatus(1);
    }
    reply(out + tag + " OK EXPUNGE completed\r\n");
    return true;
}
