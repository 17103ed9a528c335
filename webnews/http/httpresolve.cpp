// Request resolution: which site, user and directory a request names, who
// may have it (PERMIT and EXCLUDE, AUTH, XAUTH and MAUTH, ALLOW), where it
// lives on disk and what kind of target it is.
//
// The URL path is decoded once, split at '/' and '\', and loses its empty
// and "." segments before anything looks at it, so "/%70rivate/x" and
// "//private/x" meet the rules of /private; a ".." segment or a control
// byte ends the request as 404. Nothing is opened before the 401, 403 and
// 405 decisions, and then only beneath the chosen root.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>

#include "core/configfile.h"
#include "core/lists.h"
#include "core/loginpenalty.h"
#include "core/pathcheck.h"
#include "core/servicelog.h"
#include "core/urlcodec.h"
#include "platform/nativepath.h"
#include "platform/beneath.h"
#include "webnews/http/httpsession.h"
#include "webnews/http/openfiles.h"
#include "webnews/http/rootdirs.h"
#include "webnews/http/sitepermit.h"

namespace {

// Bound on the entries an AUTH list walk looks at (aliases may loop).
constexpr int maxauthentries = 4096;
constexpr uint32_t webright = 4;

std::string joined(const std::vector<std::string>& parts, size_t from)
{
    std::string out;
    for (size_t i = from; i < parts.size(); i++) {
        out += '/';
        out += parts[i];
    }
    return out;
}

// What a request without credentials is asked for (see authenticate).
struct authmemo {
    static constexpr size_t maximum = 1024; // keys hold request text (the host)
    uint64_t version = ~uint64_t(0);
    std::unordered_map<std::string, int> required; // -1: no list names the target
};

} // namespace

int httpsession::findsymbol(const std::string& key, std::string& value)
{
    return config->getsymbol(std::string_view(key.c_str()), value);
}

bool httpsession::matchprefixedaccount(const std::string& entry, const std::string& account)
{
    if (entry.empty() || entry.back() != '@')
        return false;
    std::string prefix;
    if (!findsymbol("/=PREFIX", prefix))
        prefix = "www.";
    std::string domain = host;
    if (!prefix.empty() && strncasecmp(domain.c_str(), prefix.c_str(), prefix.size()) == 0)
        domain = domain.substr(prefix.size());
    return strcasecmp((entry + domain).c_str(), account.c_str()) == 0;
}

int httpsession::permitted(const std::string& vhost, const std::string& vuser, const std::string& vdir)
{
    const std::string forms[4] = {"", vuser + vdir, vhost + vuser, vhost + vuser + vdir};
    return sitepermits(*this, forms, 4);
}

bool httpsession::keyparts(const std::vector<std::string>& segs, std::string& username, std::string& vuser,
                           std::string& vdir)
{
    bool userpath = !segs.empty() && segs[0].size() > 1 && segs[0][0] == '~';
    username = userpath ? segs[0].substr(1) : "";
    vuser = userpath ? "~" + username : "";
    size_t first = userpath ? 1 : 0;
    vdir.clear();
    if (segs.size() > first && !(segs.size() - first == 1 && segs[first].find('.') != std::string::npos))
        vdir = "/" + segs[first];
    return userpath;
}

bool httpsession::openwithoutcredentials(const std::string& urlpath)
{
    std::vector<std::string> segs;
    size_t start = 0;
    while (start <= urlpath.size()) {
        size_t end = urlpath.find('/', start);
        if (end == std::string::npos)
            end = urlpath.size();
        std::string seg = urlpath.substr(start, end - start);
        if (!seg.empty() && seg != ".")
            segs.push_back(seg);
        start = end + 1;
    }
    std::string username, vuser, vdir;
    keyparts(segs, username, vuser, vdir);
    if (!permitted(host, vuser, vdir))
        return false;
    const std::string forms[4] = {"", vuser + vdir, host + vuser, host + vuser + vdir};
    // The page's own reader may hold credentials; an include answers as to
    // someone without them.
    std::string held;
    held.swap(credentials);
    int authrequired = 0, xauthok = 0;
    authenticate("AUTH", forms, authrequired, xauthok);
    authenticate("XAUTH", forms, authrequired, xauthok);
    held.swap(credentials);
    return !authrequired;
}

