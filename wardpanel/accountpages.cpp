// The account pages: create, change the type and level, modify, delete,
// export and list the accounts of the accounts file.
#include <algorithm>
#include <climits>
#include <cstring>
#include <ctime>
#include <strings.h>
#include <sys/stat.h>

#include "core/accountsfile.h"
#include "core/httpclient.h"
#include "core/lists.h"
#include "core/userrecord.h"
#include "core/wildcard.h"
#include "platform/nativepath.h"
#include "wardpanel/panelfiles.h"
#include "wardpanel/panelpages.h"

namespace {

// Carries out the account forms and prints the account list. accountchanges picks the create,
// modify or delete path from the requested page; a change goes through the mail configuration's
// records and then save. When it succeeds, the request is given the account list page, which
// accountlist tests for, so accountlist has to run after accountchanges for the list to follow a
// change. Output, exit status, configurations and mailbox store are shared through panelrun, and a
// helper that fails writes its message there and returns. accountexport stands apart and writes
// plain address lines.
struct serviceword {
    const char* word;
    uint32_t bit;
};
// One bit for each service in the rights masks. CHAT has a bit but no box on the forms, which is
// why modify has to carry that bit over by itself.
const serviceword servicewords[] = {{"POP", 1}, {"IMAP", 2}, {"WEB", 4}, {"FTP", 8}, {"CHAT", 16}, {"NEWS", 32}};

// Looks for each word anywhere in the text, so the separator between them does not matter:
// "POP,WEB" gives 1 | 4 = 5. Case counts, and unknown words are ignored.
uint32_t servicemask(const std::string& text)
{
    uint32_t mask = 0;
    for (const serviceword& s : servicewords)
        if (text.find(s.word) != std::string::npos)
            mask |= s.bit;
    return mask;
}

// The service boxes of the forms; rights bits without a box are kept.
struct servicebox {
    uint32_t bit;
    const char* tail;
};
// The boxes appear in this order. Each tail starts with a blank because it is written straight
// after the field name or the word checked.
const servicebox serviceboxlist[] = {{1, " value=\"POP\">POP<br>"},
                                     {2, " value=\"IMAP\">IMAP<br>"},
                                     {4, " value=\"WEB\">WEB<br>"},
                                     {32, " value=\"NEWS\">NEWS<br>"},
                                     {8, " value=\"FTP\">FTP"}};

// The bits a form can change: 1 | 2 | 4 | 32 | 8 = 47. A box added to the list is counted here
// without further change.
uint32_t boxedbits()
{
    uint32_t bits = 0;
    for (const servicebox& b : serviceboxlist)
        bits |= b.bit;
    return bits;
}

void serviceboxes(panelrun& run, const char* field, uint32_t mask)
{
    for (const servicebox& b : serviceboxlist)
        run.out << "<input type=\"checkbox\" name=\"" << field << "\"" << ((mask & b.bit) ? "checked" : "") << b.tail;
}

// A quota field in Mb: "unlimited" and text without digits are 0; a number
// too large for the file's 32-bit field is capped there.
uint32_t megabytes(const std::string& text)
{
    // Reading stops at the first character that is no digit, so "500 Mb" gives 500 and "unlimited"
    // gives 0. Testing the limit after each digit also keeps the 64-bit sum from overflowing on a
    // long row of digits.
    uint64_t n = 0;
    for (size_t i = 0; i < text.size() && text[i] >= '0' && text[i] <= '9'; i++) {
        n = n * 10 + static_cast<uint64_t>(text[i] - '0');
        if (n > UINT32_MAX)
            return UINT32_MAX;
    }
    return static_cast<uint32_t>(n);
}

refstring lowered(const refstring& s)
{
    refstring out = s;
    out.lower();
    return out;
}

// A name that can become a directory and a line of the accounts file.
bool nameok(const refstring& name)
{
    // The colon is refused on top of the general name test. Callers check a name here before they
    // build paths from it to create or delete folders.
    return issafeaccountname(name) && std::strchr(name.c_str(), ':') == nullptr;
}

std::string mailboxdirectory(panelrun& run, const refstring& name)
{
    refstring dir;
    run.mail->getmailboxdir(dir, name);
    // The last part is in lower case, as in the store calls, which are given lowered(name) too;
    // names that differ in case share one folder.
    return nativepath(dir.c_str()) + "/" + lowered(name).c_str();
}

// The account's home, "" when the web configuration sets no USERROOT.
std::string homedirectory(panelrun& run, const refstring& name)
{
    if (run.web->setting(&configsettings::USERROOT).isempty())
        return "";
    refstring dir;
    run.web->getuserrootdir(dir, name);
    return nativepath(dir.c_str()) + "/" + lowered(name).c_str();
}

// Makes a single level, so parents must be made first. The result is ignored: a folder that exists
// already is the usual case, and an empty path is skipped.
void makedir(const std::string& path)
{
    if (!path.empty())
        ::mkdir(nativepath(path).c_str(), 0755);
}

void setinboxquota(panelrun& run, const refstring& name, uint32_t mb)
{
    refstring root, lockname;
    run.mail->getmailboxdir(root, name);
    refstring user = lowered(name);
    run.store.lock(lockname, root, user, "inbox", 1);
    // The multiplication is done in 64 bits, since 5000 Mb are 5242880000 bytes, more than 32 bits
    // hold. The inbox stays locked while its quota is written.
    run.store.setquota(root, user, "inbox", static_cast<uint64_t>(mb) * 1048576u);
    run.store.unlock(lockname);
}

// Saves the accounts file; a failure is said and ends the run with status 1.
bool save(panelrun& run)
{
    if (run.mail->saveaccounts())
        return true;
    run.out << "Could not save accounts file";
    run.exitstatus = 1;
    return false;
}

void failed(panelrun& run, const char* text)
{
    run.out << text;
    run.exitstatus = 1;
}

void createform(panelrun& run)
{
    std::ostream& o = run.out;
    o << "<div align=\"center\"><table cols=2 width=\"99%\" border=1 cellpadding=5>"
         "<tr bgcolor=\"teal\"><th width=\"100%\" colspan=2>Create Account</th></tr></table>"
         "<table border=0 cols=2><tr><td colspan=2>&nbsp;</td></tr>";
    formhead(run);
    hidden(run, "type", "adduser");
    o << "<tr><td>Domain:</td><td><select name=\"domain\" rows=1>\n<option selected value=\"\">- Global account -";
    stringlist domains;
    run.mail->listlocaldomains(domains);
    refstring d;
    while (domains.popfront(d))
        if (!d.isempty() && !(d.c_str()[d.length() - 1] >= '0' && d.c_str()[d.length() - 1] <= '9'))
            o << "<option>" << esc(d);
    o << "</select></td></tr>\n";
    o << "<tr><td>Full name:</td><td><input type=\"text\" name=\"username\" size=30 value=\"\"></td></tr>\n";
    o << "<tr><td>Userid:</td><td><input type=\"text\" name=\"userid\" size=20 value=\"\"></td></tr>\n";
    o << "<tr><td>Password:</td><td><input type=\"password\" name=\"password\" size=10 value=\"\"></td></tr>\n";
    o << "<tr><td>(again)</td><td><input type=\"password\" name=\"again\" size=10 value=\"\"></td></tr>\n";
    o << "<tr><td>Services:</td><td>";
    // The boxes and the quota start with what the acting user's sub-accounts get, and can be
    // changed before the form is sent.
    serviceboxes(run, "services", run.mail->getsubrights(run.actinguser));
    o << "</td></tr>\n";
    uint32_t s1 = 0, s2 = 0;
    run.mail->getsubquota(run.actinguser, s1, s2);
    o << "<tr><td>Mail quota (Mb):</td><td><input type=\"text\" name=\"quota\" value=\"" << s1 << "\"></td></tr>\n";
    o << "<tr><td colspan=2><input type=\"submit\" value=\"Create\"></td></tr></form></table></div>";
}

// Makes a new account from the request. name is the full name with any domain, typed the part
// before it. The record comes first, and if it is refused no folder is made; the settings that
// follow need it to exist.
void create(panelrun& run, const refstring& name, const std::string& typed)
{
    configfile& mail = *run.mail;
    if (!mail.adduser(name, run.req.password.c_str(), run.actinguser, "", singleline(run.req.fullname).c_str())) {
        failed(run, "Could not add account");
        return;
    }

    // The mailbox, the shared folders and the home.
    refstring root;
    mail.getmailboxdir(root, name);
    pairlist none;
    run.store.listmessages(none, root, lowered(name), "inbox", 0, 0);
    makedir(std::string(mail.setting(&configsettings::SHAREDBOX).c_str()) + "/#shared");
    makedir(std::string(mail.setting(&configsettings::NEWSBOX).c_str()) + "/#news");
    makedir(std::string(mail.setting(&configsettings::SYSTEMBOX).c_str()) + "/#system");
    std::string home = homedirectory(run, name);
    if (!home.empty()) {
        makedir(run.web->setting(&configsettings::USERROOT).c_str());
        // The parents are cut from the home path and made from the top down. For
        // /h/example.com/ann that is /h, then /h/example.com, then the home itself and its two
        // public folders.
        std::string userroot = home.substr(0, home.rfind('/'));
        size_t cut = userroot.rfind('/');
        if (cut != std::string::npos)
            makedir(userroot.substr(0, cut));
        makedir(userroot);
        makedir(home);
        makedir(home + "/public_ftp");
        makedir(home + "/public_html");
        copyfile("../data/index.html", home + "/public_html/index.html");
    }
    if (run.ftp && !run.ftp->setting(&configsettings::FTPROOT).isempty())
        makedir(run.ftp->setting(&configsettings::FTPROOT).c_str());

    // An account named like the acting user, but perhaps in another domain, becomes the catch-all:
    // if root creates root at example.com, typed is "root" and the last argument is 1. Type and
    // level are read back and passed on unchanged.
    if (typed == run.actinguser.c_str())
        mail.setaccountstate(name, mail.getaccountstate(name), mail.getlevel(name), 1);

    uint32_t s1 = 0, s2 = 0;
    mail.getsubquota(run.actinguser, s1, s2);
    uint32_t typedquota = megabytes(run.req.quota);
    uint32_t q = typedquota, r = megabytes(run.req.subquota);
    if (q >= s1)
        q = s1;
    if (r >= s1)
        r = s1;
    mail.setquota(name, q, q);
    mail.setsubquota(name, r, r);
    uint32_t rights = servicemask(run.req.services);
    mail.setrights(name, rights);
    // Sub-accounts cannot be given a service that the account itself lacks: with rights POP and
    // WEB (5) and a request for POP and FTP (9), 5 & 9 leaves POP (1).
    mail.setsubrights(name, rights & servicemask(run.req.subservices));
    if (!save(run))
        return;
    setinboxquota(run, name, typedquota);
    run.req.search = name.c_str();
    run.req.set(page_listuser);
}

// Handles the Change button of the list, which sends an existing account through the create page
// with "*" as its password. Type and level change, and the filter script in the home is brought
// into line with the type.
void changetype(panelrun& run, const refstring& name)
{
    configfile& mail = *run.mail;
    int type = run.req.enabled, level = run.req.level;
    // type is used as an index into templates below, which has entries for 0 to 8, so the range
    // must be checked first and kept equal to that table.
    if (type < 0 || type > 8 || level < 0 || level > 5) {
        failed(run, "Could not add account");
        return;
    }
    int oldtype = mail.getaccountstate(name), oldlevel = mail.getlevel(name);
    // The catch-all mark is not on this form, so the present value is passed back in to keep it.
    mail.setaccountstate(name, type, level, mail.getcatchall(name));
    // The file is written just when something changed; sending the same values again still goes on
    // to the folder and script steps.
    if ((type != oldtype || level != oldlevel) && !save(run))
        return;
    std::string home = homedirectory(run, name);
    if (!home.empty()) {
        if (type > 1)
            makedir(home + "/fetch");
        // An enabled account without a list or filter function needs no script, so both filter
        // files go.
        if (type == 1) {
            ::unlink((home + "/.filter").c_str());
            ::unlink((home + "/filter.wds").c_str());
        }
        // Indexed by account type. Types 0 and 1 have no script, and their null entries are not
        // reached because the copies below need a type of 2 or more.
        static const char* const templates[] = {nullptr,
                                                nullptr,
                                                "../filters/mailing_list.wds",
                                                "../filters/discussion_list.wds",
                                                "../filters/file_server.wds",
                                                "../filters/custom.wds",
                                                "../filters/mailshot_list.wds",
                                                "../filters/tracking_pool.wds",
                                                "../filters/vacation.wds"};
        std::string script = home + "/filter.wds";
        // A new type replaces the script with its template, and .filter goes along with the script
        // it stood beside. With an unchanged type nothing is copied, so edits to the script
        // survive a change of level.
        if (type != oldtype && type >= 2 && type != 5) {
            if (fileexists(script))
                ::unlink((home + "/.filter").c_str());
            copyfile(templates[type], script);
        } else if (type != oldtype && type == 5 && !fileexists(script))
            copyfile(templates[5], script);
    }
    run.req.search = name.c_str();
    run.req.set(page_listuser);
}

// Sorts out three uses of one page: no userid shows the empty form, a new name creates the
// account, and an existing name with "*" as its password changes type and level.
void addaccount(panelrun& run)
{
    const panelrequest& r = run.req;
    if (r.account.empty()) {
        createform(run);
        return;
    }
    if (refusechange(run))
        return;
    std::string typed = singleline(r.account);
    std::string full = typed;
    // typed keeps the name without the domain, because create compares it with the acting user's
    // name.
    if (!r.domain.empty())
        full += "@" + singleline(r.domain);
    if (r.password.empty()) {
        run.out << "Password? ";
        return;
    }
    // The Change form of the list has no second password field, so an empty one is not compared.
    if (!r.again.empty() && r.again != r.password) {
        run.out << "Password mismatch!!!";
        return;
    }
    refstring name(full.c_str());
    if (!nameok(name)) {
        failed(run, "Could not add account");
        return;
    }
    if (!run.mail->userexists(name))
        create(run, name, typed);
    else if (r.password == "*")
        changetype(run, name);
    else
        failed(run, "Could not add account");
}

void modifyform(panelrun& run, const refstring& name)
{
    configfile& mail = *run.mail;
    std::ostream& o = run.out;
    refstring fullname;
    mail.getfullname(fullname, name);
    uint32_t rights = mail.getrights(name), subrights = mail.getsubrights(name);
    int level = mail.getlevel(name);
    refstring root, lockname;
    mail.getmailboxdir(root, name);
    refstring user = lowered(name);
    uint64_t quota = 0;
    uint32_t when = 0;
    run.store.lock(lockname, root, user, "inbox", 1);
    // getusage returns the bytes used and fills in the time of the last activity. It runs under
    // the inbox lock, which is given back before any output is written.
    uint64_t used = run.store.getusage(root, user, "inbox", quota, when);
    run.store.unlock(lockname);
    // An inbox with no recorded time gets the present one, so that the page does not show a date
    // in 1970.
    if (when == 0)
        when = static_cast<uint32_t>(time(nullptr));

    uint32_t q1 = 0, q2 = 0, a1 = 0, a2 = 0, s1 = 0, s2 = 0;
    mail.getquota(name, q1, q2);
    mail.getquota(run.actinguser, a1, a2);
    // A quota of 0 means none was set, and the acting user's value is shown in its place. If that
    // is 0 as well, the form says "unlimited".
    if (q1 == 0)
        q1 = a1;
    if (q2 == 0)
        q2 = a2;
    // Another account is shown with no more than the acting user's quota: 500 against 200 shows
    // 200. The acting user's own account is left out of this, with case ignored in the comparison.
    if (a1 != 0 && strcasecmp(name.c_str(), run.actinguser.c_str()) != 0) {
        q1 = std::min(q1, a1);
        q2 = q1;
    }
    mail.getsubquota(name, s1, s2);
    if (s1 == 0)
        s1 = q1;
    s1 = std::min(s1, q1);

    o << "<div align=\"center\"><table cols=2 width=\"99%\" border=1 cellpadding=5>"
         "<tr bgcolor=\"teal\"><th width=\"100%\" colspan=2>Modify account</th></tr></table>"
         "<table border=0 cols=2><tr><td colspan=2>&nbsp;</td></tr>";
    formhead(run);
    // doit tells accountchanges that the form has been filled in, even when no new password was
    // typed, and tells modify that the service boxes were on the page.
    o << "<input type=\"hidden\" name=\"doit\" value=\"1\"><input type=\"hidden\" name=\"type\" value=\"moduser\"><pre>";
    hidden(run, "userid", name.c_str());
    o << "<pre>";
    o << "<tr><td>Userid:</td><td>" << esc(name) << "</td></tr>\n";
    o << "<tr><td>Name:</td><td><input type=\"text\" name=\"username\" size=30 value=\"" << esc(fullname)
      << "\"></td></tr>\n";
    o << "<tr><td>New password:</td><td><input type=\"password\" name=\"password\" value=\"\"></td></tr>\n";
    o << "<tr><td>(again)</td><td><input type=\"password\" name=\"again\" value=\"\"></td></tr>\n";
    o << "<tr><td>Services:</td><td>";
    serviceboxes(run, "services", rights);
    o << "</td></tr>\n";
    o << "<tr><td>Mail quota (Mb):</td><td><input type=\"text\" name=\"quota\" value=\"";
    if (q1 == 0)
        o << "unlimited";
    else
        o << q1;
    o << "\"></td></tr>\n";
    // Whole megabytes, rounded down: 1572864 bytes show as 1 Mb.
    o << "<tr><td>(used)</td><td>" << used / 1048576 << " Mb</td></tr>\n";
    // ctime_r writes up to 26 characters with its line feed and end mark, so 32 are enough. It
    // wants a time_t, hence the copy of the 32-bit value.
    char activity[32] = "";
    time_t t = when;
    ctime_r(&t, activity);
    o << "<tr><td>Last login:</td><td>" << activity << " (activity)</td></tr>\n";
    // Sub-account fields appear above level 0. modify uses the same test to know which boxes were
    // shown, so the two must change together.
    if (level > 0) {
        o << "<tr><td>Sub-account quota (Mb):</td><td><input type=\"text\" name=\"subquota\" value=\"";
        if (s1 == 0)
            o << "unlimited";
        else
            o << s1;
        o << "\"></td></tr>\n";
        o << "<tr><td>Sub-account Services:</td><td>";
        serviceboxes(run, "subservices", subrights);
        o << "</td></tr>\n";
    }
    o << "<tr><td colspan=2>&nbsp;<br><input type=\"submit\" value=\"Update\"><br>&nbsp;</td></tr></form></table>"
         "</div>";
}

// Rewrites an existing account from the form. Everything to be kept is read first, the record is
// replaced, and the kept values are put back with the new ones before the file is saved.
void modify(panelrun& run, const refstring& name)
{
    configfile& mail = *run.mail;
    const panelrequest& r = run.req;
    if (refusechange(run))
        return;
    if (!r.again.empty() && r.again != r.password) {
        run.out << "Password mismatch!!!";
        return;
    }
    if (!nameok(name) || !mail.userexists(name)) {
        failed(run, "Could not modify account");
        return;
    }
    // These reads must come before adduser, which starts the record afresh; a field not read here
    // and set again below would be lost.
    int type = mail.getaccountstate(name), level = mail.getlevel(name), catchall = mail.getcatchall(name);
    uint32_t oldrights = mail.getrights(name), oldsubrights = mail.getsubrights(name);
    refstring altnames, password;
    mail.getaltnames(altnames, name);
    uint32_t flags = mail.getuserflags(name);
    // An empty password field means no change, so the stored password is read and handed to
    // adduser again.
    if (r.password.empty())
        mail.getpassword(password, name);
    else
        password = r.password.c_str();
    uint32_t q1 = 0, q2 = 0, s1 = 0, s2 = 0;
    mail.getquota(name, q1, q2);
    mail.getsubquota(name, s1, s2);
    // An empty quota field keeps the stored value, while "unlimited" is read as 0 and so takes the
    // default further down.
    if (!r.quota.empty())
        q1 = q2 = megabytes(r.quota);
    if (!r.subquota.empty())
        s1 = s2 = megabytes(r.subquota);

    // The new record replaces the old one whole; one the file cannot hold
    // (an over-long stored password) leaves the account as it was.
    if (!mail.adduser(name, password, run.actinguser, "", singleline(r.fullname).c_str())) {
        failed(run, "Could not modify account");
        return;
    }
    mail.setuserflags(name, flags);
    mail.setaccountstate(name, type, level, catchall);
    mail.setaltnames(name, altnames);

    uint32_t a1 = 0, a2 = 0;
    mail.getsubquota(run.actinguser, a1, a2);
    // A quota of 0 takes the acting user's sub-account quota. If that is 200, then 0 becomes 200,
    // 500 is cut to 200 and 150 stays; if it is 0, nothing is cut and 0 stays.
    if (q1 == 0)
        q1 = a1;
    if (q2 == 0)
        q2 = a2;
    if (a1 != 0 && strcasecmp(name.c_str(), run.actinguser.c_str()) != 0) {
        q1 = std::min(q1, a1);
        q2 = q1;
    }
    mail.setquota(name, q1, q2);
    mail.setsubquota(name, std::min(s1, q1), std::min(s2, q2));
    // Only the boxes the form showed change bits: the Modify form (doit)
    // shows the services, and the sub-account services above level 0.
    uint32_t shown = r.doit ? boxedbits() : 0;
    // At level 0 the sub-account boxes are not on the form, so their absence must not be read as
    // boxes left empty.
    uint32_t subshown = r.doit && level > 0 ? boxedbits() : 0;
    // Example: old rights POP and CHAT (17) and ticks for IMAP and WEB (6). 17 & ~47 keeps CHAT
    // (16), and 16 | 6 gives 22: POP is cleared, CHAT survives. Without doit, shown is 0 and the
    // old rights stay whole.
    uint32_t rights = (oldrights & ~shown) | (servicemask(r.services) & shown);
    mail.setrights(name, rights);
    mail.setsubrights(name, (oldsubrights & ~subshown) | (servicemask(r.subservices) & subshown & rights));
    if (!save(run))
        return;
    setinboxquota(run, name, q1);
    run.req.search = name.c_str();
    run.req.set(page_listuser);
}

// Deletes an account with its mailbox and home. An empty name ends quietly; an unknown one is
// reported as a failure.
void remove(panelrun& run, const refstring& name)
{
    if (name.isempty())
        return;
    if (refusechange(run))
        return;
    // Has to come before the folders are removed, since the name becomes part of the paths that
    // are deleted with all they hold.
    if (!nameok(name) || !run.mail->userexists(name)) {
        failed(run, "Could not remove account");
        return;
    }
    removefoldertree(mailboxdirectory(run, name).c_str());
    std::string home = homedirectory(run, name);
    // Without USERROOT the home path is empty, and there is no tree to remove.
    if (!home.empty())
        removefoldertree(home.c_str());
    run.mail->deleteuser(name);
    if (!save(run))
        return;
    run.req.set(page_listuser);
}

} // namespace

