/*
 * Describes the settings pages as tables of rows, and turns a row into an HTML form. A row ties a
 * page and a configuration key to a label, a help anchor and a kind of input. configkeyoffered
 * searches the tables for a key on a page, configrowvalues fetches a key's current value from the
 * configuration as strings, and writeconfigrow prints the form around the strings it is given. The
 * last two meet only in that vector of strings, so the key, the input kind and the shape of the
 * values have to agree.
 */
#include "wardpanel/configrows.h"

#include <cctype>
#include <cstdlib>
#include <strings.h>

#include "core/lists.h"
#include "core/skiplist.h"

namespace {

// These are the tail of a textarea tag, '>' included. writeconfigrow prints them straight after
// the rows= number, so the leading blank is needed to part the attributes.
const char* const list40 = " cols=40 nowrap>";
const char* const list30 = " cols=30 wrap>";

// Drains the list that getsymbols fills for the key. Unsorted, the values keep the order of that
// list; sorted, they pass through a skip list used only for its keys (the int is a dummy) and come
// out in key order. A key without values gives an empty vector.
std::vector<std::string> symbolvalues(configfile& config, const char* key, bool sorted)
{
    stringlist values;
    config.getsymbols(values, key);
    std::vector<std::string> out;
    refstring v;
    if (!sorted) {
        while (values.popfront(v))
            out.push_back(v.c_str());
        return out;
    }
    skiplist<int> set(0);
    while (values.popfront(v))
        set.insert(v, 0);
    set.visit([&](const refstring& k, const int&) { out.push_back(k.c_str()); });
    return out;
}

// Takes a pointer to member so that the table in configrowvalues can name a setting as data, and
// copies the text into a std::string the caller owns.
std::string text(configfile& config, refstring configsettings::*member)
{
    return config.setting(member).c_str();
}

} // namespace

// The fields are page, help anchor, label, hint (nullptr for none), key, input kind, size and
// condition. What size means depends on the input kind: a width for row_text, the tail of the
// textarea tag for row_list, and nothing for the others, which leave it "". configkeyoffered and
// writeconfigrow do not test the condition, so a caller that wants it honoured must check it. The
// table is built on the first call and lives until the program ends, so references to its rows
// stay good.
const std::vector<configrowdef>& domainrows()
{
    static const std::vector<configrowdef> rows = {
        {page_editdomains, "general.html#local", "Local domain:", nullptr, "LOCAL", row_text, "40", row_always},
        {page_editdomains, "mail.html#default", "Default domain:", nullptr, "DEFAULT", row_text, "40", row_always},
        {page_editdomains, "mail.html#domain", "Hosted domains:", "(one per line)", "DOMAIN", row_list, list40,
         row_always},
    };
    return rows;
}

