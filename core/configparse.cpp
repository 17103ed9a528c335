// Reading configuration files: lines, INCLUDE, value forms and the keyword
// groups of the top level (pass 1).
#include <algorithm>
#include <atomic>
#include <cctype>
#include <climits>
#include <cstring>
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
std::atomic<refstring (*)(const refstring&)> lookuphook{nullptr};
// INCLUDE nests at most this deep; deeper files and cycles are not read.
constexpr size_t maxincludedepth = 16;
// No configuration file is this large; reading stops there.
constexpr size_t maxfilesize = 16u << 20;
} // namespace

void configfile::setnamelookup(refstring (*lookup)(const refstring& name)) { lookuphook.store(lookup); }

refstring configlookup(const refstring& name)
{
    auto fn = lookuphook.load();
    return fn ? fn(name) : resolvehost(name);
}

refstring& stripquotes(refstring& out, const refstring& value)
{
    const char* s = value.c_str();
    unsigned n = value.length();
    if (n == 0 || s[0] != '"') {
        out = value;
        return out;
    }
    unsigned end = (n >= 2 && s[n - 1] == '"') ? n - 1 : n;
    out = refstring(s + 1, end - 1);
    return out;
}

// ---- value forms ----

namespace configtext {

bool isws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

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

static size_t aftertoken(const std::string& line)
{
    size_t i = 0;
    while (i < line.size() && !isws(line[i]))
        i++;
    while (i < line.size() && isws(line[i]))
        i++;
    return i;
}

std::string rest(const std::string& line, size_t limit)
{
    size_t i = aftertoken(line);
    std::string v = line.substr(i);
    if (v.size() > limit)
        v.resize(limit);
    return v;
}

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

std::string trim(const std::string& v)
{
    size_t n = v.size();
    while (n > 0 && v[n - 1] == ' ')
        n--;
    return v.substr(0, n);
}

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

int32_t number(const std::string& v)
{
    size_t i = 0;
    while (i < v.size() && isws(v[i]))
        i++;
    bool negative = false;
    if (i < v.size() && (v[i] == '+' || v[i] == '-'))
        negative = v[i++] == '-';
    int64_t n = 0;
    while (i < v.size() && isdigit(static_cast<unsigned char>(v[i]))) {
        n = n * 10 + (v[i++] - '0');
        if (n > INT32_MAX)
            n = static_cast<int64_t>(INT32_MAX) + 1;
    }
    if (negative)
        n = -n;
    return static_cast<int32_t>(std::clamp<int64_t>(n, INT32_MIN, INT32_MAX));
}

refstring rs(const std::string& v) { return refstring(v.data(), static_cast<unsigned>(v.size())); }

} // namespace configtext

// ---- helpers of the keyword rows ----

namespace {

void addsymbol(ps& p, const std::string& key, const std::string& value) { p.symbols->insert(rs(lower(key)), rs(value)); }
void removesymbol(ps& p, const std::string& key) { p.symbols->remove(rs(lower(key))); }

// Looked up once per parse; "0.0.0.0" when it does not resolve.
refstring lookup(ps& p, const std::string& name)
{
    auto it = p.resolved.find(name);
    if (it != p.resolved.end())
        return it->second;
    refstring address = configlookup(rs(name));
    p.resolved[name] = address;
    return address;
}

bool endsindigit(const std::string& v) { return !v.empty() && isdigit(static_cast<unsigned char>(v.back())); }

// Minutes, hours: multiplied without overflowing.
int32_t scaled(const std::string& v, int64_t factor)
{
    return static_cast<int32_t>(std::clamp<int64_t>(static_cast<int64_t>(number(v)) * factor, INT32_MIN, INT32_MAX));
}

// The first word as an unsigned decimal number; false when it holds none.
bool unsignednumber(const std::string& line, uint32_t& out)
{
    std::string word, tail;
    wordrest(line, word, tail);
    size_t i = 0;
    if (i < word.size() && word[i] == '+')
        i++;
    if (i >= word.size() || !isdigit(static_cast<unsigned char>(word[i])))
        return false;
    uint64_t n = 0;
    while (i < word.size() && isdigit(static_cast<unsigned char>(word[i]))) {
        n = n * 10 + static_cast<uint64_t>(word[i++] - '0');
        if (n > UINT32_MAX)
            n = UINT32_MAX;
    }
    out = static_cast<uint32_t>(n);
    return true;
}

std::string restof(const std::string& line) { return trim(rest(line)); }

void defaultdomain(ps& p, const std::string& value)
{
    std::string v = lower(value);
    p.s.DEFAULT = rs(v);
    p.localdomains.emplace_back(rs(v), refstring(""));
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
    if (p.s.MAILBOX.isempty())
        p.s.MAILBOX = p.s.NEWSBOX;
    if (p.s.SHAREDBOX.isempty())
        p.s.SHAREDBOX = p.s.NEWSBOX;
    if (p.s.SCRIPTBOX.isempty())
        p.s.SCRIPTBOX = p.s.MAILBOX;
    if (p.s.SYSTEMBOX.isempty())
        p.s.SYSTEMBOX = p.s.NEWSBOX;
}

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
    p.s.BIND = rs(v);
    if (v.empty())
        return;
    // Looked up also in quick mode: the listeners need a dotted address.
    refstring address = lookup(p, v);
    if (address.equals("0.0.0.0") && v != "0.0.0.0") {
        // Falling back to every interface would open the servers to networks
        // they were meant to stay off; keep the name, which binds nothing.
        p.errors.push_back("BIND address " + v + " does not resolve; the listeners will not bind");
        return;
    }
    p.s.BIND = address;
}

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
    std::string word, tail;
    wordrest(line, word, tail);
    addsymbol(p, prefix + unquote(word), unquote(tail));
    addsymbol(p, listkey, word + " " + tail);
}