bool httpsession::passwordstep()
{
    if (penaltypassed)
        return true;
    if (!loopowner) {
        // A connection served by a thread of its own (no loop could start)
        // waits for its slot here.
        if (!loginpenaltywait(*this))
            return false;
        penaltypassed = 1;
        return true;
    }
    if (onloop) {
        // No loop thread waits: a penalised address's wait is a timer of the
        // loop, which runs the request again after it. The check itself (a
        // slow hash, the system's logins) is the pool's, and so is its slot.
        // A body still to come (an upload) holds nothing of its address
        // meanwhile: its check counts from when it is made, in the pool.
        bool bodyin = bodyarrived();
        if (uint32_t ms = bodyin ? loginpenalty::admit(peeraddress) : loginpenalty::delayfor(peeraddress)) {
            penaltyms = ms;
        } else {
            checkinpool = 1;
            checkadmitted = bodyin;
        }
        return false;
    }
    // In the pool the slot is taken just before the check, so that nothing
    // is decided from a slot taken long before. A client that went away
    // while its request waited has given its attempt up.
    if (penaltywaited && peerhasgone(*this)) {
        abandoned = 1;
        requeststop();
        return false;
    }
    // A clean address's parallel checks end within moments: their turn is
    // waited for here; a penalty wait goes back to the loop's timer.
    constexpr uint32_t shortms = 250;
    uint32_t ms = loginpenalty::reserve(peeraddress, checkadmitted);
    checkadmitted = 0;
    for (int64_t until = monotonicms() + shortms; ms && ms <= shortms && monotonicms() < until;) {
        loginpenalty::waitforchange(ms);
        ms = loginpenalty::reserve(peeraddress);
    }
    if (ms) {
        penaltyms = ms;
        return false;
    }
    penaltypassed = 1;
    return true;
}

void httpsession::passwordfailed()
{
    if (!loopowner) {
        loginfailed(*this, "HTTP", refstring(loginname.c_str()));
        return;
    }
    // As loginfailed, but the answer's delay is a hold on the connection's
    // output rather than a sleep.
    loginpenalty::addfailure(peeraddress, refstring(loginname.c_str()));
    std::string name = loginname.substr(0, 64);
    if (config)
        config->log(0) << "HTTP login failed from " << peeraddress.c_str() << " for '"
                       << logescape(refstring(name.c_str())).c_str() << "'\n";
    holdoutputfor(loginpenalty::firstdelay());
}