// The two name server rows stand in this table but carry page_editdomains. configkeyoffered
// therefore finds DNS for the domains page and not for the mail page, and the form for such a row
// posts the domains page as its type. The rows marked row_smarthost are the ones that concern mail
// sent through SMART_HOST.
const std::vector<configrowdef>& mailrows()
{
    static const std::vector<configrowdef> rows = {
        {page_editdomains, "mail.html#dns", "Primary Name Server:", nullptr, "DNS", row_text, "30", row_updatewithsmtp},
        {page_editdomains, "mail.html#dns", "Backup Name Server:", nullptr, "DNSALT", row_text, "30", row_updatewithsmtp},
        {page_editmail, "mail.html#nosmtp", "SMTP server:", nullptr, "NOSMTP", row_yesno, "", row_always},
        {page_editmail, "mail.html#smtp_port", "SMTP port:", "(blank is default)", "SMTP_PORT", row_text, "6", row_always},
        {page_editmail, "mail.html#nosmtps", "SMTP+SSL server:", nullptr, "NOSMTPS", row_yesno, "", row_always},
        {page_editmail, "mail.html#smtps_port", "SMTP+SSL port:", "(blank is default)", "SMTPS_PORT", row_text, "6", row_always},
        {page_editmail, "mail.html#nopop", "POP3 server:", nullptr, "NOPOP", row_yesno, "", row_always},
        {page_editmail, "mail.html#pop3_port", "POP3 port:", "(blank is default)", "POP3_PORT", row_text, "6", row_always},
        {page_editmail, "mail.html#nosmtps", "POP3+SSL server:", nullptr, "NOPOPS", row_yesno, "", row_always},
        {page_editmail, "mail.html#pop3s_port", "POP3+SSL port:", "(blank is default)", "POP3S_PORT", row_text, "6", row_always},
        {page_editmail, "mail.html#noimap", "IMAP4 server:", nullptr, "NOIMAP", row_yesno, "", row_always},
        {page_editmail, "mail.html#imap_port", "IMAP port:", "(blank is default)", "IMAP_PORT", row_text, "6", row_always},
        {page_editmail, "mail.html#nosmtps", "IMAP4+SSL server:", nullptr, "NOIMAPS", row_yesno, "", row_always},
        {page_editmail, "mail.html#imaps_port", "IMAP4+SSL port:", "(blank is default)", "IMAPS_PORT", row_text, "6", row_always},
        {page_editmail, "general.html#starttls", "Allow STARTTLS:", nullptr, "STARTTLS", row_yesno, "", row_always},
        {page_editmail, "general.html#bind", "Bind address:", "(blank is all)", "BIND", row_text, "20", row_always},
        {page_editmail, "mail.html#smart_host", "Smart Mail Host:", "(leave blank to route directly)", "SMART_HOST",
         row_text, "30", row_always},
        {page_editmail, "mail.html#exempt", "Exemptions:", "(use SMART host for these domains)", "EXEMPT", row_text,
         "30", row_smarthost},
        {page_editmail, "mail.html#sizeexempt", "Size Exemptions:", "(use SMART host for messages bigger than this)",
         "SIZEEXEMPT", row_text, "30", row_smarthost},
        {page_editmail, "mail.html#notify", "Smart Mail Notify:", "(in minutes)", "NOTIFY", row_text, "6", row_smarthost},
        {page_editmail, "mail.html#searchinterval", "Search (cache) interval:", "(in minutes)", "SEARCHINTERVAL",
         row_text, "6", row_always},
        {page_editmail, "mail.html#smtplogin", "SMTP Login:", "(must log in to send mail, if required)", "SMTPLOGIN",
         row_yesno, "", row_always},
        {page_editmail, "mail.html#roaming", "Roaming access:", "(POP before SMTP relay)", "ROAMING", row_yesno, "",
         row_always},
        {page_editmail, "mail.html#forward", "Allow forwards", "(User .forward file)", "FORWARD", row_yesno, "", row_always},
        {page_editmail, "mail.html#shared-fs", "Shared file-system", "(server farm)", "SHARED-FS", row_yesno, "", row_always},
        {page_editmail, "general.html#local", "Local domain:", nullptr, "LOCAL", row_text, "30", row_always},
        {page_editmail, "mail.html#gateway", "Gatewayed domains:", "(one per line)", "GATEWAY", row_list, list30, row_always},
        {page_editmail, "mail.html#enablemaps", "Enable MAPS:", nullptr, "ENABLEMAPS", row_yesno, "", row_always},
        {page_editmail, "mail.html#maps", "MAPS domains:", "(one per line)", "MAPS", row_list, list30, row_always},
        {page_editmail, "mail.html#filter", "Filter script:", "(one per line)", "FILTER", row_list, list30, row_always},
        {page_editmail, "mail.html#action", "Action script:", "(one per line)", "ACTION", row_list, list30, row_always},
        {page_editmail, "mail.html#sizelimit", "Message limit:", "(size in bytes, zero means no limit)", "SIZELIMIT",
         row_text, "10", row_always},
        {page_editmail, "mail.html#mboxlimit", "Mailbox limit:", "(size in bytes, zero means no limit)", "MBOXLIMIT",
         row_text, "10", row_always},
        {page_editmail, "mail.html#rcptlimit", "Recipient limit:", "(max # of recipients, zero means no limit)",
         "RCPTLIMIT", row_text, "6", row_always},
        {page_editmail, "general.html#maxdequeue", "Max dequeue:", "(number of outgoing mail connections at one time)",
         "MAXDEQUEUE", row_text, "6", row_always},
        {page_editmail, "general.html#maxservers", "Max servers:", "(max number of incoming connections)", "MAXSERVERS",
         row_text, "6", row_always},
    };
    return rows;
}

