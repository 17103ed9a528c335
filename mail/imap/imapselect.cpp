// SELECT and EXAMINE, STATUS, CHECK and CLOSE.
#include <cstdio>

#include "core/configfile.h"
#include "core/textcase.h"
#include "mail/imap/imapsession.h"
#include "mail/imap/imaptext.h"
#include "store/folderindex.h"
#include "store/mailstore.h"

namespace {

constexpr uint32_t recentflag = 1;

// The format must hold exactly one %lu; the parameter's type widens 32-bit values to fit it.
std::string line(const char* format, unsigned long value)
{
    char buf[128];
    std::snprintf(buf, sizeof buf, format, value);
    return buf;
}

} // namespace

bool imapsession::cmdselect()
{
    bool examine = startsnocase(command.c_str(), "EXAMINE");
    std::string args;
    refstring name;
    const char* p = nullptr;
    int got = argumenttext(args) ? takemailbox(name, p = args.c_str()) : -1;
    // Sends the reply itself when the argument is bad. Nothing of the session has changed yet, so
    // an earlier selection stays.
    if (refusedargument(got, examine ? "EXAMINE" : "SELECT"))
        return true;
    mailbox = name;
    // Three things make it read-only: EXAMINE, the mailbox's name, or an admin session.
    readonly = examine || readonlyname(mailbox) || admin ? 1 : 0;
    refstring root = mailboxroot(mailbox);
    refstring owner_ = ownerkey(mailbox);
    // The command text is part of the key, so SELECT and EXAMINE keep separate answers.
    refstring key = cachekey(mailbox, command.c_str());
    std::string done = examine ? "OK [READ-ONLY] EXAMINE" : readonly ? "OK [READ-ONLY] SELECT" : "OK [READ-WRITE] SELECT";

    // The list the client numbers by from now on; nothing of an earlier
    // selection is announced.
    forgetstaleanswers(mailbox);
    // Taken before the list is loaded: a count taken afterwards could already include a change
    // that the list lacks.
    listedgeneration = changecount(owner_);
    selected = 0;
    messages.clear();
    mailboxstatus(1);
    selected = 1;

    refstring cached;
    // Looked up only after the list is loaded, since a cached reply still needs the messages for
    // the commands that follow.
    if (getcache(key, cached)) {
        reply(std::string(cached.c_str(), cached.length()) + tag + " " + done + " [CACHED] completed\r\n");
        return true;
    }
    std::vector<imapmessagestate> states = messagestates();
    unsigned long recent = 0, firstunseen = 0;
    std::vector<uint32_t> told;
    for (size_t i = 0; i < messages.size(); i++) {
        const imapmessagestate& st = states[i];
        // Holds a sequence number, counted from 1, so 0 can mean that none was found yet.
        if (st.known && !st.seen && !firstunseen)
            firstunseen = i + 1;
        if (!st.known || !(st.flags & recentflag))
            continue;
        ++recent;
        // A read-only selection must leave the files as they are, so its recent messages are
        // counted but not collected for clearing.
        if (!readonly)
            told.push_back(messages[i].uid);
    }
    // Recent is told to this session only: cleared in the files (and so in
    // the index) in one pass, unsynced: a crash may tell them once more.
    if (!told.empty())
        store->clearrecent(refstring(selecteddir.c_str()), told);
    uint32_t validity = 0;
    // Returns the next UID and fills validity through the reference.
    uint32_t next = store->readuidstate(validity, root, user, mailbox);
    std::string text = "* FLAGS (\\Deleted \\Seen \\Flagged \\Answered \\Marked \\Draft $MDNSent)\r\n";
    text += line("* %lu EXISTS\r\n", messages.size());
    text += line("* %lu RECENT\r\n", recent);
    text += line("* OK [UNSEEN %lu]\r\n", firstunseen);
    if (!examine && !readonlyname(mailbox))
        text += readonly ? "* OK [PERMANENTFLAGS ()]\r\n"
                         : "* OK [PERMANENTFLAGS (\\Deleted \\Seen \\Flagged \\Answered \\Marked \\Draft $MDNSent)]\r\n";
    text += line("* OK [UIDNEXT %lu]\r\n", next);
    text += line("* OK [UIDVALIDITY %lu]\r\n", validity);
    reply(text + tag + " " + done + " completed\r\n");
    // After a read-write SELECT has cleared recent messages, the same reply would be wrong the
    // next time, so it is not kept. A read-only one cleared nothing and can be repeated.
    if (recent == 0 || readonly)
        addcache(key, owner_, refstring(text.data(), static_cast<unsigned>(text.size())));
    return true;
}

// Works on the named mailbox without selecting it: the session's own list and selection are not
// touched.
bool imapsession::cmdstatus()
{
    std::string args;
    refstring name;
    const char* p = nullptr;
    int got = argumenttext(args) ? takemailbox(name, p = args.c_str()) : -1;
    if (refusedargument(got, "STATUS"))
        return true;
    refstring owner_ = ownerkey(name);
    refstring key = cachekey(name, command.c_str());
    refstring cached;
    // Must come before getcache(), or an answer from before a change could be sent.
    forgetstaleanswers(name);
    if (getcache(key, cached)) {
        reply(std::string(cached.c_str(), cached.length()) + tag + " OK STATUS [CACHED] completed\r\n");
        return true;
    }
    refstring root = mailboxroot(name);
    folderindex::counts c;
    // The counts come from the folder index, so no message list is built for this.
    folderindex::count(*store, root, user, name, c);
    uint32_t validity = 0;
    uint32_t next = store->readuidstate(validity, root, user, name);
    unsigned long count = c.messages, unseen = c.unseen, recent = c.recent;
    std::string text = "* STATUS ";
    imapstring(text, name);
    char buf[200];
    std::snprintf(buf, sizeof buf, " (MESSAGES %lu UNSEEN %lu RECENT %lu UIDVALIDITY %lu UIDNEXT %lu)\r\n", count,
                  unseen, recent, static_cast<unsigned long>(validity), static_cast<unsigned long>(next));
    text += buf;
    reply(text + tag + " OK STATUS completed\r\n");
    // Stored without the tagged line, which is made anew for each command.
    addcache(key, owner_, refstring(text.data(), static_cast<unsigned>(text.size())));
    return true;
}

// Nothing is held back for CHECK to write, so it only answers.
bool imapsession::cmdcheck()
{
    tagged("OK CHECK completed");
    return true;
}

bool imapsession::cmdclose()
{
    // RFC 3501: CLOSE expunges silently, and only a read-write selection.
    if (selected && !readonly)
        expunge(nullptr);
    // Done for a read-only selection too, whose deleted messages simply stay in the mailbox.
    messages.clear();
    selected = 0;
    tagged("OK CLOSE completed");
    return true;
}
