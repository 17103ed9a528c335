// Reading configuration files: lines, INCLUDE, value forms and the keyword
// groups of the top level (pass 1).
#include <algorithm>
#include <atomic>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <fcntl.h>
#include <sys/stat.h>
#include <ostream>
#include <unistd.h>

#include "core/configparse.h"
#include "core/locks.h"
#include "core/netsocket.h"
#include "core/servicelog.h"
#include "platform/nativepath.h"

using ps = configfile::parsestate;
using namespace configtext;

namespace {
// Atomic because a parse may read the hook on the reloader thread while another thread sets it.
// Null, the initial value, means that `configlookup` asks `resolvehost`.
std::atomic<refstring (*)(const refstring&)> lookuphook{nullptr};
// INCLUDE nests at most this deep; deeper files and cycles are not read.
constexpr size_t maxincludedepth = 16;
// No configuration file is this large; reading stops there.
constexpr size_t maxfilesize = 16u << 20;
} // namespace

// Counts from the next look-up on. A parse already under way keeps the answers it has gathered in
// `p.resolved`, so a hook should be set before the load that is to use it.
void configfile::setnamelookup(refstring (*lookup)(const refstring& name)) { lookuphook.store(lookup); }

refstring configlookup(const refstring& name)
{
    // The hook is read once into a local. Testing and calling `lookuphook` separately would let
    // another thread set it to null in between.
    auto fn = lookuphook.load();
    return fn ? fn(name) : resolvehost(name);
}

// Quotes count only when the value begins with one: `"a b"` gives `a b`, `"abc` gives `abc`, and
// `abc"` stays as it is. Quotes further inside are kept.
refstring& stripquotes(refstring& out, const refstring& value)
{
    const char* s = value.c_str();
    unsigned n = value.length();
    if (n == 0 || s[0] != '"') {
        out = value;
        return out;
    }
    // `end` is the index just past the last character kept. The test n >= 2 keeps a lone `"` from
    // counting as both quotes: it gives end = 1 and so a length of 0, where end = 0 would wrap the
    // unsigned `end - 1` to a huge length.
    unsigned end = (n >= 2 && s[n - 1] == '"') ? n - 1 : n;
    out = refstring(s + 1, end - 1);
    return out;
}

// ---- value forms ----

namespace configtext {

// A fixed set, so the result does not change with the locale, and a plain char can be passed
// without the cast to unsigned char that `isspace` needs.
bool isws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// A prefix test without regard to case; nothing checks that the word ends where the match does.
// "SMART_PORT 25" therefore also matches "SMART", which is why the order of rows in a group
// matters and why some words carry a trailing blank.
bool matches(const std::string& line, const char* word, size_t len)
{
    if (len == 0)
        len = strlen(word);
    if (line.size() < len)
        return false;
    for (size_t i = 0; i < len; i++)
        if (tolower(static_cast<unsigned char>(line[i])) != tolower(static_cast<unsigned char>(word[i])))
            return false;
    return true;
}

// Answers the index where the value after the first token begins, or line.size() when there is
// none. That index is still valid for `substr`, so a bare keyword yields an empty value and not an
// exception.
static size_t aftertoken(const std::string& line)
{
    size_t i = 0;
    while (i < line.size() && !isws(line[i]))
        i++;
    while (i < line.size() && isws(line[i]))
        i++;
    return i;
}

// Everything after the keyword, cut at `limit` bytes without a word to the caller. Rows that take
// comma lists pass SIZE_MAX so that a long list loses no elements. Trailing blanks stay; `restof`
// and `unquote` remove them.
std::string rest(const std::string& line, size_t limit)
{
    size_t i = aftertoken(line);
    std::string v = line.substr(i);
    if (v.size() > limit)
        v.resize(limit);
    return v;
}

// Splits "ROUTE example.org  gw:25" into the word "example.org" and the tail "gw:25". The scan
// passes the whole word even when `wordlimit` cuts it, so the surplus is dropped and does not run
// into the tail. The tail holds at most 255 bytes, keeps its trailing blanks and is empty when
// only one word follows the keyword.
void wordrest(const std::string& line, std::string& word, std::string& tail, size_t wordlimit)
{
    size_t i = aftertoken(line);
    size_t start = i;
    while (i < line.size() && !isws(line[i]))
        i++;
    word = line.substr(start, std::min(i - start, wordlimit));
    while (i < line.size() && isws(line[i]))
        i++;
    tail = line.substr(i, 255);
}

// Removes trailing blanks only, not tabs. The front needs no work for values from `rest` and
// `wordrest`, because `aftertoken` has already skipped the white space there.
std::string trim(const std::string& v)
{
    size_t n = v.size();
    while (n > 0 && v[n - 1] == ' ')
        n--;
    return v.substr(0, n);
}

// Trims first, since `stripquotes` sees a closing quote only in the last position: `"/var/mail"`
// followed by a blank would otherwise keep it. Blanks inside the quotes survive.
std::string unquote(const std::string& v)
{
    refstring out;
    stripquotes(out, rs(trim(v)));
    return out.c_str();
}

std::string path(const std::string& v) { return nativepath(unquote(v)); }

std::string lower(const std::string& v)
{
    std::string out = v;
    for (auto& c : out)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return out;
}

// Splits at commas and drops empty elements: "a, b,,c " gives a, b and c. The loop also runs for i
// == v.size(), which handles an empty value and a trailing comma; the last element sets i to
// v.size() + 1 and so ends it.
std::vector<std::string> list(const std::string& v)
{
    std::vector<std::string> out;
    size_t i = 0;
    while (i <= v.size()) {
        size_t comma = v.find(',', i);
        if (comma == std::string::npos)
            comma = v.size();
        std::string element = trim(v.substr(i, comma - i));
        if (!element.empty())
            out.push_back(element);
        i = comma + 1;
        while (i < v.size() && isws(v[i]))
            i++;
    }
    return out;
}

refstring rs(const std::string& v) { return refstring(v.data(), static_cast<unsigned>(v.size())); }

static std::string trimws(const std::string& v)
{
    size_t n = v.size();
    while (n > 0 && isws(v[n - 1]))
        n--;
    return v.substr(0, n);
}

// A comment after a value is the likeliest way to spoil one: say so.
static std::string withhint(const std::string& v, const std::string& why)
{
    return v.find('#') == std::string::npos ? why : why + " (a '#' after a value is part of the value)";
}

// Answers "" for a good number, otherwise the reason in words; `out` is written only on success,
// so a caller's value survives a mistake. One sign is allowed, and "-0" passes as 0. The sign is
// judged before the size, so a huge negative number is reported as negative and not as too large.
std::string checknumber(const std::string& text, uint64_t maximum, uint64_t& out)
{
    std::string v = trimws(text);
    if (v.empty())
        return "no number";
    size_t i = v[0] == '+' || v[0] == '-' ? 1 : 0;
    size_t end = i;
    uint64_t n = 0;
    bool large = false;
    while (end < v.size() && isdigit(static_cast<unsigned char>(v[end]))) {
        // Before each step n is at most `maximum`. The largest maximum passed in this file is
        // UINT32_MAX, so the product plus a digit fits easily in 64 bits. The scan goes on after
        // an overflow so that "99999x" with a maximum of 65535 is called no number instead of too
        // large.
        n = n * 10 + static_cast<uint64_t>(v[end++] - '0');
        if (n > maximum) {
            large = true;
            n = maximum; // stays small enough to go on multiplying
        }
    }
    if (end == i || end != v.size())
        return withhint(v, "not a number");
    if (v[0] == '-' && (n != 0 || large))
        return "a negative number";
    if (large)
        return "too large (at most " + std::to_string(maximum) + ")";
    out = n;
    return "";
}

std::string checkport(const std::string& v)
{
    if (resolveport(v.c_str()) >= 0)
        return "";
    return withhint(v, "not a port (a number from 1 to 65535 or a service name)");
}

std::string checkportrange(const std::string& v)
{
    // The first dash splits the value: "50000-50100" gives low 50000 and high 50100, and "5-6-7"
    // fails because "6-7" is no number. The character test refuses blanks and plus signs, which
    // `checknumber` alone would accept. A range of one port, such as "5000-5000", passes.
    size_t dash = v.find('-');
    uint64_t low = 0, high = 0;
    if (dash == std::string::npos || v.find_first_not_of("0123456789-") != std::string::npos ||
        !checknumber(v.substr(0, dash), 65535, low).empty() || !checknumber(v.substr(dash + 1), 65535, high).empty() ||
        low == 0 || low > high)
        return withhint(v, "not a range LOW-HIGH of ports from 1 to 65535");
    return "";
}

} // namespace configtext