// BIND, LOCAL and MAXSERVERS appear here as in other tables, each time with that table's page;
// they are one setting shown in several places, so a change made on one page shows on the others.
// The port rows have an empty hint rather than nullptr, for which writeconfigrow still prints the
// line break.
const std::vector<configrowdef>& newsrows()
{
    static const std::vector<configrowdef> rows = {
        {page_editnews, "news.html#nonews", "News server:", nullptr, "NONEWS", row_yesno, "", row_always},
        {page_editnews, "news.html#news_port", "NNTP port:", "", "NNTP_PORT", row_text, "20", row_always},
        {page_editnews, "news.html#nonewss", "NEWS+SSL server:", nullptr, "NONEWSS", row_yesno, "", row_always},
        {page_editnews, "news.html#newss_port", "NNTP+SSL port:", "", "NNTPS_PORT", row_text, "20", row_always},
        {page_editnews, "general.html#bind", "Bind address:", "(blank is all)", "BIND", row_text, "20", row_always},
        {page_editnews, "general.html#local", "Local domain:", nullptr, "LOCAL", row_text, "30", row_always},
        {page_editnews, "news.html#newshost", "Master server:", nullptr, "NEWSHOST", row_text, "30", row_always},
        {page_editnews, "news.html#newsinterval", "Master Poll Interval:", "(in minutes)", "NEWSINTERVAL", row_text,
         "6", row_always},
        {page_editnews, "news.html#newsexpirydays", "Articles Expire:", "(in days)", "NEWSEXPIRYDAYS", row_text, "6",
         row_always},
        {page_editnews, "news.html#newslogin", "Login required:", "(must login to access news)", "NEWSLOGIN",
         row_yesno, "", row_always},
        {page_editnews, "news.html#newsgroups", "Allowed newsgroups:", "(one per line)", "NEWSGROUPS", row_list,
         list30, row_always},
        {page_editnews, "news.html#localgroup", "Local newsgroups:", "(one per line)", "LOCALGROUP", row_list, list30,
         row_always},
        {page_editnews, "general.html#maxservers", "Max servers:", "(max number of incoming connections)",
         "MAXSERVERS", row_text, "6", row_always},
    };
    return rows;
}

// NOANONYMOUS has no field of its own name in configrowvalues, which derives it from ANONYMOUS
// turned round. PASSTHRU is edited one per line, but it is not a multi-line key for
// ismultilinekey, so configreplacement joins its lines with commas.
const std::vector<configrowdef>& ftprows()
{
    static const std::vector<configrowdef> rows = {
        {page_editftp, "ftp.html#notftp", "TFTP server:", nullptr, "NOTFTP", row_yesno, "", row_always},
        {page_editftp, "ftp.html#tftp_port", "TFTP port:", "", "TFTP_PORT", row_text, "20", row_always},
        {page_editftp, "ftp.html#noftp", "FTP server:", nullptr, "NOFTP", row_yesno, "", row_always},
        {page_editftp, "ftp.html#ftp_port", "FTP port:", "", "FTP_PORT", row_text, "20", row_always},
        {page_editftp, "ftp.html#noftps", "FTP+SSL server:", nullptr, "NOFTPS", row_yesno, "", row_always},
        {page_editftp, "ftp.html#ftps_port", "FTP+SSL port:", "", "FTPS_PORT", row_text, "20", row_always},
        {page_editftp, "ftp.html#noanonymous", "Anonymous access:", nullptr, "NOANONYMOUS", row_yesno, "",
         row_always},
        {page_editftp, "general.html#timeout", "Idle timeout:", "(in seconds, drop connections after this time idle)",
         "TIMEOUT", row_text, "20", row_always},
        {page_editftp, "general.html#bind", "Bind address:", "(blank is all)", "BIND", row_text, "20", row_always},
        {page_editftp, "general.html#local", "Local domain:", nullptr, "LOCAL", row_text, "30", row_always},
        {page_editftp, "general.html#maxservers", "Max servers:", "(max number of incoming connections)",
         "MAXSERVERS", row_text, "6", row_always},
        {page_editftp, "general.html#passthru", "Passthru IPs:", "(one per line)", "PASSTHRU", row_list, list30,
         row_always},
    };
    return rows;
}

