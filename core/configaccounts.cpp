// Accounts: reading and writing the accounts file, and the account
// operations on the process-wide table. Every table access holds lock 0.
#include <atomic>
#include <cstring>
#include <map>
#include <string>
#include <strings.h>
#include <vector>

#include "core/accountsfile.h"
#include "core/configfile.h"
#include "core/locks.h"
#include "core/passwordcheck.h"
#include "core/userrecord.h"
#include "platform/nativepath.h"
#include "platform/pamlogon.h"

namespace {

// Shared by every configuration object: successive referrals take the next
// server of a list.
std::atomic<uint32_t> referralcounter{0};

refstring lowered(const refstring& s)
{
    refstring out = s;
    out.lower();
    return out;
}

// Text after the first '@' ("" when there is none).
refstring afterfirstat(const refstring& name)
{
    const char* s = name.c_str();
    const char* at = std::strchr(s, '@');
    return at ? refstring(at + 1) : refstring();
}

bool hasat(const refstring& s)
{
    return std::strchr(s.c_str(), '@') != nullptr;
}

// The alternate-names field split at ','; blanks after every character are
// skipped, so blanks inside the list vanish; empty pieces inside the list are
// kept, an empty last piece is not.
void splitaltnames(stringlist& out, const refstring& field)
{
    const char* s = field.c_str();
    std::string piece;
    for (size_t i = 0; s[i];) {
        if (s[i] == ',') {
            while (!piece.empty() && piece.back() == ' ')
                piece.pop_back();
            out.pushback(refstring(piece.c_str()));
            piece.clear();
        } else {
            piece += s[i];
        }
        i++;
        while (s[i] == ' ')
            i++;
    }
    while (!piece.empty() && piece.back() == ' ')
        piece.pop_back();
    if (!piece.empty())
        out.pushback(refstring(piece.c_str()));
}

// A stored form over 255 characters ends the scan of its line at the
// password: the account would be skipped when read and gone after the next save.
bool storablepassword(const refstring& stored)
{
    return stored.length() <= 255;
}

// Runs fn on a copy of the record under lock 0 and stores it back; 0 when
// the account does not exist.
template <typename F> int changeaccount(const refstring& name, F&& fn)
{
    refstring key = accountkey(name);
    lockguard hold(0);
    userrecord rec;
    if (!accountstable().find(key, rec))
        return 0;
    fn(rec);
    accountstable().insert(key, rec);
    return 1;
}

// Copies the record out under lock 0; 0 when absent.
int findaccount(const refstring& name, userrecord& rec)
{
    refstring key = accountkey(name);
    lockguard hold(0);
    return accountstable().find(key, rec);
}

struct accountentry {
    refstring name;
    userrecord rec;
};

// The account lines of a file's text, in file order.
std::vector<accountentry> parseaccounts(const std::string& data)
{
    std::vector<accountentry> entries;
    size_t start = 0;
    while (start < data.size()) {
        size_t end = data.find('\n', start);
        size_t next = end == std::string::npos ? data.size() : end + 1;
        if (end == std::string::npos)
            end = data.size(); // a last line without a line feed is read too
        if (end > start && data[end - 1] == '\r')
            end--;
        accountentry e;
        if (parseaccountline(data.data() + start, end - start, e.name, e.rec))
            entries.push_back(e);
        start = next;
    }
    return entries;
}

// Account key -> the line the file holds for it.
using accountlines = std::map<std::string, std::string>;

// The accounts file as this process last read or wrote it, under lock 0:
// what a save compares the table with to find its own changes.
struct accountsstate {
    std::string path; // native path
    filestamp stamp;
    accountlines lines;
};

accountsstate& accountsbaseline()
{
    static accountsstate state;
    return state;
}

} // namespace

void configfile::clearaccounts()
{
    lockguard hold(0);
    accountstable().clear();
    accountsbaseline() = accountsstate();
    notelookupchange();
}

