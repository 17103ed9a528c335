// SEARCH and UID SEARCH, SORT and UID SORT: RFC 3501's search keys, read as a program (keys
// joined by AND, OR, NOT and parentheses) and matched one message at a
// time, reading only what the keys need. Strings are found in linear time.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <strings.h>
#include <vector>

#include "core/configfile.h"
#include "core/textcase.h"
#include "mail/imap/imapdates.h"
#include "mail/imap/imapenvelope.h"
#include "mail/imap/imapmessagefile.h"
#include "mail/imap/imapmessageset.h"
#include "mail/imap/imapsession.h"
#include "mail/imap/imaptext.h"
#include "store/mailstore.h"

namespace {

// Only A to Z change, whatever the locale; bytes above 127, such as those of UTF-8, stay as they
// are.
std::string lowered(std::string s)
{
    for (char& c : s)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// A string to find, case ignored, in linear time (Knuth-Morris-Pratt).
struct finder {
    std::string needle;
    // fail[n] is the length of the longest proper prefix of the needle's first n characters that
    // is also their suffix. For "abab" it holds 0, 0, 0, 1, 2.
    std::vector<size_t> fail;

    explicit finder(const std::string& text) : needle(lowered(text)), fail(needle.size() + 1, 0)
    {
        // Starts at the second character, since one character has no proper prefix but the empty
        // one. The needle is in effect matched against itself, with k as the length matched so
        // far.
        for (size_t i = 1, k = 0; i < needle.size(); i++) {
            while (k > 0 && needle[i] != needle[k])
                k = fail[k];
            if (needle[i] == needle[k])
                ++k;
            fail[i + 1] = k;
        }
    }
    // The haystack is lowered one character at a time, so no copy is made, and i never steps back.
    bool in(const std::string& haystack) const
    {
        // An empty string is found in everything. The test is also needed because the loop reads
        // needle[0].
        if (needle.empty())
            return true;
        for (size_t i = 0, k = 0; i < haystack.size(); i++) {
            char c = haystack[i];
            if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c - 'A' + 'a');
            // After a mismatch the longest prefix that still fits is kept. Looking for "abac" in
            // "ababac", the second b fails at k = 3, k falls to 1, and the match goes on from
            // there.
            while (k > 0 && c != needle[k])
                k = fail[k];
            // Returning at the full length keeps k below needle.size(), so needle[k] is always a
            // real character.
            if (c == needle[k] && ++k == needle.size())
                return true;
        }
        return false;
    }
};

enum keytype { kall, kand, kor, knot, kflagset, kflagclear, knew, kold, kheader, kbody, ktext, kbefore, kon,
               ksince, ksentbefore, ksenton, ksentsince, klarger, ksmaller, kuid, kset };

// One node of the parsed program. The type decides which other fields count: bits for the flag
// keys, field and find for headers, find alone for BODY and TEXT, date, number or set for the
// rest.
struct searchkey {
    keytype type = kall;
    uint32_t bits = 0;
    std::string field;                  // header name, lower case
    // The pointer makes a key movable but not copyable, which is why the parser moves keys into
    // their parent.
    std::unique_ptr<finder> find;
    time_t date = 0;
    uint64_t number = 0;
    imapmessageset set;
    // matches() indexes these without a check: knot needs one child and kor two, and parsekey()
    // must provide them.
    std::vector<searchkey> children;
};

// What one message shows the keys; read when first needed.
struct messageview {
    // The caller sets store, message, user, number, uid and session before any key is tried; the
    // pointers are borrowed and must outlive the view.
    mailstorebase* store = nullptr;
    imapmessage* message = nullptr;
    const refstring* user = nullptr;
    bool shared = false;
    uint32_t number = 0, uid = 0;
    // The read marks let several keys, or a sort after a search, share one reading of the message.
    bool statusread = false, statusgood = false;
    uint32_t flags = 0, arrival = 0, size = 0;
    // Zero or not zero; kept apart from flags because in a shared mailbox it belongs to the user,
    // not to the message.
    int seen = 0;
    bool headerread = false;
    std::string header;     // folded lines joined, one per line
    bool sizeread = false;
    uint64_t bytes = 0;