int httpsession::authenticate(const char* keyword, const std::string* forms, int& authrequired, int& xauthok)
{
    bool xauth = std::strcmp(keyword, "XAUTH") == 0;
    if (credentials.empty()) {
        // Without credentials the answer depends on the configuration and
        // the keys alone, and a connection asks it request after request:
        // each thread keeps it until the configuration changes.
        thread_local authmemo m;
        uint64_t now = configfile::lookupversion();
        if (m.version != now || m.required.size() >= authmemo::maximum) {
            m.required.clear();
            m.version = now;
        }
        std::string key = keyword;
        for (int i = 0; i < 4; i++) {
            key += '\n';
            key += forms[i];
        }
        auto it = m.required.find(key);
        if (it == m.required.end()) {
            int required = -1;
            for (int i = 0; i < 4; i++) {
                stringlist values;
                if (!config->getsymbols(values, refstring((forms[i] + "/=" + keyword).c_str())))
                    continue;
                refstring newest;
                stringlistiter(values).first(newest);
                required = newest.isempty() ? 0 : 1;
            }
            it = m.required.emplace(std::move(key), required).first;
        }
        if (it->second >= 0) {
            authrequired = it->second;
            if (xauth)
                xauthok = !it->second;
        }
        return authrequired;
    }
    for (int i = 0; i < 4; i++) {
        std::string key = forms[i] + "/=" + keyword;
        stringlist values;
        if (!config->getsymbols(values, refstring(key.c_str())))
            continue;
        authrequired = 1;
        if (xauth)
            xauthok = 0;
        refstring newest;
        stringlistiter(values).first(newest);
        if (newest.isempty()) {
            authrequired = 0;
            if (xauth)
                xauthok = 1;
            continue;
        }
        if (credentials.empty() || strcasecmp(authscheme.c_str(), "Basic") != 0 || loginname.empty())
            continue;
        // The password is checked here (an unknown name too, so that names
        // are not told apart by the time of the answer).
        if (!passwordstep())
            return authrequired;
        std::string account =
            prefixlogin(refstring(loginname.c_str()), refstring(password.c_str()), refstring(host.c_str())).c_str();
        refstring entry;
        int seen = 0;
        while (seen++ < maxauthentries && values.popfront(entry)) {
            config->expandalias(values, entry, 0);
            std::string e = entry.c_str();
            if (e.empty())
                continue;
            if (strcasecmp(e.c_str(), loginname.c_str()) == 0)
                account = loginname;
            bool applies = strcasecmp(e.c_str(), account.c_str()) == 0 || e == "*" || matchprefixedaccount(e, account);
            if (applies && config->checkpassword(refstring(account.c_str()), refstring(password.c_str())) > 0) {
                authrequired = 0;
                if (xauth)
                    xauthok = 1;
                user = account;
                break;
            }
        }
    }
    return authrequired;
}

