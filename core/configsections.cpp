// Pass 2: the scoped sections <VHOST, <VUSER and <VDIR and the keys they
// write. Runs under lock 0 on the live tables, right after the side files
// were reloaded, so that AUTH expansions and ALIAS entries see the new
// aliases; every name it needs was looked up before the lock was taken.
#include <cctype>

#include "core/configparse.h"

using ps = configfile::parsestate;
using namespace configtext;

namespace {

// The name of an opening tag: after the tag word and white space, up to '>'
// or the end of the line, at most 255 characters, trailing blanks removed.
refstring tagname(const std::string& line, size_t taglength)
{
    // For "<VUSER joe >" with taglength 6 the blank is skipped, the text up to '>' is "joe " and
    // the result is "joe". A tag without a name gives an empty text, which pass2 cannot tell from
    // a section that is not open.
    size_t i = taglength;
    while (i < line.size() && isws(line[i]))
        i++;
    size_t end = line.find('>', i);
    if (end == std::string::npos)
        end = line.size();
    std::string name = line.substr(i, std::min<size_t>(end - i, 255));
    return rs(trim(name));
}

// Builds the keys of the symbol table from the names of the open sections. With host "h", user
// "~joe" and directory "/pub", s3() is "h~joe/pub" and an INDEX line is stored under
// "h~joe/pub/=INDEX"; tilde() puts one more '~' after the host, giving "h~~joe/pub". Names that
// are not open add nothing, so outside the sections the key is plain "/=INDEX". The object holds
// references, so a change to p.host, p.user or p.dir shows in the next key.
struct scope {
    configfile& cf;
    ps& p;
    std::string s1() const { return p.host.c_str(); }
    std::string s2() const { return s1() + p.user.c_str(); }
    std::string s3() const { return s2() + p.dir.c_str(); }
    // host, '~', user, directory: the key of the users of AUTH rows.
    std::string tilde() const { return s1() + "~" + p.user.c_str() + p.dir.c_str(); }

    // The key is lower-cased here and in remove, so a look-up must use lower case too; the value
    // keeps its case.
    void add(const std::string& key, const std::string& value) { cf.symbols->insert(rs(lower(key)), rs(value)); }
    void remove(const std::string& key) { cf.symbols->remove(rs(lower(key))); }

    void permit(const std::string& line, const char* name)
    {
        std::string v = trim(rest(line));
        if (v.empty())
            return;
        add(s3() + name, v);
        // A value with '*' or ending in a digit is taken as a pattern or a number and stored just
        // as written, as is everything in quick mode. Calling back() relies on the test for an
        // empty value above.
        if (p.quick || v.find('*') != std::string::npos || isdigit(static_cast<unsigned char>(v.back())))
            return;
        auto it = p.resolved.find(v);
        if (it != p.resolved.end() && !it->second.equals("0.0.0.0"))
            add(s3() + name, it->second.c_str());
    }

    // The users of an AUTH, MAUTH or XAUTH row, expanded through the aliases.
    void users(const std::string& line, const char* name, const char* tildename)
    {
        std::string v = trim(rest(line));
        stringlist names;
        if (!v.empty())
            cf.expandalias(names, rs(v), 1);
        // When the expansion yields nothing, the text itself is stored as the one user. A line
        // with no value therefore writes an empty entry, the same as nousers does.
        if (names.count() == 0)
            names.pushback(rs(v));
        stringlistiter it(names);
        refstring user;
        // A name goes under two keys, one for the directory and one with the extra '~'. AUTH uses
        // "/=AUTH" for the first and "/=MAUTH" for the second.
        while (it.next(user)) {
            add(s3() + name, user.c_str());
            add(tilde() + tildename, user.c_str());
        }
    }

