/*
 * Speaks the IMAP client protocol over the connection that remotemailbox provides. A command goes
 * out through sendtagged under a new tag; readreply then passes the untagged lines to untagged,
 * which fills the message tables, folder lists and capability flags, until the tagged answer
 * decides success. Fetching has its own loop, because a message body goes to parsemessage instead
 * of being held in a line. The order is open, login, selectfolder, then work on messages, whose
 * numbers count from 1.
 */
#include "script/imapclient.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "script/scriptengine.h"

namespace {

// Bounds both one line as read and the part of a literal that skipbytes keeps.
constexpr size_t maxline = 8191;

void stripend(std::string& s)
{
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
        s.pop_back();
}

// The size of a literal ("{n}" or "{n+}") that ends the line; false when
// there is none or the number does not fit.
bool literalsize(const std::string& line, uint64_t& size)
{
    std::string s = line;
    stripend(s);
    if (s.empty() || s.back() != '}')
        return false;
    size_t open = s.rfind('{');
    if (open == std::string::npos)
        return false;
    size_t end = s.size() - 1;
    // "{5+}" and "{5}" both give 5. At most 12 digits are accepted, so the sum below cannot
    // overflow 64 bits.
    if (end > open + 1 && s[end - 1] == '+')
        end--;
    if (end == open + 1 || end - open - 1 > 12)
        return false;
    uint64_t v = 0;
    for (size_t i = open + 1; i < end; i++) {
        if (!std::isdigit(static_cast<unsigned char>(s[i])))
            return false;
        v = v * 10 + static_cast<uint64_t>(s[i] - '0');
    }
    size = v;
    return true;
}

// The decimal number after `word` in the text (case ignored), 0 when none.
uint32_t numberafter(const char* text, const char* word)
{
    const char* p = stristr(text, word);
    if (!p)
        return 0;
    p += std::strlen(word);
    while (*p == ' ')
        p++;
    return static_cast<uint32_t>(std::strtoul(p, nullptr, 10));
}

// An IMAP astring at p (quoted, or an atom up to a blank), unquoted; p moves past it.
std::string takestring(const char*& p)
{
    while (*p == ' ')
        p++;
    std::string out;
    if (*p == '"') {
        // A backslash makes the next character literal, so an escaped quote does not end the
        // string. Without a closing quote the string runs to the end of the text.
        for (p++; *p && *p != '"'; p++) {
            if (*p == '\\' && p[1])
                p++;
            out += *p;
        }
        if (*p == '"')
            p++;
        return out;
    }
    while (*p && *p != ' ')
        out += *p++;
    return out;
}

} // namespace

bool imapquote(std::string& out, const refstring& text)
{
    const char* t = text.c_str();
    // A line break would end the command early and let the rest of the text pass as another one; a
    // zero byte would cut it short. Both are refused before out is touched.
    if (std::strpbrk(t, "\r\n") || std::strlen(t) != text.length())
        return false;
    out += '"';
    for (; *t; t++) {
        // The text a"b goes out as "a\"b", which takestring would read back unchanged.
        if (*t == '\\' || *t == '"')
            out += '\\';
        out += *t;
    }
    out += '"';
    return true;
}

