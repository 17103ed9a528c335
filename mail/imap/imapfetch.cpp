// FETCH and UID FETCH.
#include <charconv>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>
#include <strings.h>

#include "core/configfile.h"
#include "core/resultcache.h"
#include "core/textcase.h"
#include "core/wirenumber.h"
#include "mail/imap/imapanswer.h"
#include "mail/imap/imapbodystructure.h"
#include "mail/imap/imapdates.h"
#include "mail/imap/imapenvelope.h"
#include "mail/imap/imapflagwords.h"
#include "mail/imap/imapmessagefile.h"
#include "mail/imap/imapmessageset.h"
#include "mail/imap/imapsession.h"
#include "mail/imap/imaptext.h"
#include "store/mailstore.h"

namespace {

// Answers FETCH and UID FETCH. The item list is parsed once into fetchitem records, and what they
// ask for decides whether the index, the status files or the message files are touched at all.
// Each selected message is then answered in turn: its state is read or marked seen, its file is
// opened and scanned if needed, and its response is built in a string handed to imapanswer, with
// byte ranges of the file sent in between. An answer that marked nothing may be cached and
// replayed under a later command's tag.
enum itemkind { flagsitem, uiditem, dateitem, sizeitem, envelopeitem, structureitem, bodyitem, rfc822item,
                rfc822header, rfc822text, sectionitem };

// One parsed item, used for every message of the command. The fields from section onwards matter
// only for sectionitem, and first and count only when partial is set.
struct fetchitem {
    explicit fetchitem(itemkind k = flagsitem) : kind(k) {}
    itemkind kind;
    bool peek = false;
    std::string section;      // BODY[section] as the client wrote it
    std::string fields;       // the names of HEADER.FIELDS (NOT), upper-cased, blank-separated
    bool notfields = false;
    bool partial = false;
    uint64_t first = 0, count = 0;
};

// Changes ASCII letters only, whatever the locale, and works on its own copy, so the client's
// spelling survives for the echo in the response.
std::string upper(std::string s)
{
    for (char& c : s)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return s;
}

// Splits "(A B[x y]<1.2> C)" or "A" into words; brackets keep their blanks.
bool splititems(std::string text, std::vector<std::string>& words)
{
    if (!text.empty() && text[0] == '(') {
        if (text.back() != ')')
            return false;
        text = text.substr(1, text.size() - 2);
    }
    // A blank splits words only at depth 0, so "BODY[HEADER.FIELDS (From To)]" stays one word. A
    // stray closing bracket cannot take the depth below 0.
    int depth = 0;
    std::string w;
    for (char c : text) {
        if (c == '[' || c == '(')
            depth++;
        if ((c == ']' || c == ')') && depth > 0)
            depth--;
        if (c == ' ' && depth == 0) {
            if (!w.empty())
                words.push_back(w);
            w.clear();
            continue;
        }
        w += c;
    }
    if (!w.empty())
        words.push_back(w);
    // Refuses an unclosed bracket as well as a list without words, such as "()".
    return depth == 0 && !words.empty();
}

// Reads the part of the word from the '[' at `open`. "BODY[HEADER.FIELDS (From To)]<0.100>" gives
// fields " FROM TO ", first 0 and count 100, while section keeps the text between the brackets as
// written. The blanks around the names let listedfield match whole names.
bool parsesection(const std::string& word, size_t open, fetchitem& item)
{
    size_t close = word.find(']', open);
    if (close == std::string::npos)
        return false;
    item.kind = sectionitem;
    item.section = word.substr(open + 1, close - open - 1);
    std::string u = upper(item.section);
    size_t f = u.find("HEADER.FIELDS");
    if (f != std::string::npos) {
        item.notfields = u.compare(f, 17, "HEADER.FIELDS.NOT") == 0;
        size_t lp = u.find('(', f), rp = u.find(')', f);
        if (lp == std::string::npos || rp == std::string::npos || rp < lp)
            return false;
        item.fields = " " + u.substr(lp + 1, rp - lp - 1) + " ";
    }
    std::string rest = word.substr(close + 1);
    if (!rest.empty()) {
        // "<origin.count>": unsigned decimals only (no sign, no blanks), checked for overflow.
        size_t dot = rest.find('.');
        uint64_t a = 0, b = 0;
        // The shortest valid form, "<0.1>", has five characters. The tests run left to right, so
        // the substr calls see a string already known to have its brackets and a dot.
        if (rest.size() < 5 || rest[0] != '<' || rest.back() != '>' || dot == std::string::npos ||
            !parsedecimal(std::string_view(rest).substr(1, dot - 1), a) ||
            !parsedecimal(std::string_view(rest).substr(dot + 1, rest.size() - dot - 2), b) || b == 0)
            return false;
        item.partial = true;
        item.first = a;
        item.count = b;
    }
    return true;
}

// Matches keywords on an upper-cased copy but hands parsesection the original word, because the
// section is echoed to the client. One unknown word refuses the whole list.
bool parseitems(const std::string& text, std::vector<fetchitem>& items)
{
    std::vector<std::string> words;
    if (!splititems(text, words))
        return false;
    for (const std::string& w : words) {
        std::string u = upper(w);
        fetchitem it{flagsitem};
        if (u == "FLAGS")
            it.kind = flagsitem;
        else if (u == "UID")
            it.kind = uiditem;
        else if (u == "INTERNALDATE")
            it.kind = dateitem;
        else if (u == "RFC822.SIZE")
            it.kind = sizeitem;
        else if (u == "ENVELOPE")
            it.kind = envelopeitem;
        else if (u == "BODYSTRUCTURE")
            it.kind = structureitem;
        else if (u == "BODY")
            it.kind = bodyitem;
        else if (u == "RFC822")
            it.kind = rfc822item;
        else if (u == "RFC822.HEADER")
            it.kind = rfc822header;
        else if (u == "RFC822.TEXT")
            it.kind = rfc822text;
        else if (u == "FAST" || u == "ALL" || u == "FULL") {
            // The macros add several items and skip the push below: FAST is flags, date and size,
            // ALL adds the envelope, and FULL adds the body to that.
            items.push_back(fetchitem(flagsitem));
            items.push_back(fetchitem(dateitem));
            items.push_back(fetchitem(sizeitem));
            if (u != "FAST")
                items.push_back(fetchitem(envelopeitem));
            if (u == "FULL")
                items.push_back(fetchitem(bodyitem));
            continue;
        } else if (u.compare(0, 5, "BODY[") == 0) {
            if (!parsesection(w, 4, it))
                return false;
        } else if (u.compare(0, 10, "BODY.PEEK[") == 0) {
            if (!parsesection(w, 9, it))
                return false;
            it.peek = true;
        } else {
            return false;
        }
        items.push_back(it);
    }
    return true;
}

void appendnumber(std::string& out, uint64_t n)
{
    // The largest 64-bit value has 20 digits, so to_chars always has room; it writes no
    // terminator, hence the explicit length.
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
    out.append(digits, static_cast<size_t>(end - digits));
}

// 1 when the header line names one of the fields (" A B " form).
bool listedfield(const std::string& line, const std::string& fields)
{
    size_t colon = line.find(':');
    if (colon == std::string::npos || colon == 0)
        return false;
    std::string name = upper(line.substr(0, colon));
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t'))
        name.pop_back();
    // With fields " FROM TO ", the line "From: x" is looked up as " FROM " and found, while "Fro:
    // x" is not.
    return fields.find(" " + name + " ") != std::string::npos;
}

// Sends the client-form bytes [start, end) of the open message, read
// straight into the answer's buffer; false when the file ended early or a
// send failed.
bool sendrange(imapmessagefile& file, uint64_t start, uint64_t end, imapanswer& answer)
{
    if (!file.seek(start))
        return false;
    while (start < end) {
        size_t room = 0;
        uint64_t left = end - start;
        char* to = answer.space(left < imapanswer::chunk ? static_cast<size_t>(left) : imapanswer::chunk, room);
        if (!to)
            return false;
        size_t got = file.read(to, room);
        // The literal's length has already been announced, so running out of bytes before `end`
        // must be reported rather than passed over.
        if (got == 0)
            return false;
        answer.grow(got);
        start += got;
    }
    return true;
}

} // namespace