void configfile::loadaccounts(const refstring& path)
{
    if (path.isempty())
        return;
    std::string native = nativepath(path.c_str());
    // The stamp before the read: a change while it reads is seen as one.
    filestamp stamp = filestamp::of(path);
    std::string data;
    if (!readaccountsfile(native, data))
        return; // the table stays as it was
    std::vector<accountentry> entries = parseaccounts(data);

    lockguard hold(0);
    skiplist<userrecord>& table = accountstable();
    table.clear();
    accountlines lines;
    for (const accountentry& e : entries) {
        const refstring& name = e.name;
        refstring key = accountkey(name);
        table.insert(key, e.rec);
        lines[key.c_str()] = formataccountline(key, e.rec, false).c_str();
        if (hasat(name)) {
            refstring domain = afterfirstat(name);
            refstring lname = lowered(name);
            virtusers.insert(lname, name.replacechar('@', '|'));
            stringlist alts;
            splitaltnames(alts, e.rec.altnames);
            refstring alt;
            while (alts.popfront(alt))
                if (!alt.isempty() && !hasat(alt))
                    virtusers.insert(lowered(alt + "@" + domain), lname);
            if (e.rec.catchall != 0)
                virtdomains.insert(lowered(domain), lname);
        }
        // Keyed with the name as callers pass it (with '@'), the key that
        // getreferral looks up first.
        if (!e.rec.referral.isempty() && symbols)
            symbols->insert(lowered("~" + name + "/=REFERRAL"), e.rec.referral);
    }
    accountspath = path;
    accountsbaseline() = {native, stamp, std::move(lines)};
    notelookupchange();
}

int configfile::saveaccounts()
{
    refstring path;
    {
        lockguard hold(0);
        path = accountspath;
    }
    if (path.isempty())
        return 0;
    std::string native = nativepath(path.c_str());
    // Held to the end of the write, so no other writer of this process or of
    // another comes between the re-read and the write. Lock 0 stays inside.
    accountslock lock(native);
    if (!lock.held())
        return 0;

    // Another process may have saved since this one last read or wrote the
    // file: its changes are taken in, and only what this process changed
    // since then (against the baseline) goes over them.
    filestamp ondisk = filestamp::of(path);
    bool stale;
    {
        lockguard hold(0);
        stale = !(accountsbaseline().path == native && accountsbaseline().stamp == ondisk);
    }
    std::vector<accountentry> disk;
    bool merge = false;
    if (stale && ondisk.exists) {
        std::string data;
        if (!readaccountsfile(native, data))
            return 0; // writing blind could undo the other process's save
        disk = parseaccounts(data);
        merge = true;
    }

    std::string content, backup;
    accountlines written;
    {
        lockguard hold(0);
        skiplist<userrecord>& table = accountstable();
        if (merge) {
            accountlines none;
            const accountlines& base = accountsbaseline().path == native ? accountsbaseline().lines : none;
            std::map<std::string, std::pair<std::string, userrecord>> mine;
            table.visit([&](const refstring& key, const userrecord& rec) {
                mine[key.c_str()] = {formataccountline(key, rec, false).c_str(), rec};
            });
            std::map<std::string, userrecord> merged;
            for (const accountentry& e : disk)
                merged[accountkey(e.name).c_str()] = e.rec;
            for (const auto& [key, line] : base) {
                auto m = mine.find(key);
                if (m == mine.end())
                    merged.erase(key); // removed here
                else if (m->second.first != line)
                    merged[key] = m->second.second; // changed here
            }
            for (const auto& [key, own] : mine)
                if (!base.count(key))
                    merged[key] = own.second; // added here
            table.clear();
            for (const auto& [key, rec] : merged)
                table.insert(refstring(key.c_str()), rec);
        }
        table.visit([&](const refstring& key, const userrecord& rec) {
            refstring line = formataccountline(key, rec, false);
            content += line.c_str();
            backup += formataccountline(key, rec, true).c_str();
            written[key.c_str()] = line.c_str();
        });
    }
    if (!writeaccountsfile(native, content, backup))
        return 0;
    filestamp after = filestamp::of(path);
    lockguard hold(0);
    accountsbaseline() = {native, after, std::move(written)};
    return 1;
}