bool parsereferral(const char* reply, std::string& user, std::string& host, std::string& port)
{
    const char* referral = stristr(reply, "[REFERRAL ");
    const char* u = referral ? stristr(referral, "IMAP://") : nullptr;
    if (!u)
        return false;
    u += 7;
    std::string rawuser;
    while (*u && *u != ';' && *u != '@' && rawuser.size() < 255)
        rawuser += *u++;
    const char* at = std::strchr(u, '@');
    if (!at)
        return false;
    host.clear();
    // Stands when the host part has no ":port".
    port = "143";
    for (const char* h = at + 1; *h && *h != '/' && *h != ']' && *h != ' ' && host.size() < 255; h++)
        host += *h;
    size_t colon = host.find(':');
    if (colon != std::string::npos) {
        port = host.substr(colon + 1);
        host.erase(colon);
    }
    // URL-encoded user names (RFC 2192).
    user.clear();
    // Decoding comes after the split, so an encoded '@' in the name cannot be mistaken for the one
    // before the host.
    for (size_t i = 0; i < rawuser.size(); i++) {
        if (rawuser[i] == '%' && i + 2 < rawuser.size() && std::isxdigit(static_cast<unsigned char>(rawuser[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(rawuser[i + 2]))) {
            user += static_cast<char>(std::strtol(rawuser.substr(i + 1, 2).c_str(), nullptr, 16));
            i += 2;
        } else
            user += rawuser[i];
    }
    return !host.empty() && !user.empty() && port.find_first_not_of("0123456789") == std::string::npos;
}

imapclient::imapclient() = default;
imapclient::~imapclient() = default;

// Sets messagecount and the three tables to the same length, with 0 meaning not known yet. The
// count can come from the server, so the cap also bounds the memory taken.
void imapclient::resettables(uint32_t n)
{
    if (n > maxmessages)
        n = maxmessages;
    messagecount = static_cast<int32_t>(n);
    sizes.assign(n, 0);
    uids.assign(n, 0);
    sorted.assign(n, 0);
    totalsize = 0;
}

int imapclient::sendtagged(const std::string& text, int secretfrom)
{
    tag++;
    int prefix = snprintf(command, sizeof command, "%lu ", static_cast<unsigned long>(tag));
    // The comparison leaves room for the closing zero byte.
    if (text.size() + static_cast<size_t>(prefix) >= sizeof command)
        return -1;
    std::memcpy(command + prefix, text.c_str(), text.size() + 1);
    // secretfrom counts within text and must be moved by the tag in front: with tag 3 the prefix
    // "3 " turns offset 12 into 14.
    return sendcommand(command, secretfrom < 0 ? -1 : secretfrom + prefix);
}

int imapclient::readphysical(std::string& line)
{
    int r = getline(line, maxline);
    if (r <= 0)
        return r == 0 ? 0 : r;
    // The rest of an overlong line is read and dropped, so that the next read begins at a new line
    // and not in the middle of this one.
    if (r == 2) {
        std::string rest;
        int more;
        do
            more = getline(rest, maxline);
        while (more == 2);
        if (more <= 0)
            return more == 0 ? 0 : more;
    }
    traceline("S: ", line.data(), line.size());
    return 1;
}

// Reads exactly the literal's bytes off the connection, in pieces no larger than what is left.
// keep receives at most maxline of them, but the remainder is still consumed to stay in step with
// the server. A connection that ends early is a failure, not an end.
int imapclient::skipbytes(uint64_t size, std::string* keep)
{
    std::string chunk;
    while (size > 0) {
        int r = getline(chunk, static_cast<size_t>(std::min<uint64_t>(size, 8192)));
        if (r <= 0)
            return r == 0 ? -1 : r;
        size -= chunk.size();
        if (keep && keep->size() < maxline)
            keep->append(chunk, 0, maxline - keep->size());
    }
    return 1;
}

int imapclient::readresponse(std::string& line)
{
    int r = readphysical(line);
    uint64_t size;
    // The joined line is tested again, as a response may carry several literals. "{3}" followed by
    // the data abc becomes "abc" in quotes, and the continuation of the line is appended to it.
    while (r > 0 && literalsize(line, size)) {
        stripend(line);
        std::string data;
        r = skipbytes(size, &data);
        if (r <= 0)
            break;
        // A literal becomes a quoted string of the joined line.
        std::string quoted = "\"";
        for (char c : data) {
            // Line breaks inside the data become blanks, so the result stays one line for the
            // parsers.
            if (c == '\r' || c == '\n')
                c = ' ';
            if (c == '\\' || c == '"')
                quoted += '\\';
            quoted += c;
        }
        quoted += '"';
        line.erase(line.rfind('{'));
        line += quoted;
        std::string more;
        r = readphysical(more);
        line += more;
    }
    return r;
}

// Takes the state out of one untagged line: folders, capabilities, folder status, search results
// or message data. Lines of other kinds are ignored. It sends nothing, so it can run in the middle
// of any command.
void imapclient::untagged(const std::string& text)
{
    std::string line = text;
    stripend(line);
    const char* s = line.c_str();
    if (std::strncmp(s, "* ", 2) != 0)
        return;
    const char* p = s + 2;
    if (strncasecmp(p, "LIST ", 5) == 0) {
        p += 5;
        while (*p == ' ')
            p++;
        std::string attributes;
        if (*p == '(') {
            const char* close = std::strchr(p, ')');
            if (!close)
                return;
            attributes.assign(p, static_cast<size_t>(close - p + 1));
            p = close + 1;
        }
        // Read just to move p on to the name.
        takestring(p); // the delimiter
        std::string name = takestring(p);
        if (name.empty() || stristr(attributes.c_str(), "\\Noselect"))
            return;
        // folders is used up by nextfolder, while savedfolders keeps the list for refilling it.
        folders.pushback(refstring(name.c_str()));
        savedfolders.pushback(refstring(name.c_str()));
    } else if (strncasecmp(p, "CAPABILITY ", 11) == 0) {
        p += 11;
        // Whole words only: "STARTTLS" must not be found in "XSTARTTLS".
        auto has = [p](const char* word) {
            size_t n = std::strlen(word);
            for (const char* q = stristr(p, word); q; q = stristr(q + 1, word))
                if ((q == p || q[-1] == ' ') && (q[n] == 0 || q[n] == ' '))
                    return 1;
            return 0;
        };
        // Each CAPABILITY line sets all four flags anew, so a capability missing from the latest
        // line counts as not offered.
        starttlsoffered = has("STARTTLS");
        uidplusoffered = has("UIDPLUS");
        idleoffered = has("IDLE");
        sortoffered = has("SORT");
    } else if (strncasecmp(p, "OK ", 3) == 0) {
        if (stristr(p, "[UIDVALIDITY "))
            validity = numberafter(p, "[UIDVALIDITY");
        if (stristr(p, "[UIDNEXT "))
            nextuid = numberafter(p, "[UIDNEXT");
        if (stristr(p, "[UNSEEN "))
            unseencount = numberafter(p, "[UNSEEN");
    } else if (strncasecmp(p, "SORT", 4) == 0 || strncasecmp(p, "SEARCH", 6) == 0) {
        // The second letter tells SORT (4 letters) from SEARCH (6).
        p += (p[1] == 'O' || p[1] == 'o') ? 4 : 6;
        std::vector<uint32_t> result;
        while (*p && result.size() < maxmessages) {
            char* end;
            unsigned long v = std::strtoul(p, &end, 10);
            // No number starts here, as with a trailing blank: step one character on so that the
            // loop ends.
            if (end == p) {
                p++;
                continue;
            }
            result.push_back(static_cast<uint32_t>(v));
            p = end;
        }
        sorted = result;
        messagecount = static_cast<int32_t>(result.size());
        // The tables grow but do not shrink here, which keeps messagecount within their length.
        if (uids.size() < result.size()) {
            uids.resize(result.size(), 0);
            sizes.resize(result.size(), 0);
        }
    } else {
        char word[256] = "";
        unsigned long n = 0;
        if (std::sscanf(p, "%lu %255s", &n, word) != 2)
            return;
        if (strcasecmp(word, "EXISTS") == 0) {
            resettables(static_cast<uint32_t>(std::min<unsigned long>(n, maxmessages)));
        } else if (strcasecmp(word, "RECENT") == 0) {
            // The number comes from the server and is checked against the table before it serves
            // as an index; message n lives at n - 1.
            recentcount = static_cast<uint32_t>(n);
        } else if (strcasecmp(word, "FETCH") == 0 && n >= 1 && n <= uids.size()) {
            if (stristr(p, "UID "))
                uids[n - 1] = numberafter(p, "UID ");
            if (stristr(p, "RFC822.SIZE ")) {
                uint32_t size = numberafter(p, "RFC822.SIZE ");
                totalsize += size;
                sizes[n - 1] = size;
            }
        }
    }
}

// Answers 1 for a tagged OK and -1 for anything else, a NO, a lost connection or a malformed line
// included; it never answers 0. The text stays in replyline, and cut to fit in replybuffer.
int imapclient::readreply()
{
    std::string line;
    for (;;) {
        int r = readresponse(line);
        if (r <= 0)
            return -1;
        if (line[0] != '*')
            break;
        untagged(line);
    }
    stripend(line);
    replyline = line.c_str();
    snprintf(replybuffer, sizeof replybuffer, "%s", line.c_str());
    unsigned long t = 0;
    char status[256] = "";
    if (std::sscanf(line.c_str(), "%lu %255s", &t, status) != 2)
        return -1;
    // An answer to a different command means that the two sides are out of step, so its status is
    // not used.
    if (t != tag) {
        traceline("S: ", "sequence error", 14);
        return -1;
    }
    return strcasecmp(status, "OK") == 0 ? 1 : -1;
}

int imapclient::open(const refstring& hostname, const refstring& portname, const refstring& certfile, int verify)
{
    int r = remotemailbox::open(hostname, portname.isempty() ? refstring("143") : portname, certfile, verify);
    if (r < 0)
        return r;
    if (r == 0)
        return -1;
    // Nothing known from an earlier connection may survive into this one, and tags start again
    // from 1.
    messagecount = 0;
    recentcount = unseencount = validity = nextuid = 0;
    starttlsoffered = uidplusoffered = idleoffered = sortoffered = 0;
    loggedin = authenticated = 0;
    selected = refstring();
    resettables(0);
    tag = 0;
    // The server speaks first: its greeting must be read before a command is sent, or it would be
    // taken for part of the answer.
    std::string greeting;
    if (readresponse(greeting) <= 0)
        return -1;
    untagged(greeting);
    if (strncasecmp(greeting.c_str(), "* BYE", 5) == 0)
        return -1;
    if (sendtagged("CAPABILITY") < 0)
        return -1;
    r = readreply();
    if (r > 0 && starttlsflag && starttlsoffered && !tlsactive()) {
        if (sendtagged("STARTTLS") < 0)
            return -1;
        r = readreply();
        if (r <= 0)
            return r;
        if (!starttls(certfile))
            return -1;
        // What was offered before encryption began is forgotten and asked for again over TLS.
        starttlsoffered = uidplusoffered = idleoffered = sortoffered = 0;
        if (sendtagged("CAPABILITY") < 0)
            return -1;
        r = readreply();
    }
    return r;
}

int imapclient::login(const refstring& user, const refstring& pass)
{
    return loginonce(user, pass, 0);
}

int imapclient::loginonce(const refstring& user, const refstring& pass, int referrals)
{
    if (!isconnected())
        return -1;
    std::string text = "LOGIN ";
    if (!imapquote(text, user))
        return -1;
    // The offset of the password's opening quote: LOGIN "joe" is 11 characters, the blank is at 11
    // and the quote at 12.
    int secret = static_cast<int>(text.size()) + 1;
    text += ' ';
    if (!imapquote(text, pass))
        return -1;
    if (sendtagged(text, secret) < 0)
        return -1;
    resettables(0);
    recentcount = unseencount = 0;
    int r = readreply();
    const char* referral = stristr(replyline.c_str(), "[REFERRAL ");
    // A referral is followed whether the answer was OK or not. The count is passed on with each
    // recursion, so servers that refer to one another cannot keep this going forever.
    if (referral && referrals < maxreferrals) {
        std::string decoded, newhost, newport;
        if (!parsereferral(replyline.c_str(), decoded, newhost, newport))
            return -1;
        // The password goes only where this connection's protection goes too.
        bool wastls = tlsactive();
        uint32_t savednow = tlsnow, savedstarttls = starttlsflag;
        // If this connection reached TLS without tlsnow, the next one is made to try STARTTLS.
        // Both settings are put back after open, so the change lasts for this one connection.
        if (wastls && !tlsnow)
            starttlsflag = 1;
        // The base class version closes without sending CLOSE or LOGOUT.
        remotemailbox::disconnect();
        r = open(refstring(newhost.c_str()), refstring(newport.c_str()), certificate, 1);
        tlsnow = savednow;
        starttlsflag = savedstarttls;
        if (r <= 0)
            return -1;
        // open also succeeds when the new host does not offer STARTTLS, so the protection is
        // checked here, before the password is sent.
        if (wastls && !tlsactive()) {
            remotemailbox::disconnect();
            return -1;
        }
        return loginonce(refstring(decoded.c_str()), pass, referrals + 1);
    }
    if (r < 0)
        return r;
    loggedin = authenticated = 1;
    // After a referral these hold the name decoded from it, since the innermost call stores them.
    username = user;
    password = pass;
    return 1;
}

int imapclient::selectfolder(const refstring& name)
{
    if (!isconnected())
        return -1;
    std::string text = "SELECT ";
    if (!imapquote(text, name))
        return -1;
    // The old folder's data is cleared before the command, because the answer's EXISTS line fills
    // the tables again. If SELECT fails, no folder counts as selected.
    resettables(0);
    recentcount = unseencount = validity = nextuid = 0;
    selected = refstring();
    if (sendtagged(text) < 0)
        return -1;
    int r = readreply();
    if (r <= 0)
        return r;
    selected = name;
    // One FETCH over the whole range fills uids and sizes; the values arrive as untagged lines
    // during readreply.
    if (messagecount > 0) {
        char fetch[64];
        snprintf(fetch, sizeof fetch, "FETCH 1:%lu (UID RFC822.SIZE)", static_cast<unsigned long>(messagecount));
        if (sendtagged(fetch) < 0)
            return -1;
        r = readreply();
    }
    return r;
}

int imapclient::exchange(const std::string& text)
{
    if (!isconnected() || sendtagged(text) < 0)
        return -1;
    return readreply();
}

// Sends a FETCH and reads its answer up to the tagged line. With wanteduid set the message is
// recognised by UID, otherwise by number. Lines are read with readphysical because readresponse
// would fold the body into the line and keep no more than maxline bytes of it.
int imapclient::fetchcommand(const std::string& text, int number, uint32_t wanteduid)
{
    if (sendtagged(text) < 0)
        return -1;
    flagtext.clear();
    std::string line;
    // Untagged lines of other kinds (EXISTS, an unsolicited FLAGS) come first.
    for (;;) {
        int r = readphysical(line);
        if (r <= 0)
            return -1;
        unsigned long n = 0;
        char word[32] = "";
        if (line[0] != '*') {
            // The tagged answer without our FETCH line.
            stripend(line);
            snprintf(replybuffer, sizeof replybuffer, "%s", line.c_str());
            // A failure even if the status is OK: servers answer a UID FETCH for an unknown UID
            // with OK and no FETCH line.
            return -1;
        }
        bool ours = std::sscanf(line.c_str(), "* %lu %31s", &n, word) == 2 && strcasecmp(word, "FETCH") == 0 &&
                    (wanteduid ? numberafter(line.c_str(), "UID ") == wanteduid : n == static_cast<unsigned long>(number));
        if (ours)
            break;
        uint64_t size;
        if (literalsize(line, size)) {
            // Not ours: its data and the rest of its line are skipped.
            if (skipbytes(size, nullptr) <= 0)
                return -1;
            // What follows the literal still belongs to the skipped line and must be read before
            // the next one.
            std::string rest;
            if (readresponse(rest) <= 0)
                return -1;
        } else {
            untagged(line);
        }
    }
    currentuid = numberafter(line.c_str(), "UID ");
    auto takeflags = [this](const std::string& l) {
        const char* f = stristr(l.c_str(), "FLAGS (");
        if (!f)
            return;
        f += 7;
        const char* close = std::strchr(f, ')');
        size_t n = close ? static_cast<size_t>(close - f) : std::strlen(f);
        // f stands just past the opening parenthesis, so flagtext holds the bare list, at most
        // 1023 characters.
        flagtext.assign(f, std::min<size_t>(n, 1023));
    };
    takeflags(line);
    uint64_t size;
    if (literalsize(line, size)) {
        // The announced size tells parsemessage where the body ends; the rest of the FETCH line
        // follows it.
        if (parsemessage(size, 0) < 0)
            return -1;
        std::string rest;
        if (readresponse(rest) <= 0)
            return -1;
        // Servers may send FLAGS before or after the body, so the tail is searched if the start
        // gave none.
        if (flagtext.empty())
            takeflags(rest);
    } else {
        // Without a literal there is no body, and the message of an earlier fetch must not remain.
        message.clear();
    }
    currentnumber = number;
    return readreply();
}

int imapclient::fetch(int number)
{
    if (number < 1 || number > messagecount || !isconnected())
        return -1;
    char text[128];
    // This form asks for the structure and no body text. In the other one headersonly 1 gives
    // BODY.PEEK[HEADER], and further nonzero values give BODY.PEEK[], the whole message without
    // setting \Seen.
    if (headersonly && trace < 0)
        snprintf(text, sizeof text, "FETCH %d (UID FLAGS BODYSTRUCTURE)", number);
    else
        snprintf(text, sizeof text, "FETCH %d (UID FLAGS BODY%s[%s])", number, headersonly ? ".PEEK" : "",
                 headersonly == 1 ? "HEADER" : "");
    return fetchcommand(text, number, 0);
}

int imapclient::fetchbyuid(uint32_t id)
{
    if (!isconnected() || id == 0)
        return -1;
    char text[128];
    snprintf(text, sizeof text, "UID FETCH %lu (UID FLAGS BODY%s[%s])", static_cast<unsigned long>(id),
             headersonly ? ".PEEK" : "", headersonly == 1 ? "HEADER" : "");
    // Number 0 is passed because the position is not known, so currentnumber becomes 0 after a
    // fetch by UID.
    return fetchcommand(text, 0, id);
}

// Sets the \Deleted flag; the message stays in the folder, and undelete can clear the flag, until
// the folder is expunged.
int imapclient::deletemessage(int number)
{
    return exchange("STORE " + std::to_string(number) + " +FLAGS (\\Deleted)");
}

int imapclient::deletebyuid(uint32_t id)
{
    return exchange("UID STORE " + std::to_string(id) + " +FLAGS (\\Deleted)");
}

int imapclient::undelete(int number)
{
    return exchange("STORE " + std::to_string(number) + " -FLAGS (\\Deleted)");
}

int imapclient::expunge()
{
    if (!isconnected())
        return -1;
    // CLOSE removes the flagged messages and also leaves the folder, so selected is cleared and a
    // folder must be selected again before further work on messages.
    if (sendtagged("CLOSE") < 0)
        return -1;
    selected = refstring();
    return readreply();
}

int imapclient::sort(const refstring& criteria, const refstring& search)
{
    // 0 means that the server cannot sort and nothing was sent, as distinct from -1 for a failure.
    if (!sortoffered)
        return 0;
    if (!isconnected())
        return -1;
    // Both texts are IMAP syntax and go out unquoted, so line breaks are refused here instead of
    // by imapquote.
    if (std::strpbrk(criteria.c_str(), "\r\n") || std::strpbrk(search.c_str(), "\r\n"))
        return -1;
    std::string text = std::string("UID SORT (") + criteria.c_str() + ") US-ASCII " +
                       (search.isempty() ? "ALL" : search.c_str());
    if (sendtagged(text) < 0)
        return -1;
    // UID SORT answers with UIDs, which untagged has put into sorted by the time readreply
    // returns.
    return readreply() > 0 ? 1 : -1;
}

uint32_t imapclient::messagesize(int number)
{
    // Both limits are needed: after a search result the tables can be longer than messagecount. 0
    // stands for an unknown size.
    if (number < 1 || static_cast<size_t>(number) > sizes.size() || number > messagecount)
        return 0;
    return sizes[static_cast<size_t>(number - 1)];
}

uint32_t imapclient::uid(int number)
{
    if (number < 1 || static_cast<size_t>(number) > uids.size() || number > messagecount)
        return 0;
    return uids[static_cast<size_t>(number - 1)];
}

uint32_t imapclient::sorteduid(int position)
{
    // Before a sort the entries are 0 and the position falls back to the UID in folder order.
    if (position >= 1 && static_cast<size_t>(position) <= sorted.size() && sorted[static_cast<size_t>(position - 1)])
        return sorted[static_cast<size_t>(position - 1)];
    return uid(position);
}

int imapclient::flags(refstring& out)
{
    out = flagtext.c_str();
    return 1;
}

int imapclient::listfolders(const refstring& pattern)
{
    if (!isconnected())
        return -1;
    // untagged appends to both lists, so they are emptied before the names arrive.
    folders.clear();
    savedfolders.clear();
    std::string text = "LIST \"\" ";
    if (!imapquote(text, pattern.isempty() ? refstring("*") : pattern))
        return -1;
    return exchange(text);
}

int imapclient::simple(const char* verb, const refstring& name)
{
    if (!isconnected())
        return -1;
    std::string text = std::string(verb) + " ";
    if (!imapquote(text, name))
        return -1;
    return exchange(text);
}

int imapclient::createfolder(const refstring& name) { return simple("CREATE", name); }
int imapclient::deletefolder(const refstring& name) { return simple("DELETE", name); }

int imapclient::renamefolder(const refstring& oldname, const refstring& newname)
{
    if (!isconnected())
        return -1;
    std::string text = "RENAME ";
    if (!imapquote(text, oldname))
        return -1;
    text += ' ';
    if (!imapquote(text, newname))
        return -1;
    return exchange(text);
}

int imapclient::copymessage(int number, const refstring& folder, int move)
{
    if (!isconnected())
        return -1;
    std::string text = "COPY " + std::to_string(number) + " ";
    if (!imapquote(text, folder))
        return -1;
    if (sendtagged(text) < 0)
        return -1;
    // The original is flagged after the server has confirmed the copy, so a failed copy leaves it
    // as it was.
    int r = readreply();
    if (r > 0 && move)
        r = deletemessage(number);
    return r;
}

int imapclient::movemessage(int number, const refstring& folder)
{
    return copymessage(number, folder, 1);
}

int imapclient::copybyuid(uint32_t id, const refstring& folder, int move)
{
    if (!isconnected())
        return -1;
    std::string text = "UID COPY " + std::to_string(id) + " ";
    if (!imapquote(text, folder))
        return -1;
    if (sendtagged(text) < 0)
        return -1;
    int r = readreply();
    if (r > 0 && move)
        r = deletebyuid(id);
    return r;
}

int imapclient::nextfolder(refstring& out)
{
    // Hands out one name per call. At the end it answers 0 and refills the queue from
    // savedfolders, so the next call starts from the first name again without asking the server.
    if (folders.popfront(out))
        return 1;
    stringlistiter it(savedfolders);
    refstring v;
    for (int ok = it.first(v); ok; ok = it.next(v))
        folders.pushback(v);
    return 0;
}

int imapclient::disconnect()
{
    if (isconnected()) {
        bool closing = !selected.isempty();
        // The answers to CLOSE and LOGOUT are read but not judged, as the connection is closed in
        // either case. CLOSE also removes messages flagged as deleted.
        if (closing && sendtagged("CLOSE") >= 0)
            readreply();
        if (loggedin && sendtagged("LOGOUT") >= 0)
            readreply();
    }
    selected = refstring();
    loggedin = authenticated = 0;
    return remotemailbox::disconnect();
}