int choice(const std::string& v, const char* const* words, const int* values, int n)
{
    for (int i = 0; i < n; i++)
        if (strcasecmp(v.c_str(), words[i]) == 0)
            return values[i];
    return 0;
}

struct row {
    const char* word;
    size_t length; // 0: the word's own length
    void (*handle)(ps& p, const std::string& line);
};

#define ROW(word, len, ...) {word, len, [](ps & p, const std::string& line) { (void)p; (void)line; __VA_ARGS__; }}
#define SETFLAG(word, len, field, v) ROW(word, len, p.s.field = v)
#define SETTEXT(word, len, field) ROW(word, len, p.s.field = rs(restof(line)))
#define SETPATH(word, len, field) ROW(word, len, p.s.field = rs(path(rest(line))))
#define SETNUM(word, len, field) ROW(word, len, p.s.field = number(rest(line)))
#define SETUNSIGNED(word, len, field)                                                                          \
    ROW(word, len, {                                                                                           \
        uint32_t value = p.s.field;                                                                            \
        if (unsignednumber(line, value))                                                                       \
            p.s.field = value;                                                                                 \
    })
#define LISTSYM(word, len, key) ROW(word, len, for (auto& e : list(rest(line, SIZE_MAX))) addsymbol(p, key, e))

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
            addsymbol(p, "/=LOCALGROUP", e);
            addsymbol(p, "/=LOCALGROUP;" + e, e);
        }),
    ROW("NEWSGROUPS", 10,
        for (auto& e : list(rest(line, SIZE_MAX))) {
            addsymbol(p, "/=NEWSGROUPS", e);
            p.newsgroups.push_back(rs(lower(e)));
        }),
    ROW("GATEWAY", 7,
        for (auto& e : list(rest(line, SIZE_MAX))) {
            addsymbol(p, "/=GATEWAY", e);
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
    SETTEXT("SMART_PORT", 10, SMART_PORT),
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
    ROW("NEWSINTERVAL", 12, p.s.NEWSINTERVAL = scaled(rest(line), 60)),
    SETNUM("NEWSEXPIRYDAYS", 14, NEWSEXPIRYDAYS),
    ROW("SEARCHINTERVAL", 14, p.s.SEARCHINTERVAL = scaled(rest(line), 60)),
    ROW("HTTPCACHEINTERVAL", 17, p.s.HTTPCACHEINTERVAL = scaled(rest(line), 3600)),
    ROW("POPINTERVAL", 11, p.s.POPINTERVAL = scaled(rest(line), 60)),
    SETNUM("POPBATCH", 8, POPBATCH),
    SETTEXT("NOTIFY", 6, NOTIFY),
    SETTEXT("SMTPS_PORT", 10, SMTPS_PORT),
    SETTEXT("SMTP_PORT", 9, SMTP_PORT),
    SETTEXT("QMTP_PORT", 9, QMTP_PORT),
    SETTEXT("POP3S_PORT", 10, POP3S_PORT),
    SETTEXT("POP3_PORT", 9, POP3_PORT),
    SETTEXT("NNTPS_PORT", 10, NNTPS_PORT),
    SETTEXT("NNTP_PORT", 9, NNTP_PORT),
    SETTEXT("IMAPS_PORT", 10, IMAPS_PORT),
    SETTEXT("IMAP_PORT", 9, IMAP_PORT),
    SETTEXT("HTTPS_PORT", 10, HTTPS_PORT),
    SETTEXT("HTTP_PORT", 9, HTTP_PORT),
    SETTEXT("FTPS_PORT", 9, FTPS_PORT),
    SETTEXT("FTP_PORT", 8, FTP_PORT),
    SETTEXT("TFTP_PORT", 9, TFTP_PORT),
    SETTEXT("ADMIN_PORT", 10, ADMIN_PORT),
    SETTEXT("PASVPORTS", 9, PASVPORTS),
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
        }),
    ROW("ROTATELOGS", 10,
        {
            static const char* const words[] = {"d", "w", "m"};
            static const int values[] = {1, 7, 31};
            p.s.ROTATELOGS = choice(rest(line), words, values, 3);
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
            if (!tail.empty()) {
                // These two keys keep their case.
                p.symbols->insert(rs("_proxy"), rs(word));
                p.symbols->insert(rs("_proxy_" + word), rs(tail));
            }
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
    ROW("REFERRAL", 8, p.s.REFERRAL = rs(unquote(rest(line)))),
    SETTEXT("LANG", 4, LANG),
};

const row group5[] = {
    ROW("ORDER PROXYPERMIT PROXYEXCLUDE", 30, removesymbol(p, "/=PROXYEXCLUDEFIRST")),
    ROW("ORDER PROXYEXCLUDE PROXYPERMIT", 30, addsymbol(p, "/=PROXYEXCLUDEFIRST", "")),
    ROW("PROXYPERMIT", 11, proxypermit(p, line, "/=PROXYPERMIT")),
    ROW("PROXYEXCLUDE", 12, proxypermit(p, line, "/=PROXYEXCLUDE")),
};

template <size_t N> void trygroup(const row (&group)[N], ps& p, const std::string& line)
{
    for (const row& r : group)
        if (matches(line, r.word, r.length)) {
            r.handle(p, line);
            return;
        }
}

const char* const logkeys[servicelog::services] = {"LOGD ", "LOGQ ", "LOGW ", "LOGF ", "LOGN "};

} // namespace