int configfile::adduser(const refstring& name, const refstring& password, const refstring& owner,
                        const refstring& altnames, const refstring& fullname)
{
    // The name becomes directory names of the store and the user root.
    if (!issafeaccountname(name))
        return 0;
    userrecord rec;
    // An empty password never logs in: "{MD5}" with no digest matches nothing.
    rec.password = password.isempty() ? refstring("{MD5}") : storedpassword(password);
    if (!storablepassword(rec.password))
        return 0;
    rec.owner = owner;
    rec.altnames = altnames;
    rec.fullname = fullname.isempty() ? name : fullname;
    rec.flags = isnewfs() ? 1 : 0;
    refstring key = accountkey(name);
    lockguard hold(0);
    accountstable().insert(key, rec);
    return 1;
}

int configfile::deleteuser(const refstring& name)
{
    refstring key = accountkey(name);
    lockguard hold(0);
    return accountstable().remove(key);
}

int configfile::setaccountstate(const refstring& name, int state, int level, int catchall)
{
    // The administration view swaps 0 and 1 of the stored one.
    int stored = state == 0 ? 1 : state == 1 ? 0 : state;
    return changeaccount(name, [&](userrecord& r) {
        r.state = stored;
        r.level = level;
        r.catchall = catchall;
    });
}

int configfile::disableaccount(const refstring& name)
{
    return changeaccount(name, [](userrecord& r) { r.state = 1; });
}

int configfile::listusers(stringlist& out)
{
    lockguard hold(0);
    accountstable().visit([&](const refstring& key, const userrecord&) { out.pushback(accountnameofkey(key)); });
    return 1;
}

int configfile::listsubaccounts(stringlist& out, const refstring& owner)
{
    lockguard hold(0);
    accountstable().visit([&](const refstring& key, const userrecord& rec) {
        if (::strcasecmp(rec.owner.c_str(), owner.c_str()) == 0)
            out.pushback(accountnameofkey(key));
    });
    return 1;
}

int configfile::listaltnames(stringlist& out, const refstring& name)
{
    userrecord rec;
    if (!findaccount(name, rec))
        return 0;
    splitaltnames(out, rec.altnames);
    return 1;
}

int configfile::getlevel(const refstring& name)
{
    userrecord rec;
    return findaccount(name, rec) ? rec.level : 0;
}

namespace {

// The administrator has every right whatever the record says: the ROOT name
// itself or followed by '@' (compared exactly).
bool isrootname(const refstring& name, const refstring& root)
{
    return name.equals(root.c_str()) || name.equals((root + "@").c_str());
}

} // namespace

uint32_t configfile::getrights(const refstring& name)
{
    userrecord rec;
    if (!findaccount(name, rec) || isrootname(name, setting(&configsettings::ROOT)))
        return 0xffffffffu;
    return rec.rights;
}

int configfile::setrights(const refstring& name, uint32_t mask)
{
    return changeaccount(name, [&](userrecord& r) {
        r.rights = mask;
        if (r.subrights == 0)
            r.subrights = mask;
    });
}

uint32_t configfile::getsubrights(const refstring& name)
{
    userrecord rec;
    if (!findaccount(name, rec) || isrootname(name, setting(&configsettings::ROOT)))
        return 0xffffffffu;
    return rec.subrights;
}

int configfile::setsubrights(const refstring& name, uint32_t mask)
{
    return changeaccount(name, [&](userrecord& r) { r.subrights = mask; });
}

uint32_t configfile::getuserflags(const refstring& name)
{
    userrecord rec;
    return findaccount(name, rec) ? rec.flags : 0;
}

int configfile::setuserflags(const refstring& name, uint32_t flags)
{
    return changeaccount(name, [&](userrecord& r) { r.flags = flags; });
}

int configfile::setpassword(const refstring& name, const refstring& password)
{
    // An empty password would let anyone in.
    if (password.isempty())
        return 0;
    refstring stored = storedpassword(password);
    if (!storablepassword(stored))
        return 0;
    return changeaccount(name, [&](userrecord& r) { r.password = stored; });
}

int configfile::getpassword(refstring& out, const refstring& name)
{
    userrecord rec;
    int found = findaccount(name, rec);
    out = found ? rec.password : refstring("");
    return found;
}

int configfile::getcatchall(const refstring& name)
{
    userrecord rec;
    return findaccount(name, rec) ? rec.catchall : 0;
}