// At most one change is made for a request; create is looked at first, then modify, then delete.
void accountchanges(panelrun& run)
{
    const panelrequest& r = run.req;
    refstring name(singleline(r.account).c_str());
    if (r.has(page_adduser))
        addaccount(run);
    else if (r.has(page_moduser)) {
        // The Modify button of the list sends neither a password nor doit and so gets the form;
        // the filled-in form sends doit and is carried out.
        if (!r.password.empty() || r.doit)
            modify(run, name);
        else
            modifyform(run, name);
    } else if (r.has(page_deluser))
        remove(run, name);
}

void accountexport(panelrun& run)
{
    if (!run.req.has(page_exportuser))
        return;
    stringlist names;
    run.mail->listusers(names);
    refstring defaultdomain = run.mail->setting(&configsettings::DEFAULT);
    refstring name;
    while (names.popfront(name)) {
        int type = run.mail->getaccountstate(name);
        // Just the types Enabled (1) and Custom filter (5) are exported; disabled accounts, lists,
        // file servers and vacation accounts are left out.
        if (type != 1 && type != 5)
            continue;
        run.out << name.c_str();
        if (!std::strchr(name.c_str(), '@'))
            run.out << "@" << defaultdomain.c_str();
        run.out << "\r\n";
    }
}

void accountlist(panelrun& run)
{
    if (!run.req.has(page_listuser))
        return;
    configfile& mail = *run.mail;
    std::ostream& o = run.out;
    o << "<div align=\"center\"><table !cols=5 width=\"99%\" border=1 cellpadding=5>"
         "<tr bgcolor=\"teal\"><th colspan=5>Accounts</th></tr>"
         "<tr bgcolor=\"teal\"><th !width=\"25%\">Name";
    formhead(run, "?type=listuser");
    o << "<input type=\"text\" name=\"search\" value=\"" << esc(run.req.search.empty() ? "*" : run.req.search)
      << "\"> <input type=\"submit\" value=\"Search\"></form></th><th>Value</th><th colspan=3 bgcolor=\"#ffffff\">";
    formhead(run, "?type=adduser");
    o << "<input type=\"submit\" value=\"Create...\"></form>";
    formhead(run, "?type=exportuser");
    o << "<input type=\"submit\" value=\"Export...\"></form></th></tr>";

    stringlist names;
    mail.listsubaccounts(names, "");
    mail.listsubaccounts(names, run.actinguser);
    std::string pattern = run.req.search.empty() ? std::string(run.actinguser.c_str()) : run.req.search;

    // The names of the levels: 0 always, the others when configured.
    std::string levelnames[6];
    bool haslevel[6] = {true, false, false, false, false, false};
    for (int l = 0; l < 6; l++) {
        // getsymbol replaces the name in key with its value, so after a hit key holds the
        // description of the level.
        refstring key = ("/=USERLEVEL" + std::to_string(l) + "_DESC").c_str();
        if (mail.getsymbol(key)) {
            haslevel[l] = true;
            levelnames[l] = key.c_str();
        }
    }
    if (levelnames[0].empty())
        levelnames[0] = "Basic account";

    static const struct {
        // Each label starts with the ">" that closes its option tag, which leaves room to write "
        // selected" before it.
        int type;
        const char* label;
    } types[] = {{0, ">Disabled"},      {1, ">Enabled"},         {2, ">Mailing-list"},
                 {6, ">Mailshot-list"}, {3, ">Discussion-list"}, {7, ">Tracking-pool"},
                 {4, ">File-server"},   {8, ">Vacation"},        {5, ">Custom filter"}};

    refstring name;
    // The count goes up for skipped names too, so a number is the account's place in the whole
    // list and a search can show gaps.
    for (int count = 1; names.popfront(name); count++) {
        refstring fullname;
        mail.getfullname(fullname, name);
        // A full name that just repeats the account name is dropped, so it is neither searched nor
        // printed a second time.
        if (fullname.equals(name.c_str()))
            fullname = "";
        std::string local = name.c_str();
        local = local.substr(0, local.find('@'));
        if (!wildcardmatchnocase(local.c_str(), pattern.c_str()) &&
            !(!fullname.isempty() && wildcardmatchnocase(fullname.c_str(), pattern.c_str())))
            continue;
        std::string n = name.c_str();
        formhead(run);
        hidden(run, "type", "adduser");
        hidden(run, "userid", n);
        // With the adduser page and an existing userid, "*" is what leads addaccount to
        // changetype; no password is set by this form.
        hidden(run, "password", "*");
        o << "<tr><td><font size=\"-1\" face=\"sans-serif\">" << count << ". <a href=\"/admin/postpanel.cgi?userid="
          << esc(httpclient::urlencodeform(name)) << "\">" << esc(n);
        if (!fullname.isempty())
            o << " (" << esc(fullname) << ")";
        o << "</a></font></td><td align=center>";
        o << "<select name=\"enabled\" rows=1>";
        int state = mail.getaccountstate(name);
        for (const auto& t : types)
            o << "<option value=" << t.type << (t.type == state ? " selected" : "") << t.label;
        o << "</select>";
        o << " <a href=\"help/mail.html#userlevel\"><font size=\"-1\">Level:</font></a>&nbsp;<select name=\"level\" "
             "rows=1>";
        int level = mail.getlevel(name);
        // Levels without a configured description are not offered; level 0 is there in any case,
        // as "Basic account" if it has no text of its own.
        for (int l = 0; l < 6; l++)
            if (haslevel[l])
                o << "<option value=" << l << (l == level ? " selected" : "") << ">" << esc(levelnames[l]);
        o << "</select><input type=\"submit\" value=\"Change\"></td></form>";
        formhead(run);
        hidden(run, "type", "moduser");
        hidden(run, "userid", n);
        o << "<td align=center colspan=2><input type=\"submit\" value=\"Modify...\"></td></form>";
        formhead(run);
        hidden(run, "type", "deluser");
        hidden(run, "userid", n);
        o << "<td align=center><input type=\"submit\" value=\"Remove\"></td></form></tr>";
    }

    stringlist domains;
    mail.listlocaldomains(domains);
    refstring domain;
    // After the accounts come the local domains in which the acting user's name has no account;
    // names of the machine itself are passed over.
    while (domains.popfront(domain)) {
        if (domain.equals("localhost") || domain.equals("127.0.0.1"))
            continue;
        if (!mail.userexists(run.actinguser + "@" + domain))
            o << "<tr><td colspan=4>No root account for domain <b>" << esc(domain) << "</b></td></tr>\n";
    }
    o << "</table></div>";
}