    void nousers(const char* name, const char* tildename)
    {
        // An empty value is written rather than the key removed, so the row exists and names
        // nobody.
        add(s3() + name, "");
        add(tilde() + tildename, "");
    }
};

struct sectionrow {
    const char* word;
    size_t length;
    void (*handle)(scope& sc, const std::string& line);
};

// The lambda captures nothing, which lets it convert to the plain function pointer in sectionrow.
// The body is variadic because its statements contain commas, and the casts to void quiet warnings
// in rows that leave a parameter unused.
#define SROW(word, len, ...) {word, len, [](scope & sc, const std::string& line) { (void)sc; (void)line; __VA_ARGS__; }}
#define S1PATH(word, len, name) SROW(word, len, sc.add(sc.s1() + name, path(rest(line))))
#define S2PATH(word, len, name) SROW(word, len, sc.add(sc.s2() + name, path(rest(line))))
// Stores the first word after the keyword; the remainder goes into t and is dropped.
#define SHORTWORD(word, len, name)                                                                                     \
    SROW(word, len, std::string w, t; wordrest(line, w, t, 19); sc.add(sc.s2() + name, w))

// The order of rows matters, because pass2 stops at the first match. "DIRLIST 0" has to stand
// before the bare "DIRLIST", which would otherwise take that line and store "1". The NODIRLIST
// rows write the same key with the opposite value. ALIAS also changes p.user, so rows after it in
// that section are keyed by the new user.
const sectionrow sectionkeys[] = {
    SROW("ALIAS", 5,
         {
             std::string v = trim(rest(line));
             std::string user = sc.p.user.c_str();
             std::string key = (user.empty() ? user : user.substr(1)) + "@" + sc.p.host.c_str();
             sc.cf.virtusers.insert(rs(lower(key)), rs(v));
             sc.p.user = rs(v);
         }),
    S1PATH("FILTER", 6, "/=FILTER"),
    S1PATH("ACTION", 6, "/=ACTION"),
    SROW("DIRLIST 1", 9, sc.add(sc.s3() + "/=DIRLIST", "1")),
    SROW("DIRLIST 0", 9, sc.add(sc.s3() + "/=DIRLIST", "0")),
    SROW("DIRLIST", 7, sc.add(sc.s3() + "/=DIRLIST", "1")),
    SROW("NODIRLIST 1", 11, sc.add(sc.s3() + "/=DIRLIST", "0")),
    SROW("NODIRLIST 0", 11, sc.add(sc.s3() + "/=DIRLIST", "1")),
    SROW("NODIRLIST", 9, sc.add(sc.s3() + "/=DIRLIST", "0")),
    SROW("USERCGI 1", 9, sc.add(sc.s2() + "/=USERCGI", "1")),
    SROW("USERCGI 0", 9, sc.add(sc.s2() + "/=USERCGI", "0")),
    SROW("USERCGI", 7, sc.add(sc.s2() + "/=USERCGI", "1")),
    SROW("NOUSERCGI 1", 11, sc.add(sc.s1() + "/=USERCGI", "0")),
    SROW("NOUSERCGI 0", 11, sc.add(sc.s1() + "/=USERCGI", "1")),
    SROW("NOUSERCGI", 9, sc.add(sc.s1() + "/=USERCGI", "0")),
    S2PATH("WWWROOT", 7, "/=WWWROOT"),
    S2PATH("FTPROOT", 7, "/=FTPROOT"),
    S2PATH("TFTPROOT", 8, "/=TFTPROOT"),
    S2PATH("CGIROOT", 7, "/=CGIROOT"),
    S2PATH("USERROOT", 8, "/=USERROOT"),
    S2PATH("MAILBOX", 7, "/=MAILBOX"),
    S2PATH("NEWSBOX", 7, "/=NEWSBOX"),
    S2PATH("SHAREDBOX", 9, "/=SHAREDBOX"),
    S2PATH("SCRIPTBOX", 9, "/=SCRIPTBOX"),
    S2PATH("SYSTEMBOX", 9, "/=SYSTEMBOX"),
    SHORTWORD("SIZELIMIT", 9, "/=SIZELIMIT"),
    SHORTWORD("MBOXLIMIT", 9, "/=MBOXLIMIT"),
    SHORTWORD("RCPTLIMIT", 9, "/=RCPTLIMIT"),
    SROW("REFERRAL", 8, sc.add(sc.s2() + "/=REFERRAL", rest(line))),
    SROW("DIRECTORY", 9, sc.add(sc.s3() + "/=DIRECTORY", path(rest(line)))),
    SROW("AUTH", 4, sc.users(line, "/=AUTH", "/=MAUTH")),
    SROW("NOAUTH", 6, sc.nousers("/=AUTH", "/=MAUTH")),
    SROW("MAUTH", 5, sc.users(line, "/=MAUTH", "/=MAUTH")),
    SROW("NOMAUTH", 7, sc.nousers("/=MAUTH", "/=MAUTH")),
    SROW("XAUTH", 5, sc.users(line, "/=XAUTH", "/=XAUTH")),
    SROW("NOXAUTH", 7, sc.nousers("/=XAUTH", "/=XAUTH")),
};

} // namespace