    // May be null or not known; then the status file is opened instead.
    const imapmessagestate* state = nullptr;  // the index's, when it knows the message
    imapsession* session = nullptr;

    void status()
    {
        if (statusread)
            return;
        // Set before the reading, so a status file that cannot be read is tried only once.
        statusread = true;
        // What the index knows spares opening a file for this message.
        if (state && state->known) {
            statusgood = true;
            flags = state->flags;
            arrival = state->arrival;
            seen = state->seen ? 2 : 0;
            return;
        }
        storefile* f = store->openstatus(session->pathof(*message), 1);
        uint32_t u = 0;
        refstring id;
        statusgood = store->readstatusheader(f, flags, arrival, size, u, id) != 0;
        // In a shared mailbox the store is asked about this user; elsewhere bit 2 of the message's
        // own flags tells it.
        seen = shared ? store->userseen(f, *user) : (flags & 2);
        store->close(f);
    }
    const std::string& headertext()
    {
        if (headerread)
            return header;
        headerread = true;
        imapmessagefile file(store, session->pathof(*message));
        std::string piece;
        // Reading stops at the first blank line or once a megabyte of header is held. The size is
        // tested before each piece, so the last one may go past the limit.
        while (file.next(piece) && header.size() < (1u << 20)) {
            size_t end = piece.find_last_not_of("\r\n");
            if (end == std::string::npos)
                break;
            // Cuts the line end, CRLF or LF alike, so that each line can be stored with a single
            // newline.
            piece.resize(end + 1);
            if ((piece[0] == ' ' || piece[0] == '\t') && !header.empty()) {
                // A folded line joins the one before it.
                header.back() = ' ';
                header += piece.substr(1) + "\n";
            } else {
                header += piece + "\n";
            }
        }
        return header;
    }
    // Values of the header field (lower-case name), joined by newlines; false when absent.
    bool fieldvalues(const std::string& name, std::string& values)
    {
        // Values are appended, so callers pass an empty string. A field that occurs twice gives
        // two lines, in the order of the header.
        const std::string& h = headertext();
        bool found = false;
        size_t pos = 0;
        while (pos < h.size()) {
            size_t nl = h.find('\n', pos);
            if (nl == std::string::npos)
                nl = h.size();
            // The length test comes first: it makes sure the colon looked at is within this line.
            // The colon must follow the name at once, so "to" does not match "Topic:".
            if (nl - pos > name.size() && h[pos + name.size()] == ':' &&
                strncasecmp(h.c_str() + pos, name.c_str(), name.size()) == 0) {
                // What follows the colon is kept as it is, with its leading blank: "Date: x" gives
                // " x" and a newline.
                values += h.substr(pos + name.size() + 1, nl - pos - name.size() - 1) + "\n";
                found = true;
            }
            pos = nl + 1;
        }
        return found;
    }
    uint64_t messagebytes()
    {
        if (!sizeread) {
            sizeread = true;
            // A size already known to the state or the message is used first; only unknownsize
            // leads to reading the whole file.
            bytes = imapsession::knownclientsize(*message, state);
            if (bytes != imapmessage::unknownsize)
                return bytes;
            imapmessagefile file(store, session->pathof(*message));
            std::string piece;
            // The pieces are thrown away; reading to the end is what brings offset() to the full
            // size.
            while (file.next(piece)) {
            }
            bytes = file.offset();
            if (session)
                session->keepclientsize(*message, bytes, file.inode(), file.rawbytes());
        }
        return bytes;
    }
    // Whether the text (header too when withheader) holds the string.
    bool textholds(const finder& f, bool withheader)
    {
        // Opens the file anew on each call and keeps nothing, so every BODY or TEXT key that is
        // reached costs a reading up to its first match.
        imapmessagefile file(store, session->pathof(*message));
        std::string piece;
        bool inheader = true;
        while (file.next(piece)) {
            // The first blank line ends the header and is itself not searched; later blank lines
            // belong to the body.
            if (inheader && (piece == "\r\n" || piece == "\n")) {
                inheader = false;
                continue;
            }
            if ((!inheader || withheader) && f.in(piece))
                return true;
        }
        return false;
    }
    time_t sentdate()
    {
        std::string values;
        if (!fieldvalues("date", values))
            return -1;
        // Keeps the first Date: only. fieldvalues() ends each value with a newline, so find()
        // cannot fail here.
        values.resize(values.find('\n'));
        size_t b = values.find_first_not_of(" \t");
        rfc822zone zone;
        struct tm tm {};
        if (b == std::string::npos || !rfc822time(zone, tm, values.c_str() + b))
            return -1;
        // RFC 3501 compares sent dates without time or zone, so the day as written in the header
        // is taken and zone is not applied.
        tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
        // A negative value lets mktime() find out whether summer time held on that day.
        tm.tm_isdst = -1;
        return std::mktime(&tm);
    }
};

// Cuts a time to local midnight, so that ON can compare whole days with == and BEFORE and SINCE
// split exactly at the day.
time_t daystart(time_t t)
{
    struct tm tm {};
    localtime_r(&t, &tm);
    tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
    tm.tm_isdst = -1;
    return std::mktime(&tm);
}

// Walks the program tree for one message. AND and OR stop as soon as the answer is settled, so
// with "SEEN BODY x" an unseen message's text is never opened.
bool matches(const searchkey& k, messageview& v)
{
    switch (k.type) {
    case kall:
        return true;
    case kand:
        for (const searchkey& c : k.children)
            if (!matches(c, v))
                return false;
        return true;
    case kor:
        return matches(k.children[0], v) || matches(k.children[1], v);
    case knot:
        return !matches(k.children[0], v);
    case kflagset:
    case kflagclear: {
        v.status();
        // The view's seen replaces bit 2 of the stored flags. With flags 0x0a and seen 0 the word
        // becomes 0x08: ANSWERED matches, SEEN does not.
        uint32_t word = v.flags;
        if (v.seen)
            word |= 2;
        else
            word &= ~2u;
        bool set = (word & k.bits) == k.bits;
        return k.type == kflagset ? set : (word & k.bits) == 0;
    }
    case knew:
        v.status();
        // Recent and not yet seen, as RFC 3501 defines NEW; OLD below is simply not recent, seen
        // or not.
        return (v.flags & 1) && !v.seen;
    case kold:
        v.status();
        return !(v.flags & 1);
    case kheader: {
        std::string values;
        // The field must exist first. After that an empty string matches, so HEADER with "" asks
        // only whether the field is there.
        return v.fieldvalues(k.field, values) && k.find->in(values);
    }
    case kbody:
    case ktext:
        return v.textholds(*k.find, k.type == ktext);
    case kbefore:
    case kon:
    case ksince: {
        v.status();
        time_t day = daystart(static_cast<time_t>(v.arrival));
        // BEFORE leaves the named day out and SINCE takes it in, so each message falls under
        // exactly one of the two.
        return k.type == kbefore ? day < k.date : k.type == kon ? day == k.date : day >= k.date;
    }
    case ksentbefore:
    case ksenton:
    case ksentsince: {
        time_t day = v.sentdate();
        // A message without a readable Date: matches none of the three sent keys, and therefore
        // does match NOT of any of them.
        if (day < 0)
            return false;
        return k.type == ksentbefore ? day < k.date : k.type == ksenton ? day == k.date : day >= k.date;
    }
    case klarger:
        // Both size keys are strict: a message of exactly the given size is neither LARGER nor
        // SMALLER.
        return v.messagebytes() > k.number;
    case ksmaller:
        return v.messagebytes() < k.number;
    case kuid:
        return k.set.contains(v.uid) != 0;
    case kset:
        return k.set.contains(v.number) != 0;
    }
    return false;
}

// A search word that takes no argument and only tests flag bits.
struct flagkey {
    const char* name;
    keytype type;
    uint32_t bits;
};

// The bits are those of the stored flags word, and parsekey() compares the names in upper case, so
// new entries must be written that way.
const flagkey flagkeys[] = {
    {"ANSWERED", kflagset, 8},     {"DELETED", kflagset, 0x10},     {"DRAFT", kflagset, 0x20},
    {"FLAGGED", kflagset, 0x40},   {"RECENT", kflagset, 1},         {"SEEN", kflagset, 2},
    {"UNANSWERED", kflagclear, 8}, {"UNDELETED", kflagclear, 0x10}, {"UNDRAFT", kflagclear, 0x20},
    {"UNFLAGGED", kflagclear, 0x40}, {"UNSEEN", kflagclear, 2},
};

// Keywords that have a bit in the flags word; a name missing here is handled in parsekey() as one
// no message can carry.
const struct {
    const char* name;
    uint32_t bit;
} keywords[] = {{"$MDNSENT", 0x100}, {"$USER1", 0x400}, {"$USER2", 0x800}, {"$USER3", 0x1000},
                {"$USER4", 0x2000},  {"$USER5", 0x4000}};

class searchparser {
public:
    // The text is not copied and must stay alive and unchanged while the parser runs. The count
    // bounds sequence sets, the largest UID bounds UID sets.
    searchparser(const char* text, uint32_t messages, uint32_t largestuid)
        : p(text), count(messages), largest(largestuid)
    {
    }

