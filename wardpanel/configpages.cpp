// Writing a posted configuration row back, and the Domains and Mail pages.
#include "platform/nativepath.h"
#include "wardpanel/configpatch.h"
#include "wardpanel/configrows.h"
#include "wardpanel/panelpages.h"

namespace {

// Ties a page type to the file its rows are stored in and to the backup path handed to patchconfig
// with it.
struct patchtarget {
    pagetype type;
    const char* live;
    const char* backup;
};

// configwriteback takes the first entry whose type the request has. The Domains and Mail pages
// share one file and differ only in the type, which decides which keys are accepted and what is
// reloaded.
const patchtarget targets[] = {
    {page_editdomains, "../data/wdmail.txt", "../data/wdmail.bak"},
    {page_editmail, "../data/wdmail.txt", "../data/wdmail.bak"},
    {page_editnews, "../data/wdnews.txt", "../data/wdnews.bak"},
    {page_editftp, "../data/wdftp.txt", "../data/wdftp.bak"},
    {page_editweb, "../data/wdweb.txt", "../data/wdweb.bak"},
    {page_editssl, "../data/openssl.conf", "../data/openssl.bak"},
};

// A service without a configuration object is skipped, so callers need not test for it.
void reload(std::unique_ptr<configfile>& config, int service, int quick)
{
    if (config)
        config->load(service, quick);
}

void tableopening(panelrun& run, const char* title)
{
    run.out << "<div align=\"center\"><table !cols=4 width=\"99%\" border=1 cellpadding=5>"
               "<tr bgcolor=\"teal\"><th colspan=4>"
            << title << "</th></tr>";
}

void rows(panelrun& run, const std::vector<configrowdef>& list, configfile& config)
{
    // Both conditions are read from the mail configuration, even for rows of the News, FTP and Web
    // pages, so run.mail has to exist whichever page is drawn.
    bool smarthost = !run.mail->setting(&configsettings::SMART_HOST).isempty();
    for (const configrowdef& row : list) {
        if (row.condition == row_smarthost && !smarthost)
            continue;
        // A row of this kind is still shown when NOSMTP is set, but it is passed on as not
        // updatable; a smart-host row is left out altogether when no smart host is configured.
        bool update = row.condition != row_updatewithsmtp || run.mail->NOSMTP == 0;
        writeconfigrow(run, row, configrowvalues(config, row), update);
    }
}

// The News, FTP and Web sections: title, head row, the rows of the object.
void servicepage(panelrun& run, pagetype type, const char* title, const std::vector<configrowdef>& list,
                 configfile* config)
{
    if (!run.req.has(type) || !config)
        return;
    run.out << "<div align=\"center\"><table !cols=4 width=\"99%\" border=1 cellpadding=5>" << title
            << "<tr bgcolor=\"teal\"><th !width=\"25%\">Name</th><th>Value</th><th colspan=2 "
               "bgcolor=\"#ffffff\"></th></tr>";
    rows(run, list, *config);
    run.out << "</table></div>";
}

} // namespace