int configfile::getquota(const refstring& name, uint32_t& quota1, uint32_t& quota2)
{
    userrecord rec;
    if (!findaccount(name, rec))
        return 0;
    quota1 = rec.quota1;
    quota2 = rec.quota2;
    return 1;
}

int configfile::setquota(const refstring& name, uint32_t quota1, uint32_t quota2)
{
    return changeaccount(name, [&](userrecord& r) {
        r.quota1 = quota1;
        r.quota2 = quota2;
        if (r.subquota1 == 0)
            r.subquota1 = quota1;
        if (r.subquota2 == 0)
            r.subquota2 = quota2;
    });
}

int configfile::getsubquota(const refstring& name, uint32_t& quota1, uint32_t& quota2)
{
    userrecord rec;
    if (!findaccount(name, rec))
        return 0;
    quota1 = rec.subquota1;
    quota2 = rec.subquota2;
    return 1;
}

int configfile::setsubquota(const refstring& name, uint32_t quota1, uint32_t quota2)
{
    return changeaccount(name, [&](userrecord& r) {
        r.subquota1 = quota1;
        r.subquota2 = quota2;
    });
}

int configfile::setaltnames(const refstring& name, const refstring& altnames)
{
    return changeaccount(name, [&](userrecord& r) { r.altnames = altnames; });
}

int configfile::getaltnames(refstring& out, const refstring& name)
{
    userrecord rec;
    int found = findaccount(name, rec);
    out = found ? rec.altnames : refstring("");
    return found;
}

int configfile::checkpassword(const refstring& name, const refstring& password)
{
    if (LOGONNT) {
        // System logins replace the accounts table; the logon domain of the
        // other system has no counterpart here.
        refstring user = name.replacechar('@', '|');
        return pamlogon(user.c_str(), password.c_str());
    }
    userrecord rec;
    if (findaccount(name, rec) && rec.state != 1 && matchstoredpassword(rec.password, password) > 0)
        return 1;
    // Sessions reload on a timer, the administration pages change the file at
    // once: a just-changed password must not fail until the next reload.
    if (accountspath.isempty())
        return 0;
    filestamp now = filestamp::of(accountspath);
    if (!now.exists || now == accountsstamp)
        return 0;
    load(SERVICE, 0);
    if (!findaccount(name, rec) || rec.state == 1)
        return 0;
    return matchstoredpassword(rec.password, password);
}

int configfile::getaccountstate(const refstring& name)
{
    userrecord rec;
    if (!findaccount(name, rec))
        return 0;
    return rec.state == 0 ? 1 : rec.state == 1 ? 0 : rec.state;
}

int configfile::userexists(const refstring& name)
{
    userrecord rec;
    return findaccount(name, rec);
}

int configfile::getfullname(refstring& out, const refstring& name)
{
    userrecord rec;
    int found = findaccount(name, rec);
    out = found ? rec.fullname : refstring("");
    return found;
}

int configfile::getreferral(refstring& out, const refstring& name)
{
    refstring value = "~" + name + "/=REFERRAL";
    if (!getsymbol(value)) {
        value = refstring();
        if (hasat(name)) {
            value = afterfirstat(name) + "/=REFERRAL";
            if (!getsymbol(value))
                value = refstring();
        }
        if (value.isempty())
            value = setting(&configsettings::REFERRAL);
    }
    out = pickroundrobin(value, referralcounter);
    return out.isempty() ? 0 : 1;
}

refstring pickroundrobin(const refstring& list, std::atomic<uint32_t>& counter)
{
    std::vector<std::string> pieces;
    const char* s = list.c_str();
    std::string piece;
    auto finish = [&](bool last) {
        while (!piece.empty() && piece.back() == ' ')
            piece.pop_back();
        if (!last || !piece.empty())
            pieces.push_back(piece);
        piece.clear();
    };
    for (size_t i = 0; s[i]; i++) {
        if (s[i] == ',') {
            finish(false);
            while (s[i + 1] == ' ')
                i++;
        } else {
            piece += s[i];
        }
    }
    finish(true);
    if (pieces.empty())
        return list;
    uint32_t n = counter.fetch_add(1) + 1;
    return refstring(pieces[n % pieces.size()].c_str());
}
