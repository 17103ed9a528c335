// Aliases, virtual users, virtual domains and .forward files.
#include <cctype>
#include <cstring>
#include <ostream>
#include <string>
#include <strings.h>

#include "core/accountsfile.h"
#include "core/configfile.h"
#include "core/locks.h"
#include "core/servicelog.h"
#include "core/userrecord.h"
#include "platform/nativepath.h"

namespace {

refstring lowered(const refstring& s)
{
    refstring out = s;
    out.lower();
    return out;
}

bool isspacechar(char c)
{
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

// Calls fn(line, length) for every line of a file, the last one also when it
// has no line feed; a CR before the LF is dropped. 0 when it cannot be read.
template <typename F> int eachline(const refstring& path, F&& fn)
{
    std::string data;
    if (path.isempty() || !readaccountsfile(nativepath(path.c_str()), data))
        return 0;
    size_t start = 0;
    while (start < data.size()) {
        size_t end = data.find('\n', start);
        size_t next = end == std::string::npos ? data.size() : end + 1;
        if (end == std::string::npos)
            end = data.size();
        if (end > start && data[end - 1] == '\r')
            end--;
        fn(std::string(data, start, end - start));
        start = next;
    }
    return 1;
}

// A target list: trailing blanks dropped, split at ','; white space after a
// comma is skipped, a blank before one belongs to the target. Empty targets
// are dropped.
template <typename F> void eachtarget(std::string list, F&& fn)
{
    while (!list.empty() && list.back() == ' ')
        list.pop_back();
    size_t start = 0;
    for (;;) {
        size_t comma = list.find(',', start);
        std::string target = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (!target.empty())
            fn(refstring(target.c_str()));
        if (comma == std::string::npos)
            break;
        start = comma + 1;
        while (start < list.size() && isspacechar(list[start]))
            start++;
    }
}

// One expansion (an outside call of expandalias or expandvirtuser and every
// call it makes) nests at most this deep; the count is the thread's own, so
// expansions of different threads do not add up.
constexpr int maxexpansiondepth = 100;
thread_local int expansiondepth = 0;
// Set when a branch reached the depth limit: an alias loop. The whole
// expansion then fails, rather than answering success with the looping
// branch silently gone.
thread_local bool expansionlooped = false;

// True when a call must answer 0 at once.
bool expansionblocked()
{
    if (expansiondepth >= maxexpansiondepth)
        expansionlooped = true;
    return expansionlooped && expansiondepth > 0;
}

class expansionscope {
public:
    explicit expansionscope(stringlist& list) : out(list), mark(list.count()), outer(expansiondepth == 0)
    {
        if (outer)
            expansionlooped = false;
        expansiondepth++;
    }
    ~expansionscope() { expansiondepth--; }
    expansionscope(const expansionscope&) = delete;
    expansionscope& operator=(const expansionscope&) = delete;

    // The outside call of a looping expansion takes back what it appended
    // and answers 0; everyone else answers as computed.
    int finish(int answer)
    {
        if (!outer || !expansionlooped)
            return answer;
        while (out.count() > mark)
            out.dropback();
        expansionlooped = false;
        return 0;
    }

private:
    stringlist& out;
    uint32_t mark;
    bool outer;
};

void debugline(const configfile& config, const char* kind, const refstring& from, const refstring& to)
{
    if (config.verbosity() > 0)
        errlog() << "DEBUG: " << kind << " '" << logescape(from) << "' --> '" << logescape(to) << "'\n" << std::flush;
}

} // namespace

void configfile::loadaliases(const refstring& path)
{
    lockguard hold(0);
    aliases.clear();
    eachline(path, [&](const std::string& line) {
        if (line.empty() || line[0] == '#')
            return;
        size_t colon = line.find(':');
        if (colon == std::string::npos || colon > 255)
            return;
        std::string name = line.substr(0, colon);
        while (!name.empty() && name.back() == ' ')
            name.pop_back();
        if (name.empty())
            return;
        size_t start = colon + 1;
        while (start < line.size() && isspacechar(line[start]))
            start++;
        refstring key = lowered(refstring(name.c_str()));
        eachtarget(line.substr(start), [&](const refstring& target) { aliases.insert(key, target); });
    });
    notelookupchange();
}

void configfile::loadvirtusers(const refstring& path)
{
    lockguard hold(0);
    virtusers.clear();
    virtdomains.clear();
    eachline(path, [&](const std::string& line) {
        if (line.empty() || line[0] == '#')
            return;
        size_t start = 0;
        while (start < line.size() && isspacechar(line[start]))
            start++;
        size_t end = start;
        while (end < line.size() && !isspacechar(line[end]))
            end++;
        if (end == start || end - start > 255)
            return;
        std::string word = line.substr(start, end - start);
        while (end < line.size() && isspacechar(line[end]))
            end++;
        if (end >= line.size())
            return; // a key without targets
        refstring key = lowered(refstring(word.c_str()));
        skiplist<refstring>* table = &virtusers;
        if (!std::strchr(key.c_str(), '@')) {
            table = &aliases;
        } else if (key.c_str()[0] == '@') {
            key = refstring(key.c_str() + 1);
            if (key.isempty())
                return; // "@" alone names no domain
            table = &virtdomains;
        }
        eachtarget(line.substr(end), [&](const refstring& target) { table->insert(key, target); });
    });
    notelookupchange();
}

int configfile::getalias(refstring& address)
{
    lockguard hold(0);
    return aliases.find(lowered(address), address);
}

int configfile::getvirtuser(refstring& address)
{
    lockguard hold(0);
    return virtusers.find(lowered(address), address);
}

int configfile::expandvirtuser(stringlist& out, const refstring& address, int trydomain)
{
    if (expansionblocked())
        return 0;
    expansionscope scope(out);
    stringlist targets;
    const char* kind = "virtuser";
    {
        lockguard hold(0);
        virtusers.findall(targets, lowered(address));
    }
    if (targets.empty() && trydomain) {
        refstring domain = lowered(domainpartof(address));
        if (!domain.isempty()) {
            lockguard hold(0);
            virtdomains.findall(targets, domain);
        }
        kind = "virtdomain";
    }
    int found = static_cast<int>(targets.count());
    refstring target;
    while (targets.popfront(target)) {
        debugline(*this, kind, address, target);
        // A target that names the address itself is final (a domain's
        // catch-all pointing into the same domain).
        if (::strcasecmp(target.c_str(), address.c_str()) == 0) {
            out.pushback(target);
            continue;
        }
        if (!expandvirtuser(out, target, 1))
            out.pushback(target);
    }
    return scope.finish(found);
}

int configfile::expandalias(stringlist& out, const refstring& address, int addself)
{
    if (expansionblocked())
        return 0;
    expansionscope scope(out);
    // A virtual user wins over an alias; virtual domains are not tried for
    // the address itself.
    if (expandvirtuser(out, address, 0))
        return scope.finish(1);
    refstring local = localpartof(address);
    stringlist targets;
    {
        lockguard hold(0);
        aliases.findall(targets, lowered(local));
    }
    if (targets.empty()) {
        if (addself)
            out.pushback(address);
        return scope.finish(addself);
    }
    int answer = static_cast<int>(targets.count());
    refstring target;
    while (targets.popfront(target)) {
        debugline(*this, "alias", address, target);
        // The same name in another domain is no loop.
        if (::strcasecmp(localpartof(target).c_str(), local.c_str()) == 0) {
            out.pushback(target);
            continue;
        }
        if (expandvirtuser(out, target, 1) || expandalias(out, target, addself))
            answer++;
    }
    return scope.finish(answer);
}

int configfile::expandforward(stringlist& out, const refstring& user, const refstring& maildomain)
{
    refstring name = user.replacechar('|', '@');
    if (!issafeaccountname(name))
        return 0;
    // A web-host section's user root for the domain, else the user's own
    // (fanned-out) root.
    refstring root = maildomain + "/=USERROOT";
    if (maildomain.isempty() || !getsymbol(root))
        getuserrootdir(root, user);
    if (root.isempty())
        return 0; // without a user root there is no user directory (not "/user")
    refstring path = root + "/" + name + "/.forward";
    refstring defaultdomain = setting(&configsettings::DEFAULT);
    int count = 0;
    eachline(path, [&](std::string line) {
        while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r'))
            line.pop_back();
        if (line.empty())
            return;
        refstring target(line.c_str());
        count++;
        if (verbosity() > 0)
            log(0) << "DEBUG: forward '" << logescape(user) << "' --> '" << logescape(target) << "'\n" << std::flush;
        refstring domain = domainpartof(target);
        if (islocaldomain(domain) || ::strcasecmp(domain.c_str(), defaultdomain.c_str()) == 0)
            expandalias(out, target, 1);
        else
            out.pushback(target);
    });
    return count;
}