// Stores one posted setting, then refreshes the objects the pages are drawn from. The tests run
// from cheap to costly, and each one returns before the file is touched. A request without a name
// or a value is an ordinary page view and ends silently, before refusechange is asked.
void configwriteback(panelrun& run)
{
    const panelrequest& r = run.req;
    const patchtarget* target = nullptr;
    for (const patchtarget& t : targets)
        if (r.has(t.type)) {
            target = &t;
            break;
        }
    if (!target || r.name.empty() || r.value.empty())
        return;
    if (refusechange(run))
        return;
    // Only a key that a row of the page posts: anything else could add any
    // keyword to the file.
    if (!configkeyoffered(target->type, r.name)) {
        run.out << "<p><b>Not saved:</b> no setting of this page is called " << esc(r.name) << ".</p>\n";
        return;
    }
    configpatchrequest patch;
    patch.name = r.name;
    patch.value = r.value;
    patch.quoted = r.quoted;
    // openssl.conf has a syntax of its own, so the patch is told which form to use.
    patch.opensslform = target->type == page_editssl;
    // An empty replacement is the sign that the value cannot be written. Asking here gives the
    // user a reason, apart from the message for a failed save.
    if (configreplacement(patch).empty()) {
        run.out << "<p><b>Not saved:</b> a value holds no control characters; lines of a list are separated by "
                   "line ends.</p>\n";
        return;
    }
    if (!patchconfig(nativepath(target->live), nativepath(target->backup), patch)) {
        run.out << "<p><b>Could not save " << target->live << "</b></p>\n";
        run.exitstatus = 1;
        return;
    }
    // The rows show values from the loaded objects, so without a reload a page drawn afterwards
    // would still show the old value. A change of the domains reloads all four services, the
    // others only their own. The Security page needs none, because its defaults are read from the
    // file each time.
    switch (target->type) {
    case page_editdomains:
        reload(run.mail, SERVICE_MAIL, 0);
        reload(run.web, SERVICE_WEB, 1);
        reload(run.ftp, SERVICE_FTP, 1);
        reload(run.news, SERVICE_NEWS, 1);
        break;
    case page_editmail: reload(run.mail, SERVICE_MAIL, 0); break;
    case page_editweb: reload(run.web, SERVICE_WEB, 1); break;
    case page_editftp: reload(run.ftp, SERVICE_FTP, 1); break;
    case page_editnews: reload(run.news, SERVICE_NEWS, 1); break;
    default: break;
    }
}

void domainpage(panelrun& run)
{
    if (!run.req.has(page_editdomains))
        return;
    std::ostream& o = run.out;
    tableopening(run, "Edit Domain Configuration");
    o << "<tr bgcolor=\"teal\"><th !width=\"25%\">Name</th><th>Value</th><td bgcolor=\"#ffffff\" align=\"center\">";
    formhead(run, "?refresh=yes");
    o << "<input type=\"hidden\" name=\"type\" value=\"testdomains\"><input type=\"submit\" value=\"Test DNS\"></form>";
    // The web test is offered only while NOHTTP is zero; the DNS test is always there.
    if (run.mail->NOHTTP == 0) {
        formhead(run, "?refresh=yes");
        o << "<input type=\"hidden\" name=\"type\" value=\"testweb\"><input type=\"submit\" value=\"Test WEB\"></form>";
    }
    o << "</td></tr>";
    rows(run, domainrows(), *run.mail);
    o << "</table></div>";
    // Each string starts as the name of a symbol and is replaced by its value in the lookup that
    // follows, so both lookups must come before the output. The values are escaped because they
    // come from the configuration.
    refstring url = "/=WEBTESTURL", name = "/=WEBTESTNAME";
    run.mail->getsymbol(url);
    run.mail->getsymbol(name);
    o << "<p><b>Note:</b> The 'Test Web' function makes an HTTP request to a CGI script running at <a href=\""
      << esc(url) << "\">" << esc(name)
      << "</a> that does a reverse HTTP lookup in order to analyze the web presence of the server.</p>\n";
}

void mailpage(panelrun& run)
{
    if (!run.req.has(page_editmail))
        return;
    tableopening(run, "Edit Mail Configuration");
    run.out << "<tr bgcolor=\"teal\"><th !width=\"25%\">Name</th><th>Value</th><th colspan=2 "
               "bgcolor=\"#ffffff\"></th></tr>";
    rows(run, mailrows(), *run.mail);
    run.out << "</table></div>";
}

// Calls servicepage for each of the three services; it writes nothing unless the request has that
// page and the service has a configuration object, so a null pointer from get() is fine here.
void servicepages(panelrun& run)
{
    servicepage(run, page_editnews, "<tr bgcolor=\"teal\"><th colspan=4>Edit News Configuration</th></tr>",
                newsrows(), run.news.get());
    servicepage(run, page_editftp, "<tr bgcolor=\"teal\"><th colspan=4>Edit FTP Configuration</th></tr>", ftprows(),
                run.ftp.get());
    servicepage(run, page_editweb, "<tr bgcolor=\"teal\"><th colspan=3>Edit Web Configuration</th></tr>", webrows(),
                run.web.get());
}