bool sectionkeyword(const std::string& line)
{
    // Tests the same table that pass2 runs, so a row added there is recognised here as well.
    // Whether a section is open plays no part.
    for (const sectionrow& r : sectionkeys)
        if (matches(line, r.word, r.length))
            return true;
    return false;
}

bool accesskeyword(const std::string& line)
{
    // These words repeat the access group of pass2, so a keyword added to one has to be added to
    // the other.
    for (const char* word : {"ORDER PERMIT EXCLUDE", "ORDER EXCLUDE PERMIT", "PERMIT", "EXCLUDE", "ALLOW", "INDEX"})
        if (matches(line, word))
            return true;
    return false;
}

void configfile::pass2(parsestate& p)
{
    scope sc{*this, p};
    p.depth = 0;
    p.host = p.user = p.dir = refstring("");
    // A line is tried against the section tags, then the access keywords, then the section table.
    // The tags change the names from which scope builds its keys, so the order of lines decides
    // where a value lands.
    for (const std::string& line : p.lines) {
        // Section group: an opening tag of a kind already open changes nothing.
        if (matches(line, "<VHOST", 6)) {
            if (p.host.isempty()) {
                p.host = tagname(line, 6);
                p.user = p.dir = refstring("");
                p.depth++;
            }
        } else if (matches(line, "<VUSER", 6)) {
            if (p.user.isempty()) {
                refstring name = tagname(line, 6);
                // The user is kept with a leading '~', so "<VUSER joe>" and "<VUSER ~joe>" mean
                // the same, and the mark separates host from user in the key.
                p.user = name.c_str()[0] == '~' ? name : "~" + name;
                p.dir = refstring("");
                p.depth++;
            }
        } else if (matches(line, "<VDIR", 5)) {
            if (p.dir.isempty()) {
                p.dir = tagname(line, 5);
                // A directory starts with these methods, and an ALLOW line inside the section
                // replaces them.
                sc.add(sc.s3() + "/=ALLOW", "HEAD+GET+POST");
                p.depth++;
            }
        } else if (matches(line, "</VDIR>", 7)) {
            p.dir = refstring("");
            p.depth--;
        } else if (matches(line, "</VUSER>", 8)) {
            p.user = refstring("");
            p.depth--;
        } else if (matches(line, "</VHOST>", 8)) {
            p.host = p.user = p.dir = refstring("");
            p.depth--;
        }

        // Access group, in sections or not.
        if (matches(line, "ORDER PERMIT EXCLUDE", 20))
            sc.remove(sc.s3() + "/=EXCLUDEFIRST");
        else if (matches(line, "ORDER EXCLUDE PERMIT", 20))
            sc.add(sc.s3() + "/=EXCLUDEFIRST", "");
        else if (matches(line, "PERMIT", 6))
            sc.permit(line, "/=PERMIT");
        else if (matches(line, "EXCLUDE", 7))
            sc.permit(line, "/=EXCLUDE");

        if (matches(line, "ALLOW", 5)) {
            // The old entry is removed first so that the default written by <VDIR does not stay
            // beside the new list.
            sc.remove(sc.s3() + "/=ALLOW");
            sc.add(sc.s3() + "/=ALLOW", trim(rest(line)));
        } else if (matches(line, "INDEX", 5))
            sc.add(sc.s3() + "/=INDEX", trim(rest(line)));

        // Outside the sections the table is skipped, since its rows would write keys that belong
        // to no host. The access lines above have already been handled by then.
        if (p.depth == 0)
            continue;
        for (const sectionrow& r : sectionkeys)
            if (matches(line, r.word, r.length)) {
                r.handle(sc, line);
                break;
            }
    }
}