    // A list of keys up to the end (or to ')' when nested).
    bool parselist(searchkey& out, bool nested)
    {
        // Keys that stand side by side are joined by AND, so even a single key becomes an AND with
        // one child.
        out.type = kand;
        for (;;) {
            skip();
            // The end of the text is right only for the outer list with at least one key; within
            // parentheses it means that the closing one is lacking.
            if (!*p)
                return !nested && !out.children.empty();
            if (*p == ')') {
                // Refuses "()" and a closing parenthesis that nothing opened.
                if (!nested || out.children.empty())
                    return false;
                ++p;
                return true;
            }
            searchkey k;
            if (!parsekey(k))
                return false;
            out.children.push_back(std::move(k));
            // Bounds the width of one list, as depth bounds the nesting.
            if (out.children.size() > 1000)
                return false;
        }
    }

private:
    void skip()
    {
        while (*p == ' ')
            ++p;
    }
    bool word(std::string& w)
    {
        skip();
        w.clear();
        if (*p == '"') {
            refstring t;
            if (imapnextarg(t, p) <= 0)
                return false;
            w.assign(t.c_str(), t.length());
            return true;
        }
        // Stops before a parenthesis without taking it, so in "(SEEN)" the closing one is left for
        // parselist().
        while (*p && *p != ' ' && *p != ')' && *p != '(')
            w += *p++;
        return !w.empty();
    }
    bool date(time_t& t)
    {
        std::string w;
        if (!word(w))
            return false;
        t = imapdate(w.c_str());
        // The value -1 marks a date that could not be read, and makes the whole search invalid.
        return t != -1;
    }
    bool parsekey(searchkey& k)
    {
        // Limits nesting through parentheses, NOT and OR to 100 levels, which bounds the recursion
        // here and later in matches().
        if (++depth > 100)
            return false;
        // Lowers depth again on every way out below, so keys side by side do not add up; only
        // nested ones do.
        struct leave {
            int& d;
            ~leave() { --d; }
        } guard{depth};
        skip();
        if (*p == '(') {
            ++p;
            return parselist(k, true);
        }
        std::string w;
        if (!word(w))
            return false;
        // The upper-case copy is for comparing with the key names; w keeps what was sent and is
        // read as a message set at the end.
        std::string u = w;
        for (char& c : u)
            if (c >= 'a' && c <= 'z')
                c = static_cast<char>(c - 'a' + 'A');
        for (const flagkey& f : flagkeys)
            if (u == f.name) {
                k.type = f.type;
                k.bits = f.bits;
                return true;
            }
        if (u == "ALL")
            return k.type = kall, true;
        if (u == "NEW")
            return k.type = knew, true;
        if (u == "OLD")
            return k.type = kold, true;
        if (u == "NOT" || u == "OR") {
            k.type = u == "NOT" ? knot : kor;
            // Each operand is one key, which may be a list in parentheses. "OR SEEN NOT DELETED"
            // gives a kor with a kflagset child and a knot child that holds another kflagset.
            for (int i = 0; i < (u == "OR" ? 2 : 1); i++) {
                k.children.emplace_back();
                // The reference to the new child stays valid during the call, because the
                // recursion adds only to that child's own children.
                if (!parsekey(k.children.back()))
                    return false;
            }
            return true;
        }
        if (u == "KEYWORD" || u == "UNKEYWORD") {
            std::string name;
            if (!word(name))
                return false;
            k.type = u == "KEYWORD" ? kflagset : kflagclear;
            k.bits = 0;
            for (const auto& kw : keywords)
                if (strcasecmp(name.c_str(), kw.name) == 0)
                    k.bits = kw.bit;
            // The added child has the default type kall, so knot of it is false for every message;
            // kall itself does not look at children.
            if (k.bits == 0)
                // A keyword nobody can set: KEYWORD never matches, UNKEYWORD always.
                k.type = u == "KEYWORD" ? knot : kall, k.children.emplace_back();
            return true;
        }
        const char* headers[] = {"FROM", "TO", "CC", "BCC", "SUBJECT"};
        for (const char* h : headers)
            if (u == h) {
                std::string value;
                if (!word(value) && value.empty() && *p != '"')
                    return false;
                k.type = kheader;
                // Kept in lower case; fieldvalues() compares without case anyway.
                k.field = lowered(h);
                k.find = std::make_unique<finder>(value);
                return true;
            }
        if (u == "HEADER") {
            std::string name, value;
            if (!word(name))
                return false;
            word(value);
            k.type = kheader;
            k.field = lowered(name);
            k.find = std::make_unique<finder>(value);
            return true;
        }
        if (u == "BODY" || u == "TEXT") {
            std::string value;
            word(value);
            k.type = u == "BODY" ? kbody : ktext;
            k.find = std::make_unique<finder>(value);
            return true;
        }
        const struct {
            const char* name;
            keytype type;
        } dates[] = {{"BEFORE", kbefore}, {"ON", kon}, {"SINCE", ksince},
                     {"SENTBEFORE", ksentbefore}, {"SENTON", ksenton}, {"SENTSINCE", ksentsince}};
        for (const auto& d : dates)
            if (u == d.name) {
                k.type = d.type;
                // date() fills the key directly; when it fails the whole program is dropped, so
                // the type set before does no harm.
                return date(k.date);
            }
        if (u == "LARGER" || u == "SMALLER") {
            std::string n;
            // Nineteen digits fit in 64 bits, so strtoull() cannot overflow; signs and an empty
            // number are refused as well.
            if (!word(n) || n.size() > 19 || n.find_first_not_of("0123456789") != std::string::npos)
                return false;
            k.type = u == "LARGER" ? klarger : ksmaller;
            k.number = std::strtoull(n.c_str(), nullptr, 10);
            return true;
        }
        if (u == "UID") {
            std::string s;
            k.type = kuid;
            // In a UID set "*" means the largest UID, in a plain set the last sequence number (RFC
            // 3501), hence the different bounds given to parse().
            return word(s) && k.set.parse(s.c_str(), largest);
        }
        // Whatever is no known word is tried as a set of sequence numbers, so a misspelt key is
        // left to parse() to refuse.
        k.type = kset;
        return k.set.parse(w.c_str(), count) != 0;
    }