// ---- helpers of the keyword rows ----

namespace {

std::string restof(const std::string& line) { return trim(rest(line)); }

// The line as a problem shows it: printable and not too long.
std::string shown(const std::string& line)
{
    constexpr size_t longest = 80;
    std::string out;
    // Control characters become '?', so a stray byte in the file cannot upset a terminal or split
    // a log line. Bytes from 0x80 up are left alone, which keeps UTF-8 text readable.
    for (char c : line.substr(0, longest))
        out += static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? '?' : c;
    if (line.size() > longest)
        out += "...";
    return out;
}

// A mistake in the line pass 1 is at: "FILE:LINE: line: why".
void bad(ps& p, const std::string& why)
{
    // Outside the loop of pass 1 `current` may stand past the last line; there is then no line to
    // name and the mistake is dropped.
    if (p.current >= p.lines.size())
        return;
    auto [file, number] = p.origins[p.current];
    p.errors.push_back(p.files[file] + ":" + std::to_string(number) + ": " + shown(p.lines[p.current]) + ": " + why);
    // Remembers which line the newest error belongs to, so that `saywaits` can extend that
    // message.
    p.lasterror = p.current;
}

// True when `keyword` waits for a restart and the value this parse has for
// it now differs from the one the program runs on.
bool waits(const ps& p, const std::string& keyword)
{
    // The value compared is the one the parse has reached at this line, not its final one. A
    // keyword given twice is therefore judged afresh after each of its lines.
    auto it = p.held.find(keyword);
    return it != p.held.end() && restartvalue(keyword, p.s, p.symbols.get()) != it->second.value;
}

// "after a restart " where the line's value waits for one.
std::string afterrestart(const ps& p, const std::string& keyword)
{
    return waits(p, keyword) ? "after a restart " : "";
}

// Says of the line pass 1 is at that it waits for a restart and what holds
// until then: after what its row said of it, or on its own.
void saywaits(ps& p, const std::string& says)
{
    // A line that its row has already complained about gets one message with an added clause
    // rather than a second message. `errors.back()` is then the right entry, because pass 1 adds
    // its errors in line order through `bad`.
    if (p.lasterror == p.current && !p.errors.empty())
        p.errors.back() += "; until then " + says;
    else
        bad(p, "waits for a restart; until then " + says);
}

// What a value of 0 stands for where it is no plain number.
std::string zeromeans(const char* word)
{
    static const char* const zeros[][2] = {
        {"POPINTERVAL", "every 15 minutes"}, {"POPBATCH", "batches of 20"},  {"SEARCHINTERVAL", "no result cache"},
        {"HTTPHEADTIMEOUT", "20 seconds"},   {"HTTPBODYLIMIT", "100 megabytes"}, {"SIZELIMIT", "no limit"},
        {"MBOXLIMIT", "no limit"},           {"RCPTLIMIT", "no limit"},      {"RCPTCOUNT", "no delay"},
    };
    for (const auto& z : zeros)
        if (strcmp(word, z[0]) == 0)
            return std::string(" (") + z[1] + ")";
    return "";
}

// What a spoilt number leaves the setting at: the value an earlier line
// gave it, else its default (a parse starts from the defaults, so at a
// reload too the value before the edit is gone).
std::string leaves(const ps& p, const char* word, const void* field, int64_t shownvalue)
{
    // `setnumbers` holds the addresses of the fields that a good line has set in this parse. After
    // "POPBATCH 50", the line "POPBATCH x" is answered with "POPBATCH keeps 50 from an earlier
    // line"; without the first line the text names the default. A shown 0 also gets its meaning
    // from `zeromeans`.
    std::string v = std::to_string(shownvalue) + (shownvalue == 0 ? zeromeans(word) : "");
    std::string what = p.setnumbers.count(field) ? std::string(word) + " keeps " + v + " from an earlier line"
                                                 : std::string(word) + " takes its default, " + v;
    return afterrestart(p, word) + what;
}

// A number value, in the line's unit (`factor` of the stored one); a line
// that holds none changes nothing.
void setnumber(ps& p, const std::string& line, const char* word, confignumber<int32_t>& field, int64_t factor = 1)
{
    uint64_t n = 0;
    // The limit is divided by the factor before the value is multiplied, so the product always
    // fits the field. With a factor of 3600 the limit is 2147483647 / 3600 = 596523, which is
    // stored as 2147482800; 596524 is refused as too large.
    std::string why = checknumber(rest(line), static_cast<uint64_t>(INT32_MAX / factor), n);
    if (!why.empty()) {
        // The stored value is divided back so that the message speaks in the unit of the line: a
        // stored 900 with a factor of 60 is shown as 15.
        bad(p, why + "; " + leaves(p, word, &field, static_cast<int64_t>(field) / factor));
        return;
    }
    field = static_cast<int32_t>(static_cast<int64_t>(n) * factor);
    p.setnumbers.insert(&field);
}

void setunsigned(ps& p, const std::string& line, const char* word, confignumber<uint32_t>& field)
{
    uint64_t n = 0;
    std::string why = checknumber(rest(line), UINT32_MAX, n);
    if (!why.empty()) {
        bad(p, why + "; " + leaves(p, word, &field, static_cast<uint32_t>(field)));
        return;
    }
    field = static_cast<uint32_t>(n);
    p.setnumbers.insert(&field);
}

// Which services' files a port keyword means something in (bit per service).
constexpr unsigned mailfiles = 1u << 0 | 1u << 1, webfile = 1u << 2, ftpfile = 1u << 3, newsfile = 1u << 4;

// What a port keyword's port is for, in the files of `files`.
struct portrole {
    // The kind decides what `setport` tells the user about an empty or unusable value. `other`
    // adds no consequence: an empty value is then passed over in silence, and a bad one gets only
    // the general reason.
    enum kind { other, listens, secure, admin, smart };
    kind what = other;
    const char* service = nullptr; // "SMTP"
    unsigned files = 0;
};

// A port value is kept as written (the listener that cannot use it says so
// again at start); an empty one means the default, and is said.
void setport(ps& p, const std::string& line, const char* word, refstring configsettings::*member, portrole role = {})
{
    std::string v = restof(line);
    p.s.*member = rs(v);
    // Tests the bit of the service whose file is being read. An FTP_PORT line in the file of
    // service 2 gives ftpfile = 8 against 1 << 2 = 4, so it falls back to `other`: nothing is said
    // of a listener this service does not have.
    if (!(role.files & (1u << p.service)))
        role.what = portrole::other; // a line for another file's service
    std::string service = role.service ? role.service : "";
    std::string after = afterrestart(p, word);
    if (v.empty()) {
        switch (role.what) {
        case portrole::listens:
            bad(p, "no port; " + after + service + " listens on its default port " +
                       (configbase::defaults().*member).c_str());
            break;
        case portrole::secure: bad(p, "no port; no " + service + " connection starts with TLS"); break;
        case portrole::admin: bad(p, "no port; " + after + "the web server has no administration port"); break;
        case portrole::smart:
            bad(p, std::string("no port; mail goes to the smart host on port ") +
                       (configbase::defaults().*member).c_str());
            break;
        case portrole::other: break;
        }
        return;
    }
    std::string why = checkport(v);
    if (why.empty())
        return;
    // Only these two kinds have a listener that depends on this value alone, so only they add that
    // it does not listen. The others report the plain reason from `checkport`.
    if (role.what == portrole::listens || role.what == portrole::admin)
        why += "; " + after + service + " does not listen";
    bad(p, why);
}

// Keys are stored in lower case and values as written. Code that needs a key with its case kept,
// as the PROXY row does, must insert into `p.symbols` directly.
void addsymbol(ps& p, const std::string& key, const std::string& value) { p.symbols->insert(rs(lower(key)), rs(value)); }
void removesymbol(ps& p, const std::string& key) { p.symbols->remove(rs(lower(key))); }

// Looked up once per parse; "0.0.0.0" when it does not resolve.
refstring lookup(ps& p, const std::string& name)
{
    // Failures are remembered as well, so a name that does not resolve costs one slow query per
    // parse however many lines use it. The key is the exact spelling, so callers share an answer
    // only when they pass the same case.
    auto it = p.resolved.find(name);
    if (it != p.resolved.end())
        return it->second;
    refstring address = configlookup(rs(name));
    p.resolved[name] = address;
    return address;
}

// Tells dotted addresses from names cheaply: a value whose last character is a digit is taken as
// an address and not looked up. An empty value answers false.
bool endsindigit(const std::string& v) { return !v.empty() && isdigit(static_cast<unsigned char>(v.back())); }

// Makes the default domain local and permitted. For "DEFAULT Example.org" the setting and a local
// domain become "example.org", and permits are added for "example.org" and "*.example.org". If the
// name resolves, its address becomes a local domain and a permit too.
void defaultdomain(ps& p, const std::string& value)
{
    std::string v = lower(value);
    p.s.DEFAULT = rs(v);
    p.localdomains.emplace_back(rs(v), refstring(""));
    // Quick mode ends here with the setting and one local domain. The permits are skipped along
    // with the look-up, whereas `hosteddomain` adds its two name permits in quick mode as well.
    if (p.quick)
        return;
    refstring address = lookup(p, v);
    bool resolves = !address.equals("0.0.0.0");
    if (resolves)
        p.localdomains.emplace_back(address, refstring(""));
    addsymbol(p, "/=PERMIT", v);
    addsymbol(p, "/=PERMIT", "*." + v);
    if (v.find('*') == std::string::npos && resolves)
        addsymbol(p, "/=PERMIT", address.c_str());
}

void hosteddomain(ps& p, const std::string& e)
{
    // The list symbol keeps the domain as written; the local domain and the permits below use the
    // lower-case form, because table keys must be lower case.
    addsymbol(p, "/=DOMAIN", e);
    std::string v = lower(e);
    p.localdomains.emplace_back(rs(v), refstring(""));
    refstring address;
    bool resolves = false;
    if (!p.quick) {
        address = lookup(p, v);
        resolves = !address.equals("0.0.0.0");
        if (resolves)
            p.localdomains.emplace_back(address, refstring(""));
    }
    addsymbol(p, "/=PERMIT", v);
    addsymbol(p, "/=PERMIT", "*." + v);
    if (!p.quick && v.find('*') == std::string::npos && resolves)
        addsymbol(p, "/=PERMIT", address.c_str());
}

// A MAILBOX line always replaces MAILBOX but fills the other boxes only while they are empty. A
// SHAREDBOX line therefore wins whether it stands before or after, and a second MAILBOX line
// leaves the others at the path of the first.
void mailbox(ps& p, const std::string& line)
{
    refstring v = rs(path(rest(line)));
    p.s.MAILBOX = v;
    for (refstring* box : {&p.s.NEWSBOX, &p.s.SHAREDBOX, &p.s.SCRIPTBOX, &p.s.SYSTEMBOX})
        if (box->isempty())
            *box = v;
}

void newsbox(ps& p, const std::string& line)
{
    p.s.NEWSBOX = rs(path(rest(line)));
    // MAILBOX has to be filled before SCRIPTBOX, which copies from it. When NEWSBOX is the first
    // box named, all the empty ones end up with its path; right after a MAILBOX line with a path,
    // no box is empty and only NEWSBOX changes.
    if (p.s.MAILBOX.isempty())
        p.s.MAILBOX = p.s.NEWSBOX;
    if (p.s.SHAREDBOX.isempty())
        p.s.SHAREDBOX = p.s.NEWSBOX;
    if (p.s.SCRIPTBOX.isempty())
        p.s.SCRIPTBOX = p.s.MAILBOX;
    if (p.s.SYSTEMBOX.isempty())
        p.s.SYSTEMBOX = p.s.NEWSBOX;
}

// The level is part of the first token, since the row matches only the prefix "USERLEVEL".
// "USERLEVEL5 Gold Paying members" adds "/=userlevel5" with the value "Gold" and
// "/=userlevel5_desc" with "Paying members". Without a description the token itself, "USERLEVEL5",
// takes its place.
void userlevel(ps& p, const std::string& line)
{
    size_t i = 0;
    while (i < line.size() && !isws(line[i]))
        i++;
    std::string token = line.substr(0, std::min<size_t>(i, 255));
    std::string word, tail;
    wordrest(line, word, tail);
    addsymbol(p, "/=" + token, word);
    addsymbol(p, "/=" + token + "_DESC", tail.empty() ? token : tail);
}

void bind(ps& p, const std::string& line)
{
    std::string v = restof(line);
    // Stored before the look-up, so the early return for a name that does not resolve leaves the
    // name in place. An empty value clears BIND and needs no look-up.
    p.s.BIND = rs(v);
    if (v.empty())
        return;
    // Looked up also in quick mode: the listeners need a dotted address.
    refstring address = lookup(p, v);
    if (address.equals("0.0.0.0") && v != "0.0.0.0") {
        // Falling back to every interface would open the servers to networks
        // they were meant to stay off; keep the name, which binds nothing.
        bad(p, "the address does not resolve; the listeners will not bind");
        return;
    }
    p.s.BIND = address;
}

// Shared by PROXYPERMIT and PROXYEXCLUDE, which differ only in `key`. The value is added as
// written and, when it is a plain name that resolves, its address is added under the same key.
// Patterns with '*' and values ending in a digit are kept only as written.
void proxypermit(ps& p, const std::string& line, const char* key)
{
    std::string v = restof(line);
    if (v.empty())
        return;
    addsymbol(p, key, v);
    if (!p.quick && v.find('*') == std::string::npos && !endsindigit(v)) {
        refstring address = lookup(p, v);
        if (!address.equals("0.0.0.0"))
            addsymbol(p, key, address.c_str());
    }
}

// word and rest, both trimmed and unquoted, into a lower-case symbol key
// (with a prefix) and a value; the uncleaned pair goes into a list symbol.
void mapping(ps& p, const std::string& line, const std::string& prefix, const char* listkey)
{
    // `MAPMIME .Log "text/plain"` adds the symbol "mime.log" with the value text/plain, and adds
    // `.Log "text/plain"`, quotes included, under "/=mapmime". With an empty prefix, as for MAPCGI
    // and ISAPI, the word alone is the key.
    std::string word, tail;
    wordrest(line, word, tail);
    addsymbol(p, prefix + unquote(word), unquote(tail));
    addsymbol(p, listkey, word + " " + tail);
}

bool known(const std::string& v, const char* const* words, int n)
{
    for (int i = 0; i < n; i++)
        if (strcasecmp(v.c_str(), words[i]) == 0)
            return true;
    return false;
}

// An unknown word answers 0, which for LOGFILEFORMAT is also the value of "clf". Callers therefore
// ask `known` as well to tell a mistake from a real choice.
int choice(const std::string& v, const char* const* words, const int* values, int n)
{
    for (int i = 0; i < n; i++)
        if (strcasecmp(v.c_str(), words[i]) == 0)
            return values[i];
    return 0;
}

// A keyword and its action. `handle` is a plain function pointer, so the lambdas that ROW makes
// must capture nothing; whatever they need comes in through `p` and `line`.
struct row {
    const char* word;
    size_t length; // 0: the word's own length
    void (*handle)(ps& p, const std::string& line);
};

// The body is variadic so that it may contain commas. The two void casts keep rows that use
// neither argument, such as the empty ones for NOIMAPS, from drawing warnings.
#define ROW(word, len, ...) {word, len, [](ps & p, const std::string& line) { (void)p; (void)line; __VA_ARGS__; }}
#define SETFLAG(word, len, field, v) ROW(word, len, p.s.field = v)
#define SETTEXT(word, len, field) ROW(word, len, p.s.field = rs(restof(line)))
#define SETPATH(word, len, field) ROW(word, len, p.s.field = rs(path(rest(line))))
#define SETNUM(word, len, field) ROW(word, len, setnumber(p, line, word, p.s.field))
// `factor` converts the unit of the line to the stored one, for example 60 for minutes kept as
// seconds: "NEWSINTERVAL 10" stores 600.
#define SETSCALED(word, len, field, factor) ROW(word, len, setnumber(p, line, word, p.s.field, factor))
#define SETUNSIGNED(word, len, field) ROW(word, len, setunsigned(p, line, word, p.s.field))
// __VA_OPT__ leaves the comma out when a row gives no role, so the default argument of `setport`
// applies.
#define SETPORT(word, len, field, ...) ROW(word, len, setport(p, line, word, &configsettings::field __VA_OPT__(, ) __VA_ARGS__))
#define LISTSYM(word, len, key) ROW(word, len, for (auto& e : list(rest(line, SIZE_MAX))) addsymbol(p, key, e))

// Order matters, because the first matching row of a group wins. A longer word must stand before
// any word it begins with: SMART_HOST and SMART_PORT before SMART, DNSALT before DNS, "STARTTLS 0"
// before STARTTLS. With SMART first, a SMART_PORT line would overwrite the smart host. The blank
// in "LOCAL " keeps that row from taking LOCALGROUP lines.
const row group1[] = {
    ROW("SYMBOL", 6,
        {
            std::string word, tail;
            wordrest(line, word, tail);
            addsymbol(p, word, trim(tail));
        }),
    ROW("ENABLEMAPS 0", 12, removesymbol(p, "/=ENABLEMAPS")),
    ROW("ENABLEMAPS 1", 12, addsymbol(p, "/=ENABLEMAPS", "")),
    LISTSYM("MAPS", 4, "/=MAPS"),
    ROW("QUICK", 5, p.quick = 1),
    ROW("LOCAL ", 6,
        {
            std::string v = lower(restof(line));
            if (!v.empty())
                p.s.LOCAL = rs(v);
        }),
    ROW("DEFAULT", 7,
        {
            std::string v = restof(line);
            if (!v.empty())
                defaultdomain(p, v);
        }),
    ROW("DOMAIN", 6, for (auto& e : list(rest(line, SIZE_MAX))) hosteddomain(p, e)),
    ROW("LOCALGROUP", 10,
        for (auto& e : list(rest(line, SIZE_MAX))) {
            // Two symbols per group: one under the common key for listing, and one whose key
            // contains the name, so that a single look-up finds it. "Staff" gives
            // "/=localgroup;staff" with the value "Staff".
            addsymbol(p, "/=LOCALGROUP", e);
            addsymbol(p, "/=LOCALGROUP;" + e, e);
        }),
    ROW("NEWSGROUPS", 10,
        for (auto& e : list(rest(line, SIZE_MAX))) {
            // The symbol keeps the name as written, while the table entry is lower-cased because
            // it serves as a key.
            addsymbol(p, "/=NEWSGROUPS", e);
            p.newsgroups.push_back(rs(lower(e)));
        }),
    ROW("GATEWAY", 7,
        for (auto& e : list(rest(line, SIZE_MAX))) {
            addsymbol(p, "/=GATEWAY", e);
            // A gateway is a route with an empty route text, entered under its name and, unless in
            // quick mode, also under its address if the name resolves.
            p.routes.emplace_back(rs(lower(e)), refstring(""));
            if (!p.quick) {
                refstring address = lookup(p, lower(e));
                if (!address.equals("0.0.0.0"))
                    p.routes.emplace_back(address, refstring(""));
            }
        }),
    ROW("SIZEEXEMPT", 10,
        {
            std::string v = trim(rest(line, SIZE_MAX));
            if (!v.empty())
                addsymbol(p, "/=SIZEEXEMPT", v);
        }),
    LISTSYM("EXEMPT", 6, "/=EXEMPT"),
    LISTSYM("FILTER", 6, "/=FILTER"),
    LISTSYM("ACTION", 6, "/=ACTION"),
    ROW("ROUTE", 5,
        {
            std::string word, tail;
            wordrest(line, word, tail);
            word = trim(word);
            if (!word.empty())
                p.routes.emplace_back(rs(lower(word)), rs(trim(tail)));
        }),
    SETTEXT("SMART_HOST", 10, SMART_HOST),
    SETPORT("SMART_PORT", 10, SMART_PORT, {portrole::smart, "SMTP", mailfiles}),
    SETTEXT("SMART", 5, SMART_HOST),
    ROW("PREFIX", 6, addsymbol(p, "/=PREFIX", restof(line))),
    SETNUM("SHARED-FS", 9, SHAREDFS),
    SETFLAG("SMTPLOGIN 0", 11, SMTPLOGIN, 0),
    SETFLAG("SMTPLOGIN", 9, SMTPLOGIN, 1),
    SETTEXT("NEWSHOST", 8, NEWSHOST),
    SETFLAG("LOGON-NT 0", 10, LOGONNT, 0),
    ROW("LOGON-NT", 8,
        {
            p.s.LOGONNT = 1;
            addsymbol(p, "/=LOGON-NT", rest(line));
        }),
    SETFLAG("NEW-FS 0", 8, NEWFS, 0),
    SETFLAG("NEW-FS", 6, NEWFS, 1),
    ROW("USERLEVEL", 9, userlevel(p, line)),
    SETFLAG("NEWSLOGIN 0", 11, NEWSLOGIN, 0),
    SETFLAG("NEWSLOGIN", 9, NEWSLOGIN, 1),
    SETSCALED("NEWSINTERVAL", 12, NEWSINTERVAL, 60),
    SETNUM("NEWSEXPIRYDAYS", 14, NEWSEXPIRYDAYS),
    SETSCALED("SEARCHINTERVAL", 14, SEARCHINTERVAL, 60),
    SETSCALED("HTTPCACHEINTERVAL", 17, HTTPCACHEINTERVAL, 3600),
    SETSCALED("POPINTERVAL", 11, POPINTERVAL, 60),
    SETNUM("POPBATCH", 8, POPBATCH),
    SETTEXT("NOTIFY", 6, NOTIFY),
    SETPORT("SMTPS_PORT", 10, SMTPS_PORT, {portrole::secure, "SMTP", mailfiles}),
    SETPORT("SMTP_PORT", 9, SMTP_PORT, {portrole::listens, "SMTP", mailfiles}),
    SETPORT("QMTP_PORT", 9, QMTP_PORT, {portrole::listens, "QMTP", mailfiles}),
    SETPORT("POP3S_PORT", 10, POP3S_PORT, {portrole::secure, "POP3", mailfiles}),
    SETPORT("POP3_PORT", 9, POP3_PORT, {portrole::listens, "POP3", mailfiles}),
    SETPORT("NNTPS_PORT", 10, NNTPS_PORT, {portrole::secure, "NNTP", newsfile}),
    SETPORT("NNTP_PORT", 9, NNTP_PORT, {portrole::listens, "NNTP", newsfile}),
    SETPORT("IMAPS_PORT", 10, IMAPS_PORT, {portrole::secure, "IMAP", mailfiles}),
    SETPORT("IMAP_PORT", 9, IMAP_PORT, {portrole::listens, "IMAP", mailfiles}),
    SETPORT("HTTPS_PORT", 10, HTTPS_PORT, {portrole::secure, "HTTP", webfile}),
    SETPORT("HTTP_PORT", 9, HTTP_PORT, {portrole::listens, "HTTP", webfile}),
    SETPORT("FTPS_PORT", 9, FTPS_PORT, {portrole::secure, "FTP", ftpfile}),
    SETPORT("FTP_PORT", 8, FTP_PORT, {portrole::listens, "FTP", ftpfile}),
    SETPORT("TFTP_PORT", 9, TFTP_PORT, {portrole::listens, "TFTP", ftpfile}),
    SETPORT("ADMIN_PORT", 10, ADMIN_PORT, {portrole::admin, "the administration port", webfile}),
    ROW("PASVPORTS", 9,
        {
            std::string v = restof(line);
            p.s.PASVPORTS = rs(v);
            std::string why = v.empty() ? "" : checkportrange(v);
            if (!why.empty())
                bad(p, why + "; passive connections take any free port");
        }),
    ROW("MAILBOX", 7, mailbox(p, line)),
    SETPATH("SYSTEMBOX", 9, SYSTEMBOX),
    SETPATH("SHAREDBOX", 9, SHAREDBOX),
    SETPATH("SCRIPTBOX", 9, SCRIPTBOX),
    ROW("NEWSBOX", 7, newsbox(p, line)),
    SETPATH("WWWROOT", 7, WWWROOT),
    SETPATH("TFTPROOT", 8, TFTPROOT),
    SETPATH("FTPROOT", 7, FTPROOT),
    SETPATH("CGIROOT", 7, CGIROOT),
    SETPATH("USERROOT", 8, USERROOT),
    SETPATH("ROOT", 4, ROOT),
    SETPATH("CAFILE", 6, CAFILE),
    SETPATH("CAPATH", 6, CAPATH),
    SETPATH("KEYFILE", 7, KEYFILE),
    SETPATH("CERTFILE", 8, CERTFILE),
    SETFLAG("STARTTLS 0", 10, STARTTLS, 0),
    SETFLAG("STARTTLS", 8, STARTTLS, 1),
    SETFLAG("DIRLIST 0", 9, DIRLIST, 0),
    SETFLAG("DIRLIST", 7, DIRLIST, 1),
    SETFLAG("NODIRLIST 0", 11, DIRLIST, 1),
    SETFLAG("NODIRLIST", 9, DIRLIST, 0),
    SETFLAG("USERCGI 0", 9, USERCGI, 0),
    SETFLAG("USERCGI", 7, USERCGI, 1),
    SETFLAG("ALLCGI 0", 8, ALLCGI, 0),
    SETFLAG("ALLCGI", 6, ALLCGI, 1),
    SETFLAG("NOUSERCGI 0", 11, USERCGI, 1),
    SETFLAG("NOUSERCGI", 9, USERCGI, 0),
    SETFLAG("NOALLCGI 0", 10, ALLCGI, 1),
    SETFLAG("NOALLCGI", 8, ALLCGI, 0),
    SETNUM("LEVEL", 5, LEVEL),
    ROW("DNSALT", 6,
        {
            std::string v = restof(line);
            if (!v.empty())
                p.s.DNSALT = rs(v);
        }),
    ROW("DNS", 3,
        {
            std::string v = restof(line);
            if (!v.empty())
                p.s.DNS = rs(v);
        }),
    ROW("BIND", 4, bind(p, line)),
    ROW("ACCOUNTS", 8,
        {
            p.accountspath = rs(path(rest(line)));
            p.hasaccountspath = true;
        }),
    ROW("ALIAS", 5,
        {
            p.aliaspath = rs(path(rest(line)));
            p.hasaliaspath = true;
        }),
    ROW("VIRTUSERTABLE", 13,
        {
            p.virtuserpath = rs(path(rest(line)));
            p.hasvirtuserpath = true;
        }),
    ROW("LOGFILEFORMAT", 13,
        {
            static const char* const words[] = {"clf", "eclf", "iis", "eiis", "heiis"};
            static const int values[] = {0, 1, 2, 3, 4};
            p.s.LOGFILEFORMAT = choice(rest(line), words, values, 5);
            if (!known(rest(line), words, 5))
                bad(p, "not one of clf, eclf, iis, eiis, heiis; clf is used");
        }),
    ROW("ROTATELOGS", 10,
        {
            static const char* const words[] = {"d", "w", "m"};
            static const int values[] = {1, 7, 31};
            p.s.ROTATELOGS = choice(rest(line), words, values, 3);
            if (!known(rest(line), words, 3))
                bad(p, "not one of d, w, m; no log files are written");
        }),
    SETFLAG("FORWARD 0", 9, FORWARD, 0),
    SETFLAG("FORWARD", 7, FORWARD, 1),
};

// Server switches: the TLS-only variants are recognised and change nothing.
const row group2[] = {
    ROW("NOIMAPS 0", 9, ),      ROW("NOIMAPS", 7, ),
    SETFLAG("NOIMAP 0", 8, NOIMAP, 0),   SETFLAG("NOIMAP", 6, NOIMAP, 1),
    ROW("NOPOPS 0", 8, ),       ROW("NOPOPS", 6, ),
    SETFLAG("NOPOP 0", 7, NOPOP, 0),     SETFLAG("NOPOP", 5, NOPOP, 1),
    ROW("NONEWSS 0", 9, ),      ROW("NONEWSS", 7, ),
    SETFLAG("NONEWS 0", 8, NONEWS, 0),   SETFLAG("NONEWS", 6, NONEWS, 1),
    SETFLAG("NOPRINT 0", 9, NOPRINT, 0), SETFLAG("NOPRINT", 7, NOPRINT, 1),
    ROW("NOSMTPS 0", 9, ),      ROW("NOSMTPS", 7, ),
    SETFLAG("NOSMTP 0", 8, NOSMTP, 0),   SETFLAG("NOSMTP", 6, NOSMTP, 1),
    SETFLAG("NOQMTP 0", 8, NOQMTP, 0),   SETFLAG("NOQMTP", 6, NOQMTP, 1),
    ROW("NOHTTPS 0", 9, ),      ROW("NOHTTPS", 7, ),
    SETFLAG("NOHTTP 0", 8, NOHTTP, 0),   SETFLAG("NOHTTP", 6, NOHTTP, 1),
    ROW("NOFTPS 0", 8, ),       ROW("NOFTPS", 6, ),
    SETFLAG("NOFTP 0", 7, NOFTP, 0),     SETFLAG("NOFTP", 5, NOFTP, 1),
    SETFLAG("NOTFTP 0", 8, NOTFTP, 0),   SETFLAG("NOTFTP", 6, NOTFTP, 1),
};

// The NOANONYMOUS rows store the opposite of what the line says, since the setting is the positive
// ANONYMOUS. VERIFY takes FROM and TO in either order, on one line or on two, and only switches
// them on: "VERIFY FROM" followed by "VERIFY TO" leaves both set.
const row group3[] = {
    SETFLAG("NOANONYMOUS 0", 13, ANONYMOUS, 1),
    SETFLAG("NOANONYMOUS", 11, ANONYMOUS, 0),
    SETFLAG("ROAMING 0", 9, ROAMING, 0),
    SETFLAG("ROAMING", 7, ROAMING, 1),
    ROW("VERIFY", 6,
        {
            std::string word, tail;
            wordrest(line, word, tail);
            if (strcasecmp(word.c_str(), "FROM") == 0 || strcasecmp(tail.c_str(), "FROM") == 0)
                p.s.VERIFYFROM = 1;
            if (strcasecmp(word.c_str(), "TO") == 0 || strcasecmp(tail.c_str(), "TO") == 0)
                p.s.VERIFYTO = 1;
        }),
    SETNUM("MAXSERVERS", 10, MAXSERVERS),
    SETNUM("PEERSHARE", 9, PEERSHARE),
    SETNUM("MAXDEQUEUE", 10, MAXDEQUEUE),
    SETNUM("MAXHOPS", 7, MAXHOPS),
    SETNUM("TIMEOUT", 7, TIMEOUT),
    SETNUM("HTTPTIMEOUT", 11, HTTPTIMEOUT),
    SETNUM("HTTPHEADTIMEOUT", 15, HTTPHEADTIMEOUT),
    SETNUM("HTTPBODYLIMIT", 13, HTTPBODYLIMIT),
    SETNUM("SCRIPTTIMEOUT", 13, SCRIPTTIMEOUT),
    SETNUM("VERBOSE", 7, VERBOSE),
    SETFLAG("RELAY 0", 7, RELAY, 0),
    SETFLAG("RELAY", 5, RELAY, 1),
    SETPATH("QUEUE", 5, QUEUE),
};

// "PROXY 8080 host:80" adds "_proxy" with the value 8080 and "_proxy_8080" with the value
// "host:80", so the first key lists the ports and the second finds the target of one. When PROXY
// is held for a restart, the row compares port by port, and only a port missing from the value at
// start is said to wait.
const row group4[] = {
    SETUNSIGNED("SIZELIMIT", 9, SIZELIMIT),
    SETUNSIGNED("MBOXLIMIT", 9, MBOXLIMIT),
    SETUNSIGNED("RCPTLIMIT", 9, RCPTLIMIT),
    SETUNSIGNED("RCPTCOUNT", 9, RCPTCOUNT),
    SETUNSIGNED("RCPTDELAY", 9, RCPTDELAY),
    SETPATH("CACHE", 5, CACHE),
    ROW("PROXY", 5,
        {
            std::string word, tail;
            wordrest(line, word, tail);
            word = trim(word);
            tail = trim(tail);
            // PROXYPERMIT and PROXYEXCLUDE lines pass here too: only a line
            // of its own is told what it lacks.
            bool own = !matches(line, "PROXYPERMIT", 11) && !matches(line, "PROXYEXCLUDE", 12);
            if (tail.empty()) {
                // A line "PROXYPERMIT example.org" arrives here with one word and no tail. It
                // returns without a message and is handled by its own row in `group5`.
                if (own)
                    bad(p, "no target HOST:PORT after the port; nothing is forwarded");
                return;
            }
            std::string why = own ? checkport(word) : "";
            if (!why.empty()) {
                bad(p, why + "; nothing is forwarded");
                return;
            }
            // These two keys keep their case.
            p.symbols->insert(rs("_proxy"), rs(word));
            p.symbols->insert(rs("_proxy_" + word), rs(tail));
            auto held = p.held.find("PROXY");
            if (held != p.held.end() && !restartports(held->second.value).count(portnumber(word)))
                bad(p, "waits for a restart; until then this port is not forwarded");
        }),
    ROW("SSI", 3,
        {
            std::string v = restof(line);
            p.s.SSI = rs(v);
            p.s.SSIALL = v.empty() ? 1 : 0;
            addsymbol(p, "MIME" + v, "text/html");
        }),
    ROW("MAPMIME", 7, mapping(p, line, "MIME", "/=MAPMIME")),
    ROW("MAPCGI", 6, mapping(p, line, "", "/=MAPCGI")),
    ROW("ISAPI", 5, mapping(p, line, "", "/=ISAPI")),
    ROW("HTTP_PROXY", 10, p.s.HTTP_PROXY = rs(unquote(rest(line)))),
    ROW("BYPASSPROXY", 11, addsymbol(p, "/=BYPASSPROXY", unquote(rest(line)))),
    // Local addresses whose connections pass the connection limits; the
    // FTP page writes this line.
    LISTSYM("PASSTHRU", 8, "/=PASSTHRU"),
    ROW("REFERRAL", 8, p.s.REFERRAL = rs(unquote(rest(line)))),
    SETTEXT("LANG", 4, LANG),
};

// These rows need a group of their own. `trygroup` stops at the first match, and in `group4` the
// PROXY row matches PROXYPERMIT and PROXYEXCLUDE lines by their prefix, so rows placed after it
// there would not be reached.
const row group5[] = {
    ROW("ORDER PROXYPERMIT PROXYEXCLUDE", 30, removesymbol(p, "/=PROXYEXCLUDEFIRST")),
    ROW("ORDER PROXYEXCLUDE PROXYPERMIT", 30, addsymbol(p, "/=PROXYEXCLUDEFIRST", "")),
    ROW("PROXYPERMIT", 11, proxypermit(p, line, "/=PROXYPERMIT")),
    ROW("PROXYEXCLUDE", 12, proxypermit(p, line, "/=PROXYEXCLUDE")),
};

// Tries the rows of a group in order; the first that matches handles the
// line, and its keyword (the row's word up to a blank: "NOSMTP 0" is
// NOSMTP) is added to `met`.
template <size_t N> bool trygroup(const row (&group)[N], ps& p, const std::string& line, std::vector<std::string>& met)
{
    // A true answer says that the keyword is known, not that its value was accepted: a row that
    // refused the value has already reported it through `bad`.
    for (const row& r : group)
        if (matches(line, r.word, r.length)) {
            r.handle(p, line);
            const char* blank = strchr(r.word, ' ');
            met.emplace_back(r.word, blank ? static_cast<size_t>(blank - r.word) : strlen(r.word));
            return true;
        }
    return false;
}

// After a line's rows: of each keyword it set that waits for a restart,
// whether the value now differs from the one the program runs on.
void checkheld(ps& p, const std::vector<std::string>& met)
{
    // Must run after all the groups, because `waits` reads the value that the rows have just
    // stored.
    for (const std::string& keyword : met) {
        auto held = p.held.find(keyword);
        // PROXY is left out because its row has already compared the single port; comparing the
        // whole list here would report lines whose port is unchanged.
        if (held == p.held.end() || keyword == "PROXY")
            continue;
        // Noted even when the value has not changed, so the set tells which held keywords have a
        // line at the top level at all.
        p.heldseen.insert(keyword);
        if (waits(p, keyword))
            saywaits(p, held->second.says);
    }
}

// Blank lines and lines put out of use with '#' (or ';') are no mistakes.
bool iscomment(const std::string& line) { return line.empty() || line[0] == '#' || line[0] == ';'; }

// Indexed by service number, in the same order as the service bits of the port roles. The trailing
// blank is part of the five characters compared, so LOGFILEFORMAT is not mistaken for "LOGF ".
const char* const logkeys[servicelog::services] = {"LOGD ", "LOGQ ", "LOGW ", "LOGF ", "LOGN "};

} // namespace