// MAPMIME, MAPCGI and ISAPI are multi-line keys, so each line of their text areas is stored as a
// configuration line of its own. BYPASSPROXY is stored as one comma-separated line and has its own
// input kind, whose textarea tag is fixed in writeconfigrow; that is why its size is empty.
const std::vector<configrowdef>& webrows()
{
    // A pointer to a string literal, so the static rows can go on holding it after this local has
    // gone.
    const char* const list40wrap = " cols=40 wrap>";
    static const std::vector<configrowdef> rows = {
        {page_editweb, "web.html#nohttp", "HTTP server:", nullptr, "NOHTTP", row_yesno, "", row_always},
        {page_editweb, "web.html#http_port", "HTTP port:", "(blank is default)", "HTTP_PORT", row_text, "6", row_always},
        {page_editweb, "web.html#admin_port", "Admin port:", "(blank is default)", "ADMIN_PORT", row_text, "6",
         row_always},
        {page_editweb, "web.html#nohttps", "HTTPS server:", nullptr, "NOHTTPS", row_yesno, "", row_always},
        {page_editweb, "web.html#https_port", "HTTP+SSL port:", "(blank is default)", "HTTPS_PORT", row_text, "6",
         row_always},
        {page_editweb, "web.html#http_proxy", "HTTP proxy:", nullptr, "HTTP_PROXY", row_text, "20", row_always},
        {page_editweb, "web.html#bypassproxy", "Bypass proxy:", "(one domain per line)", "BYPASSPROXY",
         row_bypasslist, "", row_always},
        {page_editweb, "web.html#dirlist", "Directory listings:", "(if no file then give directory list)", "DIRLIST",
         row_yesno, "", row_always},
        {page_editweb, "web.html#usercgi", "User CGI:", "(can run CGI scripts/programs from user directories)",
         "USERCGI", row_yesno, "", row_always},
        {page_editweb, "web.html#allcgi", "Unrestricted CGI:", "(Can run CGI scripts/programs from anywhere)",
         "ALLCGI", row_yesno, "", row_always},
        {page_editweb, "web.html#ssi", "Server-side includes:",
         "(blank if you want all HTML files examined or specify as .ext)", "SSI", row_text, "20", row_always},
        {page_editweb, "web.html#httptimeout", "HTTP timeout:", "(in seconds, drop connections after this time idle)",
         "HTTPTIMEOUT", row_text, "20", row_always},
        {page_editweb, "web.html#scripttimeout", "Script timeout:",
         "(in seconds, abort script processing after this time)", "SCRIPTTIMEOUT", row_text, "20", row_always},
        {page_editweb, "general.html#bind", "Bind address:", "(blank is all)", "BIND", row_text, "20", row_always},
        {page_editweb, "general.html#local", "Local domain:", nullptr, "LOCAL", row_text, "30", row_always},
        {page_editweb, "general.html#maxservers", "Max servers:", "(max number of incoming connections)",
         "MAXSERVERS", row_text, "6", row_always},
        {page_editweb, "web.html#mapmime", "MIME mapping:", "(one per line)", "MAPMIME", row_list, list40wrap,
         row_always},
        {page_editweb, "web.html#mapcgi", "CGI mapping:", "(one per line)", "MAPCGI", row_list, list40wrap, row_always},
        {page_editweb, "web.html#isapi", "ISAPI mapping:", "(one per line)", "ISAPI", row_list, list40wrap, row_always},
    };
    return rows;
}

