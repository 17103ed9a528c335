// The grabber list pages: add, modify and remove remote mailboxes of
// replicate.txt, and list them.
#include "core/accountsfile.h"
#include "platform/nativepath.h"
#include "wardpanel/panelpages.h"
#include "wardpanel/replicatefile.h"

namespace {

// This relative path works because runwardpanel changes into the server directory before it calls
// the page functions.
const char* const grablist = "../data/replicate.txt";
const char* const grabbackup = "../data/replicate.bak";

const char* const grabnote =
    "<p>Note: If you specify a 'From Domain' then the grabber will look at the userids and attempt to deliver "
    "to those userids locally, if that fails the message is sent to the 'To Address' as a default. "
    "You can also setup an alias to map userid@fromdomain to a local account.</p>";

// Values already in the request are filled in again, escaped for HTML. The hidden doit and type
// fields bring the submitted form back to grabberchanges, which then calls change with grab_add
// instead of drawing the form once more.
void addform(panelrun& run)
{
    std::ostream& o = run.out;
    o << "<div align=\"center\"><table cols=2 width=\"99%\" border=1 cellpadding=5>"
         "<tr bgcolor=\"teal\"><th width=\"100%\" colspan=2>Add grabber account</th></tr></table>";
    formhead(run);
    o << "<input type=\"hidden\" name=\"doit\" value=\"yes\"><input type=\"hidden\" name=\"type\" value=\"addgrab\">";
    o << "<table border=0><tr><td><pre>";
    o << "From Mail Server:      <input type=\"text\" name=\"server\" value=\"" << esc(run.req.server) << "\" size=30>\n";
    o << "From POP Account:      <input type=\"text\" name=\"account\" value=\"" << esc(run.req.account)
      << "\" size=30>\n";
    // A password is never sent back to the browser.
    o << "From Password:         <input type=\"password\" name=\"password\" value=\"\" size=30>\n";
    o << "From Domain:           <input type=\"text\" name=\"domain\" value=\"" << esc(run.req.domain) << "\" size=30>\n";
    o << "To address:            <input type=\"text\" name=\"address\" value=\"" << esc(run.req.address)
      << "\" size=30>\n";
    o << "\n <input type=\"submit\" value=\"Create\">";
    o << "</pre></td></tr></table></form></div>" << grabnote;
}

// Server and account are fixed here: they travel as hidden fields and appear only as text, so the
// form can alter just the password, the domain and the address. Those two come from the Modify
// button of a row in grabberlist, and change needs both.
void modifyform(panelrun& run)
{
    std::ostream& o = run.out;
    o << "<div align=\"center\"><table cols=2 width=\"99%\" border=1 cellpadding=5>"
         "<tr bgcolor=\"teal\"><th width=\"100%\" colspan=2>Modify grabber account</th></tr></table>";
    formhead(run);
    o << "<input type=\"hidden\" name=\"doit\" value=\"yes\"><input type=\"hidden\" name=\"type\" value=\"modgrab\">";
    hidden(run, "server", run.req.server);
    hidden(run, "account", run.req.account);
    o << "<table border=0><tr><td><pre>";
    o << "From Mail Server:    <i>" << esc(run.req.server) << "</i>\n";
    o << "From POP Account:    <i>" << esc(run.req.account) << "</i>\n";
    o << "From Password:       <input type=\"password\" name=\"password\" value=\"\" size=30>\n";
    o << "From Domain:         <input type=\"text\" name=\"domain\" value=\"" << esc(run.req.domain) << "\" size=30>\n";
    o << "To address:          <input type=\"text\" name=\"address\" value=\"" << esc(run.req.address)
      << "\" size=30>\n";
    o << "\n <input type=\"submit\" value=\"Update\">";
    o << "</pre></td></tr></table></form></div>" << grabnote;
}

// Carries out one submitted change. The steps run from permission over input checks to the write,
// so a refused or invalid request never reaches changegrablist.
void change(panelrun& run, grabchange kind)
{
    if (refusechange(run))
        return;
    grabentry request;
    request.host = singleline(run.req.server);
    request.user = singleline(run.req.account);
    request.password = singleline(run.req.password);
    request.recipient = singleline(run.req.address);
    std::string domain = singleline(run.req.domain);
    // Server and account are required for every kind of change; for a removal they are the only
    // fields tested.
    bool ok = !request.host.empty() && !request.user.empty();
    if (kind != grab_remove) {
        // An empty password is accepted for a modification but not for an addition. With server,
        // account and address filled in and no password, grab_modify passes this line and grab_add
        // fails it.
        ok = ok && !request.recipient.empty() && (kind == grab_modify || !request.password.empty());
        // The domain may be left empty as far as the tests above go, but it must pass grabvalueok
        // like the other fields.
        for (const std::string* v : {&request.host, &request.user, &request.password, &request.recipient, &domain})
            ok = ok && grabvalueok(*v);
    }
    // Rejected input leaves the exit status alone; only a failed save below sets it to 1.
    if (!ok) {
        run.out << "<p><b>Not saved:</b> server, account, password and address are needed, each one word "
                   "(no blanks) of at most 255 characters.</p>\n";
        return;
    }
    if (!changegrablist(nativepath(grablist), nativepath(grabbackup), kind, request, domain)) {
        run.out << "<p><b>Could not save replicate.txt</b></p>\n";
        run.exitstatus = 1;
        return;
    }
    // Makes grabberlist, which runwardpanel calls next, draw the table below. The refresh header
    // is not affected, because writeframe has already run.
    run.req.set(page_listgrab);
}

} // namespace