// ---- reading the files ----

filestamp filestamp::of(const refstring& path)
{
    filestamp st;
    struct stat sb;
    // A file that cannot be examined gives the default stamp with exists = 0. It thus differs from
    // the stamp of the same file when present, so its removal or return counts as a change, while
    // an empty path always gives the same stamp.
    if (path.isempty() || stat(nativepath(path.c_str()).c_str(), &sb) != 0)
        return st;
    st.exists = 1;
    st.seconds = sb.st_mtim.tv_sec;
    st.nanoseconds = sb.st_mtim.tv_nsec;
    st.size = sb.st_size;
    st.inode = sb.st_ino;
    st.device = sb.st_dev;
    st.changeseconds = sb.st_ctim.tv_sec;
    st.changenanoseconds = sb.st_ctim.tv_nsec;
    return st;
}

static bool readwhole(const std::string& path, std::string& data)
{
    // O_CLOEXEC keeps the descriptor from leaking into a program that another thread starts while
    // the file is open.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) != 0) {
        if (n < 0) {
            // A signal that interrupts the read is neither an end nor an error, so the read is
            // tried again.
            if (errno == EINTR)
                continue;
            break;
        }
        data.append(buf, static_cast<size_t>(n));
        // Tested after the append, so the data may exceed the limit by up to one buffer before
        // reading stops.
        if (data.size() > maxfilesize)
            break; // a device or a runaway file named by INCLUDE
    }
    close(fd);
    return true;
}