// These keys are names from openssl.conf, not settings of configfile. configrowvalues has no case
// for them and would answer "0", so the values passed to writeconfigrow for these rows have to be
// obtained in another way.
const std::vector<configrowdef>& securityrows()
{
    const char* const help = "ssl-tsl.html#nohttp";
    static const std::vector<configrowdef> rows = {
        {page_editssl, help, "Country name:", nullptr, "countryName_default", row_country, "", row_always},
        {page_editssl, help, "State or Province:", nullptr, "stateOrProvinceName_default", row_text, "30", row_always},
        {page_editssl, help, "Locality:", "(usually city name)", "localityName_default", row_text, "30", row_always},
        {page_editssl, help, "Organization name:", "(usually company name)", "organizationName_default", row_text,
         "30", row_always},
        {page_editssl, help, "Unit name:", "(department, group etc.)", "organizationalUnitName_default", row_text, "30",
         row_always},
        {page_editssl, help, "Common name:", "(specify fully-qualified domain name (FQDN) of server)",
         "commonName_default", row_text, "30", row_always},
        {page_editssl, help, "Email address:", "(default for contact)", "emailAddress_default", row_text, "30",
         row_always},
    };
    return rows;
}

// The page has to match exactly, the key in any case. MAXSERVERS, for instance, is found for the
// mail, news, FTP and web pages but not for the domains page. A row added to one of the six tables
// is found without a change here; a new table has to be added to the list.
bool configkeyoffered(pagetype type, const std::string& key)
{
    // The list holds pointers so that the tables are not copied on each call.
    for (const auto* rows : {&domainrows(), &mailrows(), &newsrows(), &ftprows(), &webrows(), &securityrows()})
        for (const configrowdef& row : *rows)
            if (row.type == type && strcasecmp(row.key, key.c_str()) == 0)
                return true;
    return false;
}

