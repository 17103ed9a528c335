/*
 * Collects the header fields an IMAP envelope needs and prints them in the order the protocol
 * fixes. header() is fed one complete header line at a time and stores the value if its keyword is
 * known; text() later prints the stored values, passing the address fields through
 * imapaddresslist. That function calls imapnextaddress repeatedly, which cuts one address off the
 * front of the remaining text and splits it into name, mailbox and host.
 */
#include "mail/imap/imapenvelope.h"

#include <cstring>
#include <strings.h>

#include "mail/imap/imaptext.h"

namespace {

bool blank(char c)
{
    return c == ' ' || c == '\t';
}

std::string trimmed(const std::string& s)
{
    size_t b = 0, e = s.size();
    while (b < e && (blank(s[b]) || s[b] == '\r' || s[b] == '\n'))
        ++b;
    while (e > b && (blank(s[e - 1]) || s[e - 1] == '\r' || s[e - 1] == '\n'))
        --e;
    return s.substr(b, e - b);
}

refstring tostring(const std::string& s)
{
    return refstring(s.data(), static_cast<unsigned>(s.size()));
}

// The display name without its quoting: backslash-quote pairs and then
// every remaining double quote are dropped.
std::string plainname(std::string s)
{
    // The name "A \"B\" C" becomes A B C: inner quotes go together with their backslashes, outer
    // ones alone. Other backslashes stay.
    std::string r;
    for (size_t i = 0; i < s.size(); i++) {
        if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == '"') {
            ++i;
            continue;
        }
        if (s[i] != '"')
            r += s[i];
    }
    return trimmed(r);
}

} // namespace

void imapenvelope::header(const char* line)
{
    static const struct {
        const char* keyword;
        refstring imapenvelope::*field;
    } fields[] = {
        {"Date:", &imapenvelope::date},         {"Subject:", &imapenvelope::subject},
        {"In-Reply-To:", &imapenvelope::inreplyto}, {"Message-Id:", &imapenvelope::messageid},
        {"From:", &imapenvelope::from},         {"Sender:", &imapenvelope::sender},
        {"Reply-To:", &imapenvelope::replyto},  {"To:", &imapenvelope::to},
        {"Cc:", &imapenvelope::cc},             {"Bcc:", &imapenvelope::bcc},
    };
    // The first matching keyword ends the search. A header that occurs twice overwrites its field,
    // so the last one counts.
    for (const auto& f : fields) {
        size_t n = std::strlen(f.keyword);
        if (strncasecmp(line, f.keyword, n) != 0)
            continue;
        const char* v = line + n;
        // The value stops at the first line end, so a folded header must be joined before it is
        // passed in.
        size_t len = std::strcspn(v, "\r\n");
        this->*(f.field) = tostring(trimmed(std::string(v, len)));
        return;
    }
}

std::string imapenvelope::text() const
{
    std::string out;
    imapstring(out, date);
    out += ' ';
    imapstring(out, subject);
    // A missing Sender or Reply-To is reported with the From value, as IMAP requires. A message
    // with only From therefore shows the same list three times.
    const refstring* lists[] = {&from, sender.isempty() ? &from : &sender, replyto.isempty() ? &from : &replyto,
                                &to, &cc, &bcc};
    for (const refstring* l : lists) {
        out += ' ';
        imapaddresslist(out, *l);
    }
    out += ' ';
    imapnstring(out, inreplyto);
    out += ' ';
    imapnstring(out, messageid);
    return out;
}