// Only the first matching type acts when a request carries several. Adding and modifying take two
// requests, one that draws the form and one with doit that saves; a removal has no form and goes
// straight to change.
void grabberchanges(panelrun& run)
{
    if (run.req.has(page_addgrab)) {
        if (run.req.doit)
            change(run, grab_add);
        else
            addform(run);
    } else if (run.req.has(page_modgrab)) {
        if (run.req.doit)
            change(run, grab_modify);
        else
            modifyform(run);
    } else if (run.req.has(page_delgrab))
        change(run, grab_remove);
}

// Must run after grabberchanges: a successful change sets page_listgrab, and the file is read here
// anew, so the table shows the saved state.
void grabberlist(panelrun& run)
{
    if (!run.req.has(page_listgrab))
        return;
    std::ostream& o = run.out;
    o << "<div align=\"center\"><table !cols=5 width=\"99%\" border=1 cellpadding=5>"
         "<tr bgcolor=\"teal\"><th colspan=5>Grab Remote Accounts</th></tr>"
         "<tr bgcolor=\"teal\"><th !width=\"25%\">Server</th><th>Account</th><th colspan=3 bgcolor=\"#ffffff\">";
    formhead(run, "?type=addgrab");
    o << "<input type=\"submit\" value=\"Create...\"></form></th></tr>";
    std::string text;
    // The result is not looked at: while text is empty the loop does not run and only the table's
    // heading appears.
    readaccountsfile(nativepath(grablist), text);
    size_t start = 0;
    // Walks the text line by line, with or without a final newline. For "a\r\nb" the first end is
    // 2, which gives "a" once the carriage return is cut, and start becomes 3; the second search
    // finds nothing, so end is 4, the line is "b" and start 5 ends the loop.
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string_view line = std::string_view(text).substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (!isgrabentry(line))
            continue;
        grabentry e = parsegrabentry(line);
        o << "<tr><td align=\"center\">" << esc(e.host) << "</td><td align=\"center\">" << esc(e.user) << "</td>";
        // No doit field is sent, so this button opens modifyform, with the row's present domain
        // and address filled in. The password is not put into the page.
        formhead(run);
        hidden(run, "type", "modgrab");
        hidden(run, "server", e.host);
        hidden(run, "account", e.user);
        hidden(run, "domain", grabfromdomain(e.options));
        hidden(run, "address", e.recipient);
        o << "<td align=center colspan=2><input type=\"submit\" value=\"Modify...\"></td></form>";
        formhead(run);
        hidden(run, "type", "delgrab");
        hidden(run, "server", e.host);
        hidden(run, "account", e.user);
        o << "<td align=center><input type=\"submit\" value=\"Remove\"></td></form></tr>";
    }
    o << "</table></div>";
}