// Tries the key against the text table, then the number table, then the special cases, and returns
// at the first hit. Single settings come back as one string, lists as one string per entry and
// possibly none. Unlike configkeyoffered this compares case-sensitively, so the key must be
// spelled as in the row tables; a key that matches nothing ends at the final "0".
std::vector<std::string> configrowvalues(configfile& c, const configrowdef& row)
{
    std::string k = row.key;
    struct textsetting {
        const char* key;
        refstring configsettings::*member;
    };
    // A new plain text setting needs an entry here as well as its row, or its field would show
    // "0".
    static const textsetting texts[] = {
        {"LOCAL", &configsettings::LOCAL},           {"DEFAULT", &configsettings::DEFAULT},
        {"DNS", &configsettings::DNS},               {"DNSALT", &configsettings::DNSALT},
        {"SMTP_PORT", &configsettings::SMTP_PORT},   {"SMTPS_PORT", &configsettings::SMTPS_PORT},
        {"POP3_PORT", &configsettings::POP3_PORT},   {"POP3S_PORT", &configsettings::POP3S_PORT},
        {"IMAP_PORT", &configsettings::IMAP_PORT},   {"IMAPS_PORT", &configsettings::IMAPS_PORT},
        {"BIND", &configsettings::BIND},             {"SMART_HOST", &configsettings::SMART_HOST},
        {"NOTIFY", &configsettings::NOTIFY},         {"NNTP_PORT", &configsettings::NNTP_PORT},
        {"NNTPS_PORT", &configsettings::NNTPS_PORT}, {"NEWSHOST", &configsettings::NEWSHOST},
        {"TFTP_PORT", &configsettings::TFTP_PORT},   {"FTP_PORT", &configsettings::FTP_PORT},
        {"FTPS_PORT", &configsettings::FTPS_PORT},   {"HTTP_PORT", &configsettings::HTTP_PORT},
        {"ADMIN_PORT", &configsettings::ADMIN_PORT}, {"HTTPS_PORT", &configsettings::HTTPS_PORT},
        {"HTTP_PROXY", &configsettings::HTTP_PROXY}, {"SSI", &configsettings::SSI},
    };
    for (const textsetting& t : texts)
        if (k == t.key)
            return {text(c, t.member)};
    struct numbersetting {
        const char* key;
        confignumber<int32_t> configsettings::*member;
    };
    // Holds both the switches and the plain counts, since writeconfigrow parses a switch back from
    // its digits. The key SHARED-FS differs from its member SHAREDFS because a C++ name cannot
    // contain a hyphen.
    static const numbersetting numbers[] = {
        {"NOSMTP", &configsettings::NOSMTP},         {"NOPOP", &configsettings::NOPOP},
        {"NOIMAP", &configsettings::NOIMAP},         {"STARTTLS", &configsettings::STARTTLS},
        {"SMTPLOGIN", &configsettings::SMTPLOGIN},   {"ROAMING", &configsettings::ROAMING},
        {"FORWARD", &configsettings::FORWARD},       {"SHARED-FS", &configsettings::SHAREDFS},
        {"MAXDEQUEUE", &configsettings::MAXDEQUEUE}, {"MAXSERVERS", &configsettings::MAXSERVERS},
        {"NONEWS", &configsettings::NONEWS},         {"NEWSEXPIRYDAYS", &configsettings::NEWSEXPIRYDAYS},
        {"NEWSLOGIN", &configsettings::NEWSLOGIN},   {"NOTFTP", &configsettings::NOTFTP},
        {"NOFTP", &configsettings::NOFTP},           {"TIMEOUT", &configsettings::TIMEOUT},
        {"NOHTTP", &configsettings::NOHTTP},         {"DIRLIST", &configsettings::DIRLIST},
        {"USERCGI", &configsettings::USERCGI},       {"ALLCGI", &configsettings::ALLCGI},
        {"HTTPTIMEOUT", &configsettings::HTTPTIMEOUT}, {"SCRIPTTIMEOUT", &configsettings::SCRIPTTIMEOUT},
    };
    // The '.' in n.member binds tighter than '.*', so this picks the member pointer out of the
    // table entry first and then applies it to c.
    for (const numbersetting& n : numbers)
        if (k == n.key)
            return {std::to_string((c.*n.member).get())};
    if (k == "SIZELIMIT")
        return {std::to_string(c.SIZELIMIT)};
    if (k == "RCPTLIMIT")
        return {std::to_string(c.RCPTLIMIT)};
    if (k == "MBOXLIMIT")
        return {std::to_string(c.getmboxlimit(""))};
    // This interval and NEWSINTERVAL are held in seconds but edited in minutes, as their hints
    // say: a stored 3600 shows as 60.
    if (k == "SEARCHINTERVAL")
        return {std::to_string(c.SEARCHINTERVAL / 60)};
    if (k == "NEWSINTERVAL")
        return {std::to_string(c.NEWSINTERVAL / 60)};
    // The configuration keeps the positive sense, the key the negative one. With ANONYMOUS set
    // this gives "0", which writeconfigrow, seeing a key that begins with NO, shows as Yes.
    if (k == "NOANONYMOUS")
        return {c.ANONYMOUS ? "0" : "1"};
    // Lists are stored under the key with "/=" in front. The temporary string built here lives
    // until the call returns, so passing its c_str() is fine.
    if (k == "NEWSGROUPS" || k == "LOCALGROUP" || k == "MAPMIME" || k == "MAPCGI" || k == "ISAPI")
        return symbolvalues(c, ("/=" + k).c_str(), true);
    // Left unsorted, so the entries show in the order getsymbols gives them.
    if (k == "PASSTHRU")
        return symbolvalues(c, "/=PASSTHRU", false);
    if (k == "BYPASSPROXY") {
        // The string serves both ways: it goes in holding the symbol's name and is read afterwards
        // as its value.
        refstring v = "/=BYPASSPROXY";
        c.getsymbol(v);
        std::vector<std::string> lines;
        std::string all = v.c_str();
        // Splits at commas and keeps empty pieces. In "a.com,b.com" the comma is at 5, so "a.com"
        // is stored and `at` becomes 6; no further comma makes the end 11, "b.com" is stored and
        // `at` becomes 12, which ends the loop. Because the test is <=, a trailing comma gives a
        // last empty line; the check for an empty string keeps an empty value from giving one.
        for (size_t at = 0; !all.empty() && at <= all.size();) {
            size_t comma = all.find(',', at);
            // Needed for the loop to end: npos + 1 wraps round to 0 and would start the split
            // again.
            if (comma == std::string::npos)
                comma = all.size();
            lines.push_back(all.substr(at, comma - at));
            at = comma + 1;
        }
        return lines;
    }
    if (k == "DOMAIN")
        return symbolvalues(c, "/=DOMAIN", true);
    if (k == "GATEWAY" || k == "MAPS" || k == "FILTER" || k == "ACTION")
        return symbolvalues(c, ("/=" + k).c_str(), false);
    // The row is a single text field and writeconfigrow prints only the first string for those, so
    // the entries are joined: "a" and "b" become "a,b". With no entries the result is one empty
    // string, not an empty vector.
    if (k == "EXEMPT") {
        std::string joined;
        for (const std::string& v : symbolvalues(c, "/=EXEMPT", false))
            joined += (joined.empty() ? "" : ",") + v;
        return {joined};
    }
    if (k == "SIZEEXEMPT") {
        refstring v = "/=SIZEEXEMPT";
        c.getsymbol(v);
        return {v.c_str()};
    }
    // Only the result of getsymbol decides the switch; the text it may leave in v is not looked
    // at.
    if (k == "ENABLEMAPS") {
        refstring v = "/=ENABLEMAPS";
        return {c.getsymbol(v) ? "1" : "0"};
    }
    return {"0"}; // switches the reader keeps no value of (NOSMTPS, NONEWSS, NOHTTPS, ...)
}