// Appends the lines of a file to p.lines, following INCLUDE in place. A last
// line without a line feed is not used, and said.
using filekey = std::pair<uint64_t, uint64_t>; // device, inode

// The name a problem gives a file: its real path, so that it is found from
// any folder.
static std::string shownpath(const std::string& file)
{
    // With a null second argument `realpath` allocates the result, which is why it is freed here;
    // `free` accepts the null of a failure, in which case the name is used as given.
    char* real = ::realpath(file.c_str(), nullptr);
    std::string out = real ? real : file;
    free(real);
    return out;
}

// Recursive: the lines of an included file land in `p.lines` exactly where the INCLUDE line stood,
// and that line itself is not kept. Later passes see one sequence, in which a setting after the
// INCLUDE overrides one inside it. `stack` holds the files now being read, outermost first, so
// including a file twice in a row is allowed and only nesting it in itself is refused.
static void readfile(ps& p, const std::string& file, std::vector<filekey>& stack)
{
    std::string data;
    if (!readwhole(file, data))
        return;
    // An index and not a reference, because the recursion below appends to `p.files` and may move
    // its elements.
    size_t fileindex = p.files.size();
    p.files.push_back(shownpath(file));
    int number = 0;
    size_t pos = 0;
    for (size_t nl; (nl = data.find('\n', pos)) != std::string::npos; pos = nl + 1) {
        number++;
        size_t end = nl;
        // Lets files with CR LF line ends read like the others; otherwise the CR would become part
        // of each value.
        if (end > pos && data[end - 1] == '\r')
            end--;
        size_t start = pos;
        // Indented lines are stored without their indent, since `matches` compares from the first
        // character.
        while (start < end && isws(data[start]))
            start++;
        std::string line = data.substr(start, end - start);
        if (!matches(line, "INCLUDE", 7)) {
            p.lines.push_back(std::move(line));
            p.origins.emplace_back(fileindex, number);
            continue;
        }
        std::string where = p.files[fileindex] + ":" + std::to_string(number) + ": " + shown(line) + ": ";
        std::string inc = path(rest(line));
        // The stamp is taken before the file is read. An edit made during the reading then differs
        // from the recorded stamp and shows as a change at the next check.
        filestamp st = filestamp::of(rs(inc));
        if (!st.exists) {
            p.errors.push_back(where + "no such file; the line is ignored");
            continue;
        }
        p.included[inc] = st;
        filekey key{st.device, st.inode};
        // Files are compared by device and inode, so a link or another spelling of the path does
        // not hide a cycle. The stack starts with the object's own file, so a limit of 16 allows
        // 15 nested includes below it.
        if (stack.size() >= maxincludedepth || std::find(stack.begin(), stack.end(), key) != stack.end()) {
            p.errors.push_back(where + "not read: it includes itself or nests too deep");
            continue;
        }
        stack.push_back(key);
        readfile(p, inc, stack);
        stack.pop_back();
    }
    // What follows the last line feed is no line; many editors and printf
    // leave one there without noticing.
    size_t start = pos;
    // Blanks and comments after the last line feed lose nothing by being unused, so they give no
    // message. The number is one more than the line feeds counted.
    while (start < data.size() && isws(data[start]))
        start++;
    if (start < data.size() && data[start] != '#' && data[start] != ';') {
        std::string tail = data.substr(start);
        if (tail.back() == '\r')
            tail.pop_back();
        p.errors.push_back(p.files[fileindex] + ":" + std::to_string(number + 1) + ": " + shown(tail) +
                           ": no line feed ends it, so the line is not used (end the file with one)");
    }
}

