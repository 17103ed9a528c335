// FTP paths and rights: a client's virtual path to a root directory and a
// path beneath it, and who may read and who may change what lies there.
#include <cstring>
#include <ostream>
#include <vector>

#include "core/configfile.h"
#include "core/lists.h"
#include "core/pathcheck.h"
#include "core/servicelog.h"
#include "core/textcase.h"
#include "platform/nativepath.h"
#include "webnews/ftp/ftpsession.h"

namespace {

// Bound on the access-list values looked at for one key: alias expansion
// appends to the list being walked.
constexpr int maxlistvalues = 4096;

bool samename(const refstring& a, const refstring& b)
{
    return equalsnocase(a.c_str(), b.c_str());
}

// The configured value of a key, "" when it is not set.
bool symbolvalue(configfile& config, const std::string& key, refstring& value)
{
    value = key.c_str();
    return config.getsymbol(value) != 0;
}

std::string withoutslashes(const std::string& path)
{
    size_t i = 0;
    while (i < path.size() && path[i] == '/')
        i++;
    return path.substr(i);
}

} // namespace

std::string ftpsession::argumentof(const char* line)
{
    const char* p = line;
    while (*p && *p != ' ')
        ++p;
    while (*p == ' ')
        ++p;
    if (*p == '"')
        ++p;
    std::string a = p;
    while (!a.empty() && (a.back() == '\r' || a.back() == '\n'))
        a.pop_back();
    while (!a.empty() && a.back() == ' ')
        a.pop_back();
    while (!a.empty() && a.back() == '"')
        a.pop_back();
    if (a != "/")
        while (!a.empty() && a.back() == '/')
            a.pop_back();
    return a;
}

std::string ftpsession::virtualpathof(const std::string& argument) const
{
    std::string joined;
    if (!argument.empty() && argument[0] == '/')
        joined = argument;
    else
        joined = std::string(currentdir.c_str()) + "/" + argument;
    // Canonical form: ".." never climbs (it is dropped, as are "." and empty
    // segments), so no argument leaves the site root or a home.
    std::string out;
    size_t pos = 0;
    while (pos <= joined.size()) {
        size_t slash = joined.find('/', pos);
        if (slash == std::string::npos)
            slash = joined.size();
        std::string seg = joined.substr(pos, slash - pos);
        if (!seg.empty() && seg != "." && seg != "..")
            out += "/" + seg;
        pos = slash + 1;
    }
    return out.empty() ? "/" : out;
}

bool ftpsession::matchdomainuser(configfile& config, const refstring& entry, const refstring& site,
                                 const refstring& user)
{
    unsigned n = entry.length();
    if (n == 0 || entry.c_str()[n - 1] != '@')
        return false;
    // The configuration always holds a prefix (its default is the mail
    // host's "mail."); an FTP site's own "ftp." is stripped when it does not match.
    refstring prefix = "/=PREFIX";
    config.getsymbol(prefix);
    std::string domain = site.c_str();
    if (!prefix.isempty() && startsnocase(domain.c_str(), prefix.c_str()))
        domain.erase(0, prefix.length());
    else if (startsnocase(domain.c_str(), "ftp."))
        domain.erase(0, 4);
    // A site without a domain part names nobody.
    if (domain.empty())
        return false;
    std::string full = std::string(entry.c_str()) + domain;
    return equalsnocase(full.c_str(), user.c_str());
}

ftptarget ftpsession::resolvepath(const std::string& virtualpath)
{
    ftptarget t;
    t.virtualpath = virtualpath;
    const std::string site = std::string(sitehost.c_str());
    std::string vuser, virt;
    std::string base, rest;
    refstring homeaccount;
    bool mapped = true;

    if (virtualpath.size() >= 2 && virtualpath[1] == '~') {
        // Home form: /~name/rest.
        t.home = 1;
        size_t slash = virtualpath.find('/', 2);
        std::string name = virtualpath.substr(2, slash == std::string::npos ? std::string::npos : slash - 2);
        rest = slash == std::string::npos ? "" : virtualpath.substr(slash);
        homeaccount = name.empty() ? refstring() : resolvelogin(name.c_str(), "");
        vuser = "~" + std::string(homeaccount.c_str());
        size_t second = rest.find('/', 1);
        virt = rest.substr(0, second);
        refstring dir;
        if (!symbolvalue(*config, site + "/=USERROOT", dir))
            config->getuserrootdir(dir, homeaccount);
        // The account name becomes a directory: it must be one plain name.
        std::string account = homeaccount.c_str();
        if (dir.isempty() || account.empty() || !issafename(account) || account.find('\\') != std::string::npos) {
            mapped = false;
        } else {
            base = nativepath(dir.c_str()) + "/" + account;
            if (samename(user, homeaccount)) {
                t.readonly = 0;
            } else if (samename(user, config->setting(&configsettings::ROOT))) {
                t.readonly = 0;
            } else {
                base += "/public_ftp";
            }
        }
    } else {
        // Plain form: /virt/rest.
        size_t second = virtualpath.find('/', 1);
        virt = virtualpath.size() > 1 ? virtualpath.substr(0, second) : "";
        rest = second == std::string::npos ? "" : virtualpath.substr(second);
        refstring dir;
        if (!virt.empty() && (symbolvalue(*config, site + virt + "/=DIRECTORY", dir) ||
                              symbolvalue(*config, virt + "/=DIRECTORY", dir))) {
            base = nativepath(dir.c_str());
        } else {
            if (!symbolvalue(*config, site + "/=FTPROOT", dir))
                dir = config->setting(&configsettings::FTPROOT);
            base = nativepath(dir.c_str());
            rest = virtualpath;
        }
        if (dir.isempty())
            mapped = false;
    }
    if (config->VERBOSE > 2)
        config->log(1) << "vhost='" << logescape(site.c_str()).c_str() << "', vuser='"
                       << logescape(vuser.c_str()).c_str() << "', virt='" << logescape(virt.c_str()).c_str()
                       << "', mask='" << logescape((base + rest).c_str()).c_str() << "'\n";

    // Rights: the last key set in the order decides.
    const std::string keys[5] = {virt, site + virt, vuser + virt, site + vuser, site + vuser + virt};
    auto decide = [&](const char* word) -> int {
        int refused = -1; // -1: no key set
        for (const std::string& k : keys) {
            stringlist values;
            if (!config->getsymbols(values, (k + word).c_str()))
                continue;
            refused = 1;
            refstring v, last;
            int taken = 0;
            while (taken++ < maxlistvalues && values.popfront(v)) {
                last = v;
                if ((samename(v, user) || v == "*" || matchdomainuser(*config, v, sitehost, user)) &&
                    config->userexists(user)) {
                    refused = 0;
                    break;
                }
                // An alias stands for its members: they join the values to take.
                if (!v.isempty())
                    config->expandalias(values, v, 0);
            }
            if (refused && last.isempty())
                refused = 0;
        }
        return refused;
    };
    if (decide("/=AUTH") == 1)
        t.denied = 1;
    if (decide("/=MAUTH") == 0)
        t.readonly = 0;
    if (samename(user, config->setting(&configsettings::ROOT)))
        t.readonly = t.denied = 0;
    if (t.home && !(config->getrights(homeaccount) & 8))
        t.readonly = t.denied = 1;

    if (!mapped) {
        t.readonly = t.denied = 1;
        return t;
    }
    t.root = base;
    t.relative = withoutslashes(rest);
    t.local = t.relative.empty() ? base : base + "/" + t.relative;
    return t;
}

ftptarget ftpsession::target()
{
    return resolvepath(virtualpathof(argumentof(linebuffer)));
}