    const char* p;
    uint32_t count, largest;
    int depth = 0;
};

} // namespace

// The start that SEARCH and SORT share. True means that the reply is already sent, from the cache
// or as an error, and the caller must just return; false means that args is ready and key and
// cacheowner are set for storing the answer.
bool imapsession::searchstart(const char* verb, refstring& cacheowner, refstring& key, std::string& args)
{
    cacheowner = ownerkey(mailbox);
    // The key is made from the whole command, so the UID forms and other criteria have answers of
    // their own.
    key = cachekey(mailbox, command.c_str());
    refstring cached;
    // A cached answer fits only a message list that is still current.
    forgetstaleanswers(mailbox);
    if (listcurrent() && getcache(key, cached)) {
        // The cache holds only the untagged line; the tag differs with each command and is added
        // here.
        reply(std::string(cached.c_str(), cached.length()) + tag + " OK " + verb + " [CACHED] completed\r\n");
        return true;
    }
    // "UID SEARCH" has two words before its arguments, "SEARCH" only one.
    if (!argumenttext(args, startsnocase(command.c_str(), "UID") ? 2 : 1)) {
        tagged("BAD argument too long");
        return true;
    }
    return false;
}

bool imapsession::cmdsearch()
{
    bool byuid = startsnocase(command.c_str(), "UID");
    refstring owner_, key;
    std::string args;
    if (searchstart("SEARCH", owner_, key, args))
        return true;
    const char* p = args.c_str();
    // CHARSET is optional in SEARCH. imapnextarg() moves p past the name, so the parser starts at
    // the first key.
    if (startsnocase(p, "CHARSET ")) {
        p += 8;
        refstring charset;
        imapnextarg(charset, p);
        if (strcasecmp(charset.c_str(), "US-ASCII") != 0 && strcasecmp(charset.c_str(), "UTF-8") != 0) {
            tagged("NO [BADCHARSET (US-ASCII UTF-8)] unknown charset");
            return true;
        }
    }
    searchkey program;
    searchparser parser(p, static_cast<uint32_t>(messages.size()), largestuid());
    if (!parser.parselist(program, false)) {
        tagged("BAD invalid search criteria");
        return true;
    }
    // With no match the line stays a bare "* SEARCH", which is still sent.
    std::string line = "* SEARCH";
    // Runs parallel to messages: the state of sequence number n is at n - 1.
    std::vector<imapmessagestate> states = messagestates();
    uint32_t number = 0;
    for (imapmessage& m : messages) {
        ++number;
        // A new view for each message, since its read marks and values must not carry over to the
        // next.
        messageview v;
        v.store = store;
        v.message = &m;
        v.user = &user;
        // Names that begin with '#' are shared mailboxes, where seen is asked per user.
        v.shared = mailbox.c_str()[0] == '#';
        v.number = number;
        v.uid = m.uid;
        v.state = &states[number - 1];
        v.session = this;
        if (matches(program, v)) {
            line += ' ';
            // The UID form changes only the numbers told; sequence sets among the keys still mean
            // sequence numbers.
            line += std::to_string(byuid ? v.uid : number);
        }
    }
    line += "\r\n";
    reply(line + tag + " OK SEARCH completed\r\n");
    // Tested again after the matching: an answer made from a list that has meanwhile gone stale is
    // sent but not kept.
    if (listcurrent())
        addcache(key, owner_, refstring(line.data(), static_cast<unsigned>(line.size())));
    return true;
}

