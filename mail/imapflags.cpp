// STORE and UID STORE: the flags of the selection's messages.
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "core/configfile.h"
#include "core/textcase.h"
#include "mail/imapmessageset.h"
#include "mail/imapsession.h"
#include "mail/imaptext.h"
#include "store/mailstore.h"

namespace {

// Pairs a flag's name on the wire with its bit in the status word. The two tables below share the
// type but differ: \Recent, \Noselect and \NoDelete are reported, yet a client can't name them in
// STORE.
struct flagname {
    const char* name;
    uint32_t bit;
};

// Names a client may set, with their bits in the status header's flag word.
const flagname settable[] = {
    {"\\Answered", 0x8}, {"\\Deleted", 0x10}, {"\\Seen", 0x2},     {"\\Draft", 0x20},   {"\\Marked", 0x80},
    {"\\Flagged", 0x40}, {"$MDNSent", 0x100}, {"$USER1", 0x400},  {"$USER2", 0x800},  {"$USER3", 0x1000},
    {"$USER4", 0x2000},  {"$USER5", 0x4000},
};

// Names in the order STORE reports them (the Seen state comes first).
const flagname reported[] = {
    {"\\Deleted", 0x10},  {"\\Flagged", 0x40}, {"\\Marked", 0x80},  {"\\Answered", 0x8}, {"\\Recent", 0x1},
    {"\\Draft", 0x20},    {"\\Noselect", 0x4}, {"\\NoDelete", 0x200}, {"$MDNSent", 0x100}, {"$USER1", 0x400},
    {"$USER2", 0x800},    {"$USER3", 0x1000},  {"$USER4", 0x2000},  {"$USER5", 0x4000},
};

// The bits of the flag names in a list such as "(\Seen \Deleted)".
uint32_t namedflags(const std::string& list)
{
    // Parentheses and spaces are plain separators, so a bare \Seen works as well as (\Seen).
    // "(\Seen \Deleted)" gives 0x2 | 0x10 = 0x12.
    uint32_t bits = 0;
    size_t i = 0;
    while (i < list.size()) {
        while (i < list.size() && (list[i] == ' ' || list[i] == '(' || list[i] == ')'))
            ++i;
        size_t start = i;
        while (i < list.size() && list[i] != ' ' && list[i] != '(' && list[i] != ')')
            ++i;
        std::string word = list.substr(start, i - start);
        // An unknown name matches nothing and adds no bit, without an error; so does the empty
        // word left after a closing parenthesis.
        for (const flagname& f : settable)
            if (strcasecmp(word.c_str(), f.name) == 0)
                bits |= f.bit;
    }
    return bits;
}

} // namespace

// Splits the arguments into set, item and flag list, then walks the whole selection once, changing
// each message in the set and collecting its FETCH line. Syntax errors are answered before any
// message is touched.
bool imapsession::cmdstore()
{
    bool byuid = startsnocase(command.c_str(), "UID");
    std::string args;
    if (!argumenttext(args, byuid ? 2 : 1)) {
        tagged("BAD argument too long");
        return true;
    }
    // "1:3 +FLAGS.SILENT (\Seen)" splits at its first two spaces into "1:3", "+FLAGS.SILENT" and
    // "(\Seen)". When a space is missing, the parts after it are empty.
    size_t blank = args.find(' ');
    std::string settext = args.substr(0, blank);
    std::string rest = blank == std::string::npos ? "" : args.substr(blank + 1);
    size_t itemend = rest.find(' ');
    std::string item = rest.substr(0, itemend);
    std::string list = itemend == std::string::npos ? "" : rest.substr(itemend + 1);
    enum { replace, add, remove } mode = replace;
    // Only the start of the item is compared, so the .SILENT forms pass here too and are told
    // apart below.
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
    // The upper bound must be of the same kind as the numbers in the set: the largest UID for UID
    // STORE, else the message count.
    if (!set.parse(settext.c_str(), byuid ? largestuid() : static_cast<uint32_t>(messages.size()))) {
        tagged("BAD invalid message set");
        return true;
    }
    uint32_t bits = namedflags(list);
    bool shared = mailbox.c_str()[0] == '#';
    std::string out;
    unsigned long number = 0;
    for (const imapmessage& m : messages) {
        // Counted before any continue, because the number is the message's place in the selection,
        // skipped ones included.
        ++number;
        if (!set.contains(byuid ? store->uidofpath(m.path) : static_cast<uint32_t>(number)))
            continue;
        storefile* f = store->openstatus(m.path, readonly);
        uint32_t word = 0, arrival = 0, size = 0, uid = 0;
        refstring id;
        if (!store->readstatusheader(f, word, arrival, size, uid, id)) {
            // Gone meanwhile: the next re-listing tells the client.
            store->close(f);
            continue;
        }
        // In a read-only selection nothing is written, but the flags as they stand are still
        // reported.
        if (!readonly) {
            if (mode == replace)
                word = 0;
            // Replace has cleared the word, so it shares the OR with add. With word 0x12 and
            // \Flagged (0x40), replace gives 0x40 and add 0x52; removing \Seen (0x2) gives 0x10.
            word = mode == remove ? word & ~bits : word | bits;
            if ((bits & 2) && mode != remove && shared)
                store->adduserflags(f, user);
            store->setstatusword(f, word);
        }
        // In a mailbox whose name begins with '#' the Seen state is kept per user, not read from
        // the word. It is asked for after adduserflags, so that the reply shows the new state, and
        // before the file is closed.
        int seen = shared ? store->userseen(f, user) : (word & 2);
        store->close(f);
        if (silent)
            continue;
        char head[64];
        std::snprintf(head, sizeof head, "* %lu FETCH (FLAGS (%s", number, seen ? "\\Seen" : "\\Unseen");
        out += head;
        // \Seen isn't in this table because the head of the line already carries that state.
        for (const flagname& r : reported)
            if (word & r.bit) {
                out += ' ';
                out += r.name;
            }
        out += ')';
        if (withuid) {
            char u[32];
            std::snprintf(u, sizeof u, " UID %lu", static_cast<unsigned long>(uid));
            out += u;
        }
        out += ")\r\n";
    }
    // The collected FETCH lines go out ahead of the tagged OK, which ends the command.
    reply(out + tag + " OK STORE completed\r\n");
    clearcache(ownerkey(mailbox));
    return true;
}