// Returns false only when nothing but separators is left. An element with no usable address still
// returns true with empty results, so callers must test for that.
bool imapnextaddress(refstring& remaining, refstring& name, refstring& mailbox, refstring& host)
{
    name = mailbox = host = "";
    const char* s = remaining.c_str();
    size_t n = remaining.length();
    size_t i = 0;
    while (i < n && (s[i] == ',' || blank(s[i]) || s[i] == '\r' || s[i] == '\n'))
        ++i;
    if (i >= n) {
        remaining = "";
        return false;
    }
    // The element runs to the first comma outside quotes, <...> and (...).
    size_t start = i;
    // In "B, A" <a@b>, c@d the comma inside the quotes does not split, so the first element ends
    // after the closing angle bracket. A bracket or quote that is never closed takes in all the
    // rest.
    bool quoted = false;
    int angle = 0, paren = 0;
    for (; i < n; i++) {
        char c = s[i];
        if (quoted) {
            if (c == '\\' && i + 1 < n)
                ++i;
            else if (c == '"')
                quoted = false;
        } else if (c == '"')
            quoted = true;
        else if (c == '<')
            angle++;
        else if (c == '>' && angle > 0)
            angle--;
        else if (c == '(')
            paren++;
        else if (c == ')' && paren > 0)
            paren--;
        else if (c == ',' && angle == 0 && paren == 0)
            break;
    }
    // s points into the text of remaining, so the element is copied out before remaining is
    // replaced. The rest still starts with the comma, which the next call skips.
    std::string element(s + start, i - start);
    remaining = refstring(s + i, static_cast<unsigned>(n - i));

    std::string nm, mb, hs;
    size_t lt = std::string::npos;
    {
        // '<' outside a quoted display name
        bool q = false;
        // Finds the bracket that opens the address. One inside a quoted name is passed over, or
        // the name would be cut there.
        for (size_t k = 0; k < element.size(); k++) {
            if (q) {
                if (element[k] == '\\')
                    ++k;
                else if (element[k] == '"')
                    q = false;
            } else if (element[k] == '"')
                q = true;
            else if (element[k] == '<') {
                lt = k;
                break;
            }
        }
    }
    std::string address;
    if (lt != std::string::npos) {
        nm = element.substr(0, lt);
        size_t gt = element.find('>', lt);
        // Without a closing bracket the address runs to the end of the element.
        address = element.substr(lt + 1, gt == std::string::npos ? std::string::npos : gt - lt - 1);
    } else {
        // The older form a@b (Name) has its name in parentheses behind the address. With no
        // parenthesis, open is npos and the whole element is the address.
        size_t open = element.find('(');
        address = element.substr(0, open);
        if (open != std::string::npos) {
            size_t close = element.find(')', open);
            nm = element.substr(open + 1, close == std::string::npos ? std::string::npos : close - open - 1);
        }
    }
    // A source route "@a,@b:" before the mailbox is dropped.
    if (!address.empty() && trimmed(address)[0] == '@') {
        // For <@a,@b:c@d> only c@d remains. The comma in the route did not split the element
        // earlier because it stands inside angle brackets.
        size_t colon = address.find(':');
        if (colon != std::string::npos)
            address = address.substr(colon + 1);
    }
    // The last @ divides the address, so a quoted mailbox that contains an @ itself stays whole.
    // Without any @ the host remains empty.
    size_t at = address.rfind('@');
    if (at != std::string::npos) {
        mb = address.substr(0, at);
        hs = address.substr(at + 1);
    } else {
        mb = address;
    }
    name = tostring(plainname(nm));
    mailbox = tostring(trimmed(mb));
    host = tostring(trimmed(hs));
    return true;
}

void imapaddresslist(std::string& out, const refstring& value)
{
    // A copy is consumed here, which keeps the stored field intact for further calls of text().
    refstring rest = value;
    refstring name, mailbox, host;
    std::string list;
    while (imapnextaddress(rest, name, mailbox, host)) {
        // An element such as <> yields three empty strings and gets no entry in the list.
        if (name.isempty() && mailbox.isempty() && host.isempty())
            continue;
        list += '(';
        imapnstring(list, name);
        // The second of the four address fields is the source route, which was dropped while
        // parsing and is therefore NIL.
        list += " NIL ";
        imapnstring(list, mailbox);
        list += ' ';
        imapnstring(list, host);
        list += ')';
    }
    // A field that is absent or holds no address is written as NIL, never as an empty pair of
    // parentheses.
    if (list.empty())
        out += "NIL";
    else
        out += '(' + list + ')';
}