// Checks the cache first, then parses, plans and walks the selection. Each BAD reply is sent
// before any message is touched, so a refused command marks nothing. A message that has gone is
// left out of the answer without failing the command.
bool imapsession::cmdfetch()
{
    bool byuid = startsnocase(command.c_str(), "UID");
    refstring key = cachekey(mailbox, command.c_str());
    refstring cached;
    forgetstaleanswers(mailbox);
    // Stale answers are dropped before the lookup. A cached text holds only the untagged
    // responses, so the tag of the present command is added here.
    if (listcurrent() && getcache(key, cached)) {
        reply(std::string(cached.c_str(), cached.length()) + tag + " OK FETCH [CACHED] completed\r\n");
        return true;
    }
    std::string args;
    if (!argumenttext(args, byuid ? 2 : 1)) {
        tagged("BAD argument too long");
        return true;
    }
    size_t blank = args.find(' ');
    std::string settext = args.substr(0, blank);
    std::vector<fetchitem> items;
    if (blank == std::string::npos || !parseitems(args.substr(blank + 1), items)) {
        tagged("BAD invalid fetch items");
        return true;
    }
    imapmessageset set;
    // The bound passed to parse follows the kind of number in use: the largest UID for UID FETCH,
    // the message count otherwise.
    if (!set.parse(settext.c_str(), byuid ? largestuid() : static_cast<uint32_t>(messages.size()))) {
        tagged("BAD invalid message set");
        return true;
    }
    if (byuid) {
        bool hasuid = false;
        for (const fetchitem& it : items)
            hasuid = hasuid || it.kind == uiditem;
        // A UID FETCH response must carry the UID even when the client did not ask for it.
        if (!hasuid)
            items.insert(items.begin(), fetchitem(uiditem));
    }
    bool marks = false, needscan = false, needflags = false, needsize = false;
    for (const fetchitem& it : items) {
        // Reading content marks a message seen; BODY.PEEK and RFC822.HEADER do not.
        if ((it.kind == sectionitem && !it.peek) || it.kind == rfc822item || it.kind == rfc822text)
            marks = true;
        // The size, and the whole message, need no scan of its parts.
        bool whole = it.kind == sizeitem || it.kind == rfc822item ||
                     (it.kind == sectionitem && it.section.empty() && it.fields.empty());
        if (it.kind != flagsitem && it.kind != uiditem && it.kind != dateitem && !whole)
            needscan = true;
        needsize = needsize || whole;
        if (it.kind == flagsitem || it.kind == dateitem)
            needflags = true;
    }
    bool shared = mailbox.c_str()[0] == '#';
    bool markedany = false;
    // Flags, dates and sizes come from the folder's index; only marking a
    // message seen opens its status file.
    std::vector<imapmessagestate> states;
    // When filled, the entries run parallel to messages, so message `number` has its state at
    // number - 1. When neither flags, dates nor sizes are wanted, the vector stays empty.
    if (needflags || needsize)
        states = messagestates();
    bool literals = false;
    for (const fetchitem& it : items)
        literals = literals || it.kind == rfc822item || it.kind == rfc822header || it.kind == rfc822text ||
                   it.kind == sectionitem;
    // Kept for the cache while small and not marking; sent as it fills once larger.
    imapanswer answer(*this, marks ? 0 : resultcachemaxvalue);
    bool cut = false;  // a literal could not be sent whole: the connection ends
    std::string out;  // one message's response, its buffer kept from one to the next
    unsigned long number = 0;
    for (imapmessage& m : messages) {
        ++number;
        uint32_t uid = m.uid;
        if (!set.contains(byuid ? uid : static_cast<uint32_t>(number)))
            continue;
        uint32_t word = 0, arrival = 0, size = 0, headeruid = 0;
        int seen = 0;
        bool showflags = false;
        if (needflags && !marks) {
            const imapmessagestate& st = states[number - 1];
            // Gone meanwhile: the next re-listing tells the client.
            if (!st.known)
                continue;
            word = st.flags;
            arrival = st.arrival;
            seen = st.seen ? 1 : 0;
        } else if (marks) {
            storefile* f = store->openstatus(pathof(m), marks ? 0 : 1);
            refstring id;
            if (!store->readstatusheader(f, word, arrival, size, headeruid, id)) {
                // Gone meanwhile: the next re-listing tells the client.
                store->close(f);
                continue;
            }
            // In a '#' mailbox seen is looked up for this user; elsewhere it is bit 2 of the
            // status word. A message already seen is not written again.
            seen = shared ? store->userseen(f, user) : (word & 2);
            if (marks && !seen) {
                word |= 2;
                if (shared)
                    store->adduserflags(f, user);
                store->setstatusword(f, word);
                seen = 1;
                showflags = true;
                markedany = true;
            }
            store->close(f);
        }
        // One open file gives every size and byte of this message's answer:
        // a rename or removal of its name meanwhile does not change it, and
        // a size kept for another file (one replaced since) is not used.
        const imapmessagestate* st = states.empty() ? nullptr : &states[number - 1];
        uint64_t clientsize = knownclientsize(m, st);
        std::unique_ptr<imapmessagefile> file;
        // A request for flags, dates or an already known size never opens the message file.
        if (needscan || literals || (needsize && clientsize == imapmessage::unknownsize)) {
            file = std::make_unique<imapmessagefile>(store, pathof(m));
            if (!file->good())
                continue;  // gone meanwhile, as above
            // The known size is the one of the file the index (or this
            // session) saw: of use only when that is the file now open.
            uint64_t sizedino = st ? st->fileino : m.fileino, sizedbytes = st ? st->filebytes : m.filebytes;
            if (sizedino != file->inode() || sizedbytes != file->rawbytes())
                clientsize = imapmessage::unknownsize;
        }
        std::unique_ptr<imapbodystructure> structure;
        std::string bodystructure;
        if (needscan) {
            structure = std::make_unique<imapbodystructure>();
            std::string piece;
            // The scan reads the file to its end, so the size it counts replaces the known one,
            // and the restart below puts the file back at its beginning for the items that read it
            // again.
            while (file->next(piece))
                structure->line(piece.data(), piece.size());
            bodystructure = structure->finish();
            clientsize = structure->bytes();
            if (m.clientsize != clientsize || m.fileino != file->inode() || m.filebytes != file->rawbytes())
                keepclientsize(m, clientsize, file->inode(), file->rawbytes());
            file->restart();
        } else if (clientsize == imapmessage::unknownsize && file) {
            clientsize = file->size();
            keepclientsize(m, clientsize, file->inode(), file->rawbytes());
        }
        // Formatted by hand: a FETCH of every message's flags is mostly this.
        out.assign("* ");
        appendnumber(out, number);
        out += " FETCH (";
        bool first = true;
        auto separate = [&]() {
            if (!first)
                out += ' ';
            first = false;
        };
        // Sends `out` and then the bytes [start, end) of the message as a literal.
        auto literal = [&](const std::string& name, uint64_t start, uint64_t end, const fetchitem* partial) {
            // For a range of 0 to 500, "<490.100>" sends the 10 bytes from 490 to 500, and
            // "<600.10>" sends none: start becomes end and the literal is announced as {0}.
            if (partial && partial->partial) {
                // Compared as lengths: start + origin could wrap. An origin past the end is empty.
                start = partial->first < end - start ? start + partial->first : end;
                end = partial->count < end - start ? start + partial->count : end;
            }
            separate();
            char count[48];
            std::snprintf(count, sizeof count, " {%llu}\r\n", static_cast<unsigned long long>(end - start));
            out += name + count;
            // The text up to the announced length must enter the answer before the bytes do, and
            // `out` is emptied so that it is not sent twice.
            answer.add(out);
            out.clear();
            if (!cut && !sendrange(*file, start, end, answer))
                cut = true;
        };
        // A message just marked seen has to report its new flags even if they were not requested.
        // The added item stays for the rest of the loop, so later messages show theirs too; word
        // and seen are filled for each of them, since marks is set.
        if (showflags) {
            bool asked = false;
            for (const fetchitem& it : items)
                asked = asked || it.kind == flagsitem;
            if (!asked)
                items.push_back(fetchitem(flagsitem));
        }
        for (const fetchitem& it : items) {
            switch (it.kind) {
            case flagsitem:
                separate();
                imapflaglist(out, word, seen != 0, false);
                break;
            case uiditem: {
                separate();
                out += "UID ";
                appendnumber(out, uid);
                break;
            }
            case dateitem: {
                separate();
                refstring d;
                internaldate(d, static_cast<time_t>(arrival));
                out += "INTERNALDATE \"" + std::string(d.c_str()) + "\"";
                break;
            }
            case sizeitem: {
                separate();
                char s[48];
                std::snprintf(s, sizeof s, "RFC822.SIZE %llu", static_cast<unsigned long long>(clientsize));
                out += s;
                break;
            }
            case envelopeitem:
                separate();
                out += "ENVELOPE (" + structure->envelope().text() + ")";
                break;
            case structureitem:
                separate();
                out += "BODYSTRUCTURE " + bodystructure;
                break;
            case bodyitem:
                separate();
                out += "BODY " + bodystructure;
                break;
            case rfc822item:
                // clientsize is settled by now: this item sets needsize, so an unknown size was
                // taken from the file above.
                literal("RFC822", 0, clientsize, nullptr);
                break;
            case rfc822header: {
                uint64_t s = 0, e = 0;
                structure->sectionrange("HEADER", s, e);
                literal("RFC822.HEADER", s, e, nullptr);
                break;
            }
            case rfc822text: {
                uint64_t s = 0, e = 0;
                structure->sectionrange("TEXT", s, e);
                literal("RFC822.TEXT", s, e, nullptr);
                break;
            }
            case sectionitem: {
                uint64_t s = 0, e = 0;
                std::string name = "BODY[" + it.section + "]";
                // The response names only the origin: a request for "<0.100>" is answered with
                // "<0>".
                if (it.partial)
                    name += "<" + std::to_string(it.first) + ">";
                // This test must come before sectionrange: when only whole messages are asked for,
                // nothing was scanned and structure is null.
                if (it.section.empty() && it.fields.empty()) {
                    s = 0;
                    e = clientsize;
                } else if (!structure->sectionrange(it.section, s, e)) {
                    // No such part: empty, as RFC 3501 allows.
                    separate();
                    out += name + " \"\"";
                    break;
                }
                if (!it.fields.empty()) {
                    // The header lines (folded ones with them) of the named fields.
                    std::string header, text;
                    {
                        file->restart();
                        std::string piece;
                        // Pieces are read in order from the start of the file, and those ending
                        // after s are kept. With s at 100, a piece ending at 100 is skipped and
                        // the next one is taken. Once the header has reached 1 MiB, further pieces
                        // are dropped.
                        while (file->offset() < e && file->next(piece))
                            if (file->offset() > s && header.size() < (1u << 20))
                                header += piece;
                    }
                    bool keep = false;
                    size_t pos = 0;
                    while (pos < header.size()) {
                        size_t nl = header.find('\n', pos);
                        nl = nl == std::string::npos ? header.size() : nl + 1;
                        std::string line = header.substr(pos, nl - pos);
                        pos = nl;
                        if (line == "\r\n" || line == "\n")
                            break;
                        // A line starting with a blank or tab continues the field above and shares
                        // its fate, so keep changes only on a new field. For HEADER.FIELDS.NOT the
                        // match is inverted, and lines without a name are kept.
                        if (line[0] != ' ' && line[0] != '\t')
                            keep = listedfield(line, it.fields) != it.notfields;
                        if (keep)
                            text += line;
                    }
                    // The closing blank line is added even when no field matched, which makes the
                    // literal two bytes long.
                    text += "\r\n";
                    // The partial range counts in the filtered text, not in the file. The size
                    // test is needed because substr throws when the origin lies past the end.
                    if (it.partial)
                        text = it.first < text.size() ? text.substr(it.first, it.count) : "";
                    separate();
                    char count[48];
                    std::snprintf(count, sizeof count, " {%zu}\r\n", text.size());
                    out += name + count + text;
                    break;
                }
                literal(name, s, e, &it);
                break;
            }
            }
        }
        // Leaves before the closing bracket is added, since the client would count it among the
        // missing bytes of the literal.
        if (cut || answer.failed())
            break;
        out += ")\r\n";
        answer.add(out);
    }
    // Answers cached for this mailbox may still show the old flags.
    if (markedany)
        clearcache(ownerkey(mailbox));
    if (cut || answer.failed()) {
        // A literal's size is out and its bytes are not: nothing can follow.
        debuglog(refstring("IMAP FETCH in '") + mailbox.c_str() + "' cut short (" +
                 (answer.failed() ? "send failed" : "message file ended early") + "), connection closed");
        hangup();
        return true;
    }
    // An answer that marked messages is not stored, because replaying it would skip the marking.
    // The list is tested again as it may have changed while the answer was being built.
    if (!markedany && answer.kept() && listcurrent())
        addcache(key, ownerkey(mailbox), refstring(answer.text().data(), static_cast<unsigned>(answer.text().size())));
    // The rest and the tagged line leave together.
    std::string done = std::string(tag) + " OK FETCH completed\r\n";
    if (!answer.finish(done)) {
        hangup();
        return true;
    }
    if (config->VERBOSE > 1)
        traceline(done);
    return true;
}
