/*
 * Translates between IMAP flag names and a 32-bit flag word. Two separate tables drive it:
 * imapflagbits looks words up in settable, so a name absent there, such as \Recent, yields no bit,
 * while imapflaglist walks reported and keeps its order. Neither function keeps state between
 * calls.
 */
#include "mail/imap/imapflagwords.h"

#include <strings.h>

namespace {

struct flagname {
    const char* name;
    uint32_t bit;
};

// Names a client may set.
const flagname settable[] = {
    {"\\Answered", 0x8}, {"\\Deleted", 0x10}, {"\\Seen", 0x2},    {"\\Draft", 0x20},   {"\\Marked", 0x80},
    {"\\Flagged", 0x40}, {"$MDNSent", 0x100}, {"$USER1", 0x400}, {"$USER2", 0x800}, {"$USER3", 0x1000},
    {"$USER4", 0x2000},  {"$USER5", 0x4000},
};

// Names in the order replies give them (the Seen state comes first).
const flagname reported[] = {
    {"\\Deleted", 0x10}, {"\\Flagged", 0x40}, {"\\Marked", 0x80},   {"\\Answered", 0x8}, {"\\Recent", 0x1},
    {"\\Draft", 0x20},   {"\\Noselect", 0x4}, {"\\NoDelete", 0x200}, {"$MDNSent", 0x100}, {"$USER1", 0x400},
    {"$USER2", 0x800},   {"$USER3", 0x1000},  {"$USER4", 0x2000},   {"$USER5", 0x4000},
};

} // namespace

uint32_t imapflagbits(const std::string& list)
{
    uint32_t bits = 0;
    size_t i = 0;
    while (i < list.size()) {
        while (i < list.size() && (list[i] == ' ' || list[i] == '(' || list[i] == ')'))
            ++i;
        size_t start = i;
        while (i < list.size() && list[i] != ' ' && list[i] != '(' && list[i] != ')')
            ++i;
        // After a closing ')' the word is empty and matches no name. "(\Seen $USER1)" gives 0x2 |
        // 0x400 = 0x402.
        std::string word = list.substr(start, i - start);
        for (const flagname& f : settable)
            if (strcasecmp(word.c_str(), f.name) == 0)
                bits |= f.bit;
    }
    return bits;
}

void imapflaglist(std::string& out, uint32_t word, bool seen, bool withrecent)
{
    out += seen ? "FLAGS (\\Seen" : "FLAGS (\\Unseen";
    // Bit 0x2 in word has no effect here: reported has no entry for it, and the caller's seen
    // decides.
    for (const flagname& r : reported) {
        if (!(word & r.bit) || (r.bit == 0x1 && !withrecent))
            continue;
        out += ' ';
        out += r.name;
    }
    out += ')';
}