int configfile::readlines(parsestate& p)
{
    // The object's own file goes to the bottom of the stack, so an INCLUDE that leads back to it
    // is refused. This needs `p.ownstamp` to be filled in before the call. The answer is 0 when
    // the file cannot be opened or holds no complete line.
    std::vector<filekey> stack{{p.ownstamp.device, p.ownstamp.inode}};
    readfile(p, configpath.c_str(), stack);
    return static_cast<int>(p.lines.size());
}

// Walks the gathered lines once. Lines outside any section go through all the keyword groups and
// are applied; lines inside one are only checked for being known there, because pass 2 handles
// them. Section tags just move `p.depth`. Everything is collected in `p`, except the service's
// log, which is opened directly.
void configfile::pass1(parsestate& p)
{
    p.depth = 0;
    // The position is kept in `p` because `bad`, `saywaits` and the row handlers find through it
    // the line they report on.
    for (p.current = 0; p.current < p.lines.size(); ++p.current) {
        const std::string& line = p.lines[p.current];
        bool tag = true;
        if (matches(line, "<VHOST", 6) || matches(line, "<VUSER", 6) || matches(line, "<VDIR", 5))
            p.depth++;
        else if (matches(line, "</VHOST>", 8) || matches(line, "</VUSER>", 8) || matches(line, "</VDIR>", 7)) {
            // The depth is not put back to 0. At -1 the test for `p.depth != 0` below treats the
            // following lines as inside a section, which is what the message says.
            if (--p.depth < 0)
                bad(p, "closes no section; the lines after it count as in a section until one opens");
        } else
            tag = false;

        // Pass 2 runs under lock 0: its PERMIT and EXCLUDE names are looked
        // up now, wherever they stand.
        if (!p.quick && (matches(line, "PERMIT", 6) || matches(line, "EXCLUDE", 7))) {
            // The answer is dropped on purpose; the call only fills `p.resolved`. Patterns with
            // '*' and values ending in a digit need no name look-up.
            std::string v = restof(line);
            if (!v.empty() && v.find('*') == std::string::npos && !endsindigit(v))
                lookup(p, v);
        }

        // The closing tag that brings the depth back to 0 does not stop here. It goes on to the
        // groups, where `tag` keeps it from being reported as an unknown keyword.
        if (p.depth != 0) {
            if (!tag && !iscomment(line) && !sectionkeyword(line) && !accesskeyword(line))
                bad(p, "not taken inside a section; the line is ignored");
            continue;
        }
        std::vector<std::string> met;
        bool known = tag | trygroup(group1, p, line, met);
        // The operator |= runs every group even when an earlier one has matched. A
        // short-circuiting || would end at the PROXY row of `group4` and leave PROXYPERMIT and
        // PROXYEXCLUDE lines without effect.
        known |= trygroup(group2, p, line, met);
        known |= trygroup(group3, p, line, met);
        known |= trygroup(group4, p, line, met);
        known |= trygroup(group5, p, line, met);
        checkheld(p, met);
        // The other services' log keys stand in the shared mail file.
        for (const char* key : logkeys)
            known |= matches(line, key, 5);
        if (!known && !iscomment(line) && !accesskeyword(line))
            bad(p, sectionkeyword(line) ? "taken only inside a <VHOST, <VUSER or <VDIR section; the line is ignored"
                                        : "no such keyword; the line is ignored");

        // Only the log key of the service being loaded acts; those of the others were merely
        // recognised above.
        if (p.service >= 0 && p.service < servicelog::services && matches(line, logkeys[p.service], 5)) {
            servicelog& logs = servicelog::of(p.service);
            // Cleaned as every path: a trailing blank or the closing quote
            // of a quoted name would otherwise end up in the file names.
            refstring value = rs(path(rest(line)));
            // An open log is not moved by a reload. The line is reported only when its path
            // differs from the one in use, and `logpath` keeps naming the file really written.
            if (logs.isopen()) {
                refstring open;
                {
                    // Lock 0 is held just for the copy and released before the comparison and the
                    // message.
                    lockguard g(0);
                    open = logpath;
                }
                if (!(open == value))
                    bad(p, std::string("waits for a restart; until then the log is ") + open.c_str());
                continue;
            }
            {
                lockguard g(0);
                logpath = value;
            }
            // One time for both calls below, so that the rotation and the first entry agree on the
            // date even around midnight.
            time_t now = logclock();
            // Uses the rotation setting as it stands at this line. A ROTATELOGS line counts for
            // this first opening only when it comes before the log line in the file.
            logs.rotate(value, p.s.ROTATELOGS, now);
            logs.stream(true, true, now) << "Started\n";
        }
    }
}