int httpsession::resolve()
{
    // The TLS upgrade in front of a request, then the proxy.
    if (upgradetls && connectionupgrade && !tlson && !upgradetotls())
        return 0;
    if (isproxy) {
        int hascontentlength = 0;
        forwardproxy(proxyheaders, hascontentlength);
        if (!hascontentlength)
            keepalive = 0;
        return 0;
    }
    incgibin = isgateway = isisapi = isscript = isnph = isssi = dirlistok = userrequest = indexfound = 0;
    fileexists = direxists = gatewayallowed = 0;
    filesize = 0;
    filetime = 0;
    filetimensec = 0;
    pathinfo.clear();
    userhome.clear();
    closetarget();

    std::string v;
    if (!host.empty() && host.back() == '.' && findsymbol("/=LOCAL", v))
        host += v;
    const std::string& vhost = host;

    int usercgi = findsymbol(vhost + "/=USERCGI", v) ? std::atoi(v.c_str()) : config->USERCGI;
    int allcgi = findsymbol(vhost + "/=ALLCGI", v) ? std::atoi(v.c_str()) : config->ALLCGI;
    std::string cgiroot = findsymbol(vhost + "/=CGIROOT", v) ? v : config->setting(&configsettings::CGIROOT).c_str();
    ssicgiroot = cgiroot;
    std::string wwwroot = findsymbol(vhost + "/=WWWROOT", v) ? v : config->setting(&configsettings::WWWROOT).c_str();

    // The path: query after the first '?' (else after '#'), decoded once.
    size_t cut = url.find('?');
    if (cut == std::string::npos)
        cut = url.find('#');
    std::string rawpath = url.substr(0, cut);
    querytext = cut == std::string::npos ? "" : url.substr(cut + 1);
    segments.clear();
    bool bad = rawpath.empty() || rawpath[0] != '/';
    std::string decoded = urldecode(refstring(rawpath.c_str(), static_cast<unsigned>(rawpath.size()))).c_str();
    // A NUL in the decoded text cuts the C string: compare the lengths.
    if (urldecode(refstring(rawpath.c_str(), static_cast<unsigned>(rawpath.size()))).length() != decoded.size())
        bad = true;
    size_t start = 0;
    while (!bad && start <= decoded.size()) {
        size_t end = decoded.find_first_of("/\\", start);
        if (end == std::string::npos)
            end = decoded.size();
        std::string seg = decoded.substr(start, end - start);
        for (unsigned char c : seg)
            if (c < 0x20 || c == 0x7f)
                bad = true;
        if (seg == "..")
            bad = true;
        else if (!seg.empty() && seg != ".")
            segments.push_back(seg);
        start = end + 1;
    }
    if (bad) {
        sendfixed(404);
        return 0;
    }
    std::string path = segments.empty() ? "/" : joined(segments, 0);
    scriptname = scriptpath = path;
    incgibin = !cgiroot.empty() && path.compare(0, 8, "/cgi-bin") == 0;
    isgateway = incgibin;

    // Key parts: host, "~user" and the first directory.
    std::string username, vuser, vdir;
    bool userpath = keyparts(segments, username, vuser, vdir);
    std::string userroot;
    // Only a "/~name" path is served from a user root.
    if (userpath && !findsymbol(vhost + "/=USERROOT", userroot)) {
        refstring r;
        config->getuserrootdir(r, refstring(username.c_str()));
        userroot = r.c_str();
    }
    if (config->VERBOSE > 0)
        debuglog(refstring(("vhost = '" + vhost + "', vuser = '" + vuser + "', virt = '" + vdir).c_str()));
    const std::string forms[4] = {"", vuser + vdir, vhost + vuser, vhost + vuser + vdir};

    // Directory listings: the most specific present key, else DIRLIST.
    if (findsymbol(forms[1] + "/=DIRLIST", v) || findsymbol(forms[2] + "/=DIRLIST", v) ||
        findsymbol(forms[3] + "/=DIRLIST", v))
        dirlistok = std::atoi(v.c_str());
    else
        dirlistok = config->DIRLIST;

    int permit = permitted(vhost, vuser, vdir);

    int authrequired = 0, xauthok = 0;
    bool basic = (isget || isput || isdelete) && !credentials.empty() &&
                 strcasecmp(authscheme.c_str(), "Basic") == 0 && !loginname.empty();
    if (isget) {
        authenticate("AUTH", forms, authrequired, xauthok);
        if (!penaltyms && !checkinpool && !abandoned)
            authenticate("XAUTH", forms, authrequired, xauthok);
    } else if (isput || isdelete)
        authenticate("MAUTH", forms, authrequired, xauthok);
    // A penalised address waits before its password is checked: the loop
    // runs the request again once the wait is over.
    if (abandoned)
        return 0;
    if (penaltyms)
        return resolvepenalty;
    if (checkinpool)
        return resolveinpool;
    // The slot taken for the check is answered once.
    if (penaltypassed == 1) {
        penaltypassed = 2;
        if (basic && !user.empty())
            loginsucceeded(*this, refstring(loginname.c_str()));
        else if (basic && authrequired)
            passwordfailed();
        else
            loginreleased(*this);
    }

    const char* word = ishead ? "HEAD" : ispost ? "POST" : isget ? "GET" : isput ? "PUT" : "DELETE";
    int allowed = 0;
    for (const std::string& f : forms) {
        if (findsymbol(f + "/=ALLOW", v))
            allowed = strcasestr(v.c_str(), word) != nullptr;
        else if (isget)
            allowed = 1;
    }

    // "/~name" names an existing account with the WEB right, or nothing.
    std::string account;
    bool userok = false;
    if (userpath) {
        account = prefixlogin(refstring(username.c_str()), refstring(""), refstring(host.c_str())).c_str();
        userok = issafename(account) && config->userexists(refstring(account.c_str())) > 0 &&
                 (config->getrights(refstring(account.c_str())) & webright);
    }

    // Document root and the target below it.
    std::string tail = joined(segments, 1);
    std::string root, rel;
    std::string directory;
    if (!vdir.empty() && findsymbol(forms[3] + "/=DIRECTORY", directory))
        root = directory, rel = tail;
    else if (findsymbol(forms[1] + "/=DIRECTORY", directory))
        root = directory, rel = tail;
    else if (findsymbol(forms[2] + "/=DIRECTORY", directory))
        root = directory, rel = tail.empty() ? path : tail;
    else if (!userpath || userroot.empty()) {
        if (incgibin)
            root = cgiroot, rel = tail.empty() ? path : tail;
        else
            root = wwwroot, rel = path;
    } else {
        userhome = nativepath(userroot) + "/" + account;
        root = userhome + "/public_html";
        rel = tail;
        userrequest = 1;
    }
    if (userpath && !directory.empty())
        root += "/public_html";
    if (userpath && !userok)
        root.clear(); // nothing is found
    root = nativepath(root);
    while (root.size() > 1 && root.back() == '/')
        root.pop_back();
    if (!root.empty())
        root += languagesuffix(root);
    docroot = root;
    relpath = rel.empty() ? "" : rel.substr(1);
    docrooturl = path.size() >= rel.size() ? path.substr(0, path.size() - rel.size()) : "";
    if (docrooturl == "/")
        docrooturl.clear();
    filepath = dirpath = relpath.empty() ? docroot : docroot + "/" + relpath;
    if (config->VERBOSE > 0)
        debuglog(refstring((url + ", root=" + docroot + ", url=" + filepath).c_str()));

    // The decisions, before anything is opened.
    int code = !permit ? 403 : authrequired ? 401 : !allowed ? 405 : 0;
    if (code) {
        if (isput)
            keepalive = 0;
        finishbody();
        std::string extra;
        if (code == 401) {
            // A refused login answers a second later. On a loop's
            // connection that is a hold on its output: no thread waits.
            if (!loginname.empty() && !loopowner)
                std::this_thread::sleep_for(std::chrono::seconds(1));
            else if (!loginname.empty() && !holduntil)
                holdoutputfor(1000);
            extra = "WWW-Authenticate: Basic realm=\"" + host + "\"\r\n";
        }
        sendfixed(code, extra);
        return 0;
    }

    if (!docroot.empty())
        lookuptarget();
    if (!incgibin && direxists && !fileexists)
        probeindex(vhost, vuser, vdir);
    if (fileexists) {
        if (!userrequest || usercgi)
            if (xauthok || incgibin || allcgi) {
                gatewayallowed = 1;
                scriptkind();
            }
        if (!isgateway) {
            size_t dot = relpath.rfind('.');
            std::string extension = dot == std::string::npos || relpath.find('/', dot) != std::string::npos
                                        ? ""
                                        : relpath.substr(dot);
            std::string ssi = config->setting(&configsettings::SSI).c_str();
            isssi = !ssi.empty() && strcasecmp(extension.c_str(), ssi.c_str()) == 0 ? 1 : config->SSIALL;
        }
    }
    if (!fileexists && !direxists)
        isgateway = 0;
    return 1;
}