namespace {

enum sortkind { sortarrival, sortcc, sortdate, sortfrom, sortsize, sortsubject, sortto };

// One sort criterion; the place in the list is its rank, the first being the strongest.
struct sortkey {
    sortkind kind;
    bool reverse;
};

// RFC 5256's base subject, simplified: leading "Re:", "Fw:", "Fwd:" and
// blanks, and a trailing "(fwd)", taken away; lower-cased.
std::string basesubject(std::string s)
{
    s = lowered(s);
    // Goes round until a pass takes nothing away, as prefixes can be stacked: "Re: FW: Lunch"
    // loses "re:", then the blank and "fw:", and ends as "lunch".
    for (bool again = true; again;) {
        again = false;
        size_t b = s.find_first_not_of(" \t");
        s = b == std::string::npos ? "" : s.substr(b);
        for (const char* prefix : {"re:", "fwd:", "fw:"}) {
            size_t n = std::strlen(prefix);
            if (s.compare(0, n, prefix) == 0) {
                s = s.substr(n);
                again = true;
            }
        }
    }
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.pop_back();
    if (s.size() >= 5 && s.compare(s.size() - 5, 5, "(fwd)") == 0)
        s.resize(s.size() - 5);
    return s;
}

// The mailbox of the first address of a field, lower-cased.
std::string firstmailbox(messageview& v, const char* field)
{
    std::string values;
    if (!v.fieldvalues(field, values))
        return "";
    // Only the first line of values is read, so a repeated field does not count. A message without
    // the field gives "" and sorts before the others.
    refstring rest(values.substr(0, values.find('\n')).c_str()), name, mailbox, host;
    imapnextaddress(rest, name, mailbox, host);
    // The host is left out, as RFC 5256 compares only the mailbox part of the address.
    return lowered(mailbox.c_str());
}

} // namespace