// Writes one table row holding a form of its own, so that submitting it sends just this setting:
// the page as "type", the key as "name" and the input as "value". The stored values go through
// esc, but label, hint, anchor, key and size are printed as they stand, so text added to the
// tables must already be valid HTML. Without `update` the input still appears, only its button is
// left out.
void writeconfigrow(panelrun& run, const configrowdef& row, const std::vector<std::string>& values, bool update)
{
    std::ostream& o = run.out;
    formhead(run, "?refresh=yes");
    std::string anchor = row.anchor;
    o << "<tr><td><a href=\"help/" << anchor << "\">" << row.label << "</a>";
    // Only nullptr leaves the hint out; an empty string still prints the line break.
    if (row.hint)
        o << "<br>" << row.hint;
    o << "</td><td>";
    // The row's page is used as an index into pagenames, so the two must keep the same order.
    o << "<input type=\"hidden\" name=\"type\" value=\"" << pagenames[row.type] << "\">";
    hidden(run, "name", row.key);
    switch (row.input) {
    // Only the first value is shown, and an empty vector gives an empty field. A setting with
    // several values has to arrive already joined, as configrowvalues does for EXEMPT.
    case row_text:
        o << "<input type=\"text\" size=" << row.size << " name=\"value\" value=\""
          << esc(values.empty() ? std::string() : values[0]) << "\">";
        break;
    case row_yesno: {
        // A key beginning with NO switches something off, so its sense is turned round to let Yes
        // mean "running" on the page. For NOSMTP stored as 0, `off` is true and `stored` false, so
        // Yes is checked. For STARTTLS stored as 1, `off` is false and Yes is checked too. This
        // goes by the spelling alone: a yes/no key that begins with NO without being a negative
        // would be shown the wrong way round.
        bool off = strncasecmp(row.key, "NO", 2) == 0;
        bool stored = !values.empty() && std::atol(values[0].c_str()) != 0;
        bool yes = off ? !stored : stored;
        // The button posts the value for the key itself, not for the question on the page: Yes
        // sends 0 for NOSMTP but 1 for STARTTLS, and No the reverse.
        o << "Yes <input type=\"radio\" name=\"value\" " << (yes ? "checked" : "") << " value=\"" << (off ? 0 : 1)
          << "\">";
        o << "No <input type=\"radio\" name=\"value\" " << (yes ? "" : "checked") << " value=\"" << (off ? 1 : 0)
          << "\">";
        break;
    }
    case row_country: {
        static const char* const countries[][2] = {
            {"DZ", "Algeria"}, {"AO", "Angola"}, {"AR", "Argentina"}, {"AT", "Austria"}, {"AU", "Australia"},
            {"BS", "Bahamas"}, {"BH", "Bahrain"}, {"BY", "Belarus"}, {"BE", "Belgium"}, {"BM", "Bermuda"},
            {"BO", "Bolivia"}, {"BR", "Brazil"}, {"BG", "Bulgaria"}, {"CM", "Cameroon"}, {"CA", "Canada"},
            {"CL", "Chile"}, {"CN", "China"}, {"CO", "Colombia"}, {"HR", "Croatia"}, {"CU", "Cuba"},
            {"CZ", "Czech Republic"}, {"DK", "Denmark"}, {"EG", "Egypt"}, {"EE", "Estonia"}, {"FI", "Finland"},
            {"FR", "France"}, {"GE", "Georgia"}, {"DE", "Germany"}, {"GR", "Greece"}, {"HK", "Hong Kong"},
            {"HU", "Hungary"}, {"KR", "Korea, South"}, {"JP", "Japan"}, {"IS", "Iceland"}, {"IN", "India"},
            {"ID", "Indonesia"}, {"IE", "Ireland"}, {"IL", "Israel"}, {"IT", "Italy"}, {"MX", "Mexico"},
            {"MY", "Malaysia"}, {"NL", "Netherlands"}, {"NZ", "New Zealand"}, {"NG", "Nigeria"}, {"NO", "Norway"},
            {"PK", "Pakistan"}, {"PA", "Panama"}, {"PG", "Papua New Guinea"}, {"PY", "Paraguay"}, {"PE", "Peru"},
            {"PH", "Phillipines"}, {"PL", "Poland"}, {"PT", "Portugal"}, {"RU", "Russia"}, {"SG", "Singapore"},
            {"SI", "Slovenia"}, {"ES", "Spain"}, {"LK", "Sri Lanka"}, {"ZA", "South Africa"}, {"SE", "Sweden"},
            {"CH", "Switzerland"}, {"TW", "Taiwan"}, {"TH", "Thailand"}, {"TP", "Timor, East"}, {"TO", "Tonga"},
            {"TR", "Turkey"}, {"UA", "Ukraine"}, {"UK", "UK"}, {"AE", "United Arab Emirates"}, {"US", "USA"},
            {"VA", "Vatican"}, {"VN", "Vietnam"}, {"ZW", "Zimbabwe"},
        };
        // Raised to capitals because the comparison below is exact and the codes in the table are
        // capitals: "us" selects USA. For an empty or unlisted code no option is marked, and a
        // browser then shows the first one. The cast to unsigned char is needed since toupper is
        // undefined for negative values other than EOF.
        std::string current = values.empty() ? "" : values[0];
        for (char& ch : current)
            ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        o << "<select size=1 name=\"value\">";
        for (const auto& c : countries)
            o << "<option value=\"" << c[0] << "\"" << (current == c[0] ? " selected" : "") << ">" << c[1];
        o << "</select>";
        break;
    }
    case row_list:
    case row_bypasslist: {
        // The proxy list has a fixed height of four lines. The others get one line more than they
        // have values, which leaves room to type a new one: three values with list30 give "rows=4
        // cols=30 wrap>".
        if (row.input == row_bypasslist)
            o << "<textarea rows=4 cols=30 name=\"value\" nowrap>";
        else
            o << "<textarea name=\"value\" rows=" << values.size() + 1 << row.size;
        // The newline goes between values and not after the last, so no empty line is posted back.
        // Browsers send these line ends as CR LF, the form configreplacement splits on.
        for (size_t i = 0; i < values.size(); i++)
            o << (i ? "\n" : "") << esc(values[i]);
        o << "</textarea>";
        break;
    }
    }
    // The cell is written even without a button, which keeps the columns of the table in line.
    o << "</td><td align=\"center\">";
    if (update)
        o << "<input type=\"submit\" value=\"Update\">";
    o << "</td></tr></form>";
}