int httpsession::lookuptarget()
{
    rootref = threadrootdir(docroot);
    if (!rootref)
        return 0;
    rootfd = rootref->fd;
    // A loop thread keeps the files it serves open (webnews/http/openfiles);
    // only plain reads use them, which never move a file position.
    bool keep = onloop && isget && !ispost;
    auto openas = [this, keep](const std::string& rel) {
        struct stat sb;
        int fd = keep ? keptfile(rootref, rel, sb) : -1;
        bool kept = fd != -1;
        // O_NONBLOCK: a FIFO placed in the tree must not hold the thread.
        if (!kept) {
            fd = openbeneath(rootfd, rel, O_RDONLY | O_NONBLOCK | O_NOCTTY);
            if (fd < 0)
                return 0;
        }
        int found = 0;
        if (kept || ::fstat(fd, &sb) == 0)
            found = S_ISREG(sb.st_mode) ? 1 : S_ISDIR(sb.st_mode) ? 2 : 0;
        if (!found) {
            ::close(fd);
            return 0;
        }
        if (!kept && found == 1 && keep)
            kept = keepfile(rootref, rel, fd, sb, targetkept ? targetfd : -1);
        settarget(fd, kept);
        filesize = static_cast<uint64_t>(sb.st_size);
        filetime = sb.st_mtime;
        filetimensec = sb.st_mtim.tv_nsec;
        return found;
    };
    int found = openas(relpath);
    fileexists = found == 1;
    direxists = found == 2;
    if (found)
        return 1;
    // Path info: trailing components that name no file, behind a file.
    std::string rest = relpath;
    std::string info;
    size_t slash;
    while ((slash = rest.rfind('/')) != std::string::npos) {
        info = rest.substr(slash) + info;
        rest.resize(slash);
        found = openas(rest);
        if (found == 1) {
            fileexists = 1;
            pathinfo = info;
            relpath = rest;
            filepath = docroot + "/" + relpath;
            return 1;
        }
        if (found == 2) {
            settarget(-1, false);
            break;
        }
    }
    return 0;
}