// ---- reading the files ----

filestamp filestamp::of(const refstring& path)
{
    filestamp st;
    struct stat sb;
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
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) != 0) {
        if (n < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        data.append(buf, static_cast<size_t>(n));
        if (data.size() > maxfilesize)
            break; // a device or a runaway file named by INCLUDE
    }
    close(fd);
    return true;
}

// Appends the lines of a file to p.lines, following INCLUDE in place. A last
// line without a line feed is not used.
using filekey = std::pair<uint64_t, uint64_t>; // device, inode

static void readfile(ps& p, const std::string& file, std::vector<filekey>& stack)
{
    std::string data;
    if (!readwhole(file, data))
        return;
    size_t pos = 0;
    for (size_t nl; (nl = data.find('\n', pos)) != std::string::npos; pos = nl + 1) {
        size_t end = nl;
        if (end > pos && data[end - 1] == '\r')
            end--;
        size_t start = pos;
        while (start < end && isws(data[start]))
            start++;
        std::string line = data.substr(start, end - start);
        if (!matches(line, "INCLUDE", 7)) {
            p.lines.push_back(std::move(line));
            continue;
        }
        std::string inc = path(rest(line));
        filestamp st = filestamp::of(rs(inc));
        if (!st.exists)
            continue;
        p.included[inc] = st;
        filekey key{st.device, st.inode};
        if (stack.size() >= maxincludedepth || std::find(stack.begin(), stack.end(), key) != stack.end()) {
            p.errors.push_back("INCLUDE " + inc + " not read: it includes itself or nests too deep");
            continue;
        }
        stack.push_back(key);
        readfile(p, inc, stack);
        stack.pop_back();
    }
}

int configfile::readlines(parsestate& p)
{
    std::vector<filekey> stack{{p.ownstamp.device, p.ownstamp.inode}};
    readfile(p, configpath.c_str(), stack);
    return static_cast<int>(p.lines.size());
}

void configfile::pass1(parsestate& p)
{
    p.depth = 0;
    for (const std::string& line : p.lines) {
        if (matches(line, "<VHOST", 6) || matches(line, "<VUSER", 6) || matches(line, "<VDIR", 5))
            p.depth++;
        else if (matches(line, "</VHOST>", 8) || matches(line, "</VUSER>", 8) || matches(line, "</VDIR>", 7))
            p.depth--;

        // Pass 2 runs under lock 0: its PERMIT and EXCLUDE names are looked
        // up now, wherever they stand.
        if (!p.quick && (matches(line, "PERMIT", 6) || matches(line, "EXCLUDE", 7))) {
            std::string v = restof(line);
            if (!v.empty() && v.find('*') == std::string::npos && !endsindigit(v))
                lookup(p, v);
        }

        if (p.depth != 0)
            continue;
        trygroup(group1, p, line);
        trygroup(group2, p, line);
        trygroup(group3, p, line);
        trygroup(group4, p, line);
        trygroup(group5, p, line);

        if (p.service >= 0 && p.service < servicelog::services && matches(line, logkeys[p.service], 5)) {
            servicelog& logs = servicelog::of(p.service);
            if (logs.isopen())
                continue;
            // Cleaned as every path: a trailing blank or the closing quote
            // of a quoted name would otherwise end up in the file names.
            refstring value = rs(path(rest(line)));
            {
                lockguard g(0);
                logpath = value;
            }
            time_t now = logclock();
            logs.rotate(value, p.s.ROTATELOGS, now);
            logs.stream(true, true, now) << "Started\n";
        }
    }
}