bool imapsession::cmdsort()
{
    bool byuid = startsnocase(command.c_str(), "UID");
    refstring owner_, key;
    std::string args;
    if (searchstart("SORT", owner_, key, args))
        return true;
    // The criteria hold no nested parentheses, so the first closing one ends them; charset and
    // search keys follow it.
    size_t close_ = args.find(')');
    if (args.empty() || args[0] != '(' || close_ == std::string::npos) {
        tagged("BAD invalid sort criteria");
        return true;
    }
    std::vector<sortkey> keys;
    {
        // The blank added at the end makes find(' ') succeed for the last word too, so blank is
        // never npos.
        std::string list = args.substr(1, close_ - 1) + " ";
        bool reverse = false;
        size_t pos = 0;
        while (pos < list.size()) {
            size_t blank = list.find(' ', pos);
            std::string w = lowered(list.substr(pos, blank - pos));
            pos = blank + 1;
            if (w.empty())
                continue;
            static const struct {
                const char* name;
                sortkind kind;
            } names[] = {{"arrival", sortarrival}, {"cc", sortcc},     {"date", sortdate}, {"from", sortfrom},
                         {"size", sortsize},       {"subject", sortsubject}, {"to", sortto}};
            // REVERSE holds for the next criterion only: "(REVERSE DATE SUBJECT)" turns the dates
            // round but not the subjects. A second REVERSE in a row falls through and is refused
            // as an unknown name.
            if (w == "reverse" && !reverse) {
                reverse = true;
                continue;
            }
            bool known = false;
            for (const auto& n : names)
                if (w == n.name) {
                    keys.push_back(sortkey{n.kind, reverse});
                    known = true;
                }
            if (!known) {
                tagged("BAD invalid sort criteria");
                return true;
            }
            reverse = false;
        }
    }
    // Catches "()" and a list of nothing but blanks.
    if (keys.empty()) {
        tagged("BAD invalid sort criteria");
        return true;
    }
    const char* p = args.c_str() + close_ + 1;
    refstring charset;
    // Unlike in SEARCH the charset is required here and comes without the word CHARSET.
    if (imapnextarg(charset, p) <= 0) {
        tagged("BAD missing arguments");
        return true;
    }
    if (strcasecmp(charset.c_str(), "US-ASCII") != 0 && strcasecmp(charset.c_str(), "UTF-8") != 0) {
        tagged("NO [BADCHARSET (US-ASCII UTF-8)] unknown charset");
        return true;
    }
    searchkey program;
    searchparser parser(p, static_cast<uint32_t>(messages.size()), largestuid());
    if (!parser.parselist(program, false)) {
        tagged("BAD invalid search criteria");
        return true;
    }
    // The sort values of one message. Both vectors have one element for each criterion, so index i
    // means keys[i] in either.
    struct entry {
        uint32_t number, uid;
        std::vector<std::string> texts;
        std::vector<uint64_t> numbers;
    };
    std::vector<entry> found;
    std::vector<imapmessagestate> states = messagestates();
    uint32_t number = 0;
    for (imapmessage& m : messages) {
        ++number;
        messageview v;
        v.store = store;
        v.message = &m;
        v.user = &user;
        v.shared = mailbox.c_str()[0] == '#';
        v.number = number;
        v.uid = m.uid;
        v.state = &states[number - 1];
        v.session = this;
        if (!matches(program, v))
            continue;
        entry e{number, v.uid, {}, {}};
        // Values are worked out once for each message that matches, before sorting, so the
        // comparisons never touch a file.
        for (const sortkey& k : keys) {
            // Each criterion fills either t or n; the other keeps its default and compares equal.
            std::string t;
            uint64_t n = 0;
            switch (k.kind) {
            case sortarrival:
                v.status();
                n = v.arrival;
                break;
            case sortsize:
                n = v.messagebytes();
                break;
            case sortdate: {
                // RFC 5256: without a readable Date: the arrival time.
                std::string values;
                rfc822zone zone;
                struct tm tm {};
                bool dated = false;
                if (v.fieldvalues("date", values)) {
                    values.resize(values.find('\n'));
                    size_t b = values.find_first_not_of(" \t");
                    dated = b != std::string::npos && rfc822time(zone, tm, values.c_str() + b);
                }
                if (dated) {
                    // Brings the header's time to UTC: 10:00 at +0200 is 7200 seconds too late and
                    // becomes 08:00, while a zone west of Greenwich is added instead.
                    int64_t offset = (zone.hours * 60 + zone.minutes) * 60;
                    n = static_cast<uint64_t>(timegm(&tm) + (zone.west ? offset : -offset));
                } else {
                    v.status();
                    n = v.arrival;
                }
                break;
            }
            case sortsubject: {
                std::string values;
                // The result is not needed: without a Subject: the values stay empty and the
                // message sorts under "".
                v.fieldvalues("subject", values);
                t = basesubject(values.substr(0, values.find('\n')));
                break;
            }
            case sortfrom:
                t = firstmailbox(v, "from");
                break;
            case sortto:
                t = firstmailbox(v, "to");
                break;
            case sortcc:
                t = firstmailbox(v, "cc");
                break;
            }
            // Both are pushed for every criterion, even the unused one, to keep the indexes in
            // step.
            e.texts.push_back(t);
            e.numbers.push_back(n);
        }
        found.push_back(std::move(e));
    }
    // Equal keys keep the order of the sequence numbers (RFC 5256).
    std::stable_sort(found.begin(), found.end(), [&](const entry& a, const entry& b) {
        // The first criterion that differs decides. Texts are compared first, and numbers only
        // when the texts are equal, as they are for all numeric criteria.
        for (size_t i = 0; i < keys.size(); i++) {
            int c = a.texts[i].compare(b.texts[i]);
            if (c == 0)
                c = a.numbers[i] < b.numbers[i] ? -1 : a.numbers[i] > b.numbers[i] ? 1 : 0;
            if (c != 0)
                return keys[i].reverse ? c > 0 : c < 0;
        }
        // Equal entries must give false both ways: std::stable_sort needs a strict order, and only
        // then keeps them in sequence.
        return false;
    });
    std::string line = "* SORT";
    for (const entry& e : found)
        line += " " + std::to_string(byuid ? e.uid : e.number);
    line += "\r\n";
    reply(line + tag + " OK SORT completed\r\n");
    // As for SEARCH, only the untagged line is stored, and only while the list still stands.
    if (listcurrent())
        addcache(key, owner_, refstring(line.data(), static_cast<unsigned>(line.size())));
    return true;
}