int httpsession::probeindexfile(const std::string& name)
{
    if (name.empty() || !issaferelative(name))
        return 0;
    std::string rel = relpath.empty() ? name : relpath + "/" + name;
    int fd = openbeneath(rootfd, rel, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return 0;
    struct stat sb;
    if (::fstat(fd, &sb) != 0 || !S_ISREG(sb.st_mode)) {
        ::close(fd);
        return 0;
    }
    settarget(fd, false);
    filesize = static_cast<uint64_t>(sb.st_size);
    filetime = sb.st_mtime;
    filetimensec = sb.st_mtim.tv_nsec;
    relpath = rel;
    filepath = docroot + "/" + relpath;
    if (scriptname.empty() || scriptname.back() != '/')
        scriptname += '/';
    scriptname += name;
    // The new URL is built from the checked path, so it can only name this site.
    std::string encoded = encodedpath();
    if (encoded.empty() || encoded.back() != '/')
        encoded += '/';
    url = encoded + urlencode(refstring(name.c_str())).c_str() + (querytext.empty() ? "" : "?" + querytext);
    fileexists = 1;
    indexfound = 1;
    return 1;
}

void httpsession::probeindex(const std::string& vhost, const std::string& vuser, const std::string& vdir)
{
    std::string v;
    const std::string keys[4] = {vuser + vdir + "/=INDEX", vhost + vuser + "/=INDEX", vhost + vuser + vdir + "/=INDEX",
                                 "/=INDEX"};
    for (const std::string& k : keys)
        if (findsymbol(k, v) && probeindexfile(v))
            return;
    for (const char* name : {"index.html", "index.htm", "default.htm"})
        if (probeindexfile(name))
            return;
    std::string ssi = config->setting(&configsettings::SSI).c_str();
    if (!ssi.empty() && (probeindexfile("default" + ssi) || probeindexfile("index" + ssi)))
        return;
    for (const char* name : {"default.wds", "default.filt", "default.cgi", "default.pl"})
        if (probeindexfile(name))
            return;
}

void httpsession::scriptkind()
{
    // The extension of the file's own name.
    std::string name = relpath.substr(relpath.rfind('/') == std::string::npos ? 0 : relpath.rfind('/') + 1);
    size_t dot = name.rfind('.');
    if (dot == std::string::npos)
        return;
    std::string ext = name.substr(dot);
    if (ext == ".sh" || ext == ".cgi" || ext == ".bat" || ext == ".cmd")
        isgateway = 1;
    else if (ext == ".wds" || ext == ".filt")
        isgateway = isscript = 1;
    else if (ext == ".nph_wds" || ext == ".nph_filt")
        isgateway = isscript = isnph = 1;
    else if (ext == ".so")
        isgateway = isisapi = 1;
    else {
        std::string mapped;
        if (findsymbol(ext, mapped)) {
            isgateway = 1;
            if (mapped.find(".so") != std::string::npos)
                isisapi = 1;
        }
    }
}

std::string httpsession::encodedpath() const
{
    std::string out;
    for (const std::string& s : segments) {
        out += '/';
        out += urlencode(refstring(s.c_str(), static_cast<unsigned>(s.size()))).c_str();
    }
    return out.empty() ? "/" : out;
}
