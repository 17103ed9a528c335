// The frame around every HTML page, the navigation and the home page.
#include <cctype>
#include <strings.h>

#include "core/lists.h"
#include "wardpanel/panelpages.h"

// Finds the page that the refresh header of writeframe loads. Types that add, modify or delete
// lead to the list they belong to, so the reload shows the list instead of asking for the change
// again: page_deluser gives "listuser", for instance.
std::string refreshtarget(const panelrequest& r)
{
    // A row has four places, and shorter groups repeat a flag to fill them. A place left out would
    // be zero and would be tested as a page type too.
    struct group {
        pagetype flags[4];
        const char* target;
    };
    static const group groups[] = {
        {{page_delgrab, page_listgrab, page_modgrab, page_addgrab}, "listgrab"},
        {{page_deluser, page_moduser, page_adduser, page_adduser}, "listuser"},
        {{page_delaliases, page_modaliases, page_addaliases, page_addaliases}, "listaliases"},
        {{page_delvirtuser, page_modvirtuser, page_addvirtuser, page_addvirtuser}, "listvirtuser"},
        {{page_testweb, page_testweb, page_testweb, page_testweb}, "testweb"},
        {{page_testdomains, page_testdomains, page_testdomains, page_testdomains}, "testdomains"},
        {{page_editdomains, page_editdomains, page_editdomains, page_editdomains}, "editdomains"},
        {{page_editmail, page_editmail, page_editmail, page_editmail}, "editmail"},
        {{page_editnews, page_editnews, page_editnews, page_editnews}, "editnews"},
        {{page_editftp, page_editftp, page_editftp, page_editftp}, "editftp"},
        {{page_editweb, page_editweb, page_editweb, page_editweb}, "editweb"},
        {{page_editssl, page_editssl, page_editssl, page_editssl}, "editssl"},
        {{page_listqueue, page_listqueue, page_listqueue, page_listqueue}, "listqueue"},
    };
    // The order of the rows decides when a request has several types: the first row with a match
    // wins.
    for (const group& g : groups)
        for (pagetype p : g.flags)
            if (r.has(p))
                return g.target;
    return "none";
}

// Writes the page's head, title bar and navigation and leaves the body element open; runwardpanel
// closes it after the page functions have added their parts. It runs before them, so page types
// that a change sets later have no influence here. An export skips it, since its response is plain
// text.
void writeframe(panelrun& run)
{
    std::ostream& o = run.out;
    o << "<html>\n";
    o << "<head><title>Harrowin Server - System Administration</title>";
    o << "<meta http-equiv=\"Pragma\" content=\"no-cache\">";
    // A refresh of 0 means no header. With refresh 30 and page_listqueue the content becomes
    // "30;url=wardpanel.cgi?type=listqueue&amp;refresh=30".
    if (run.req.refresh != 0 && !run.req.has(page_none)) {
        o << "<meta http-equiv=\"Refresh\" content=\"" << run.req.refresh << ";url=wardpanel.cgi?type="
          << refreshtarget(run.req);
        // The queue page hands the refresh value on in its own address, so each reload asks for
        // the next one. The other targets carry no such value.
        if (run.req.has(page_listqueue))
            o << "&amp;refresh=30";
        o << "\">\n";
    }
    o << "</head>\n";

    // The form opened here is never submitted. The list's onChange handler needs it, because a
    // browser finds the bare name url through the form that the select belongs to.
    o << "<body bgcolor=\"#ffffff\" text=\"#000000\" link=\"#0000ff\" vlink=\"#0000ff\">"
         "<basefont face=\"sans-serif\"><font face=\"sans-serif\"><div align=\"center\"><form>";
    o << "<table border=0><tr><td valign=middle><img src=\"harrowin.gif\" width=32 height=32></td><td valign=middle>"
         "<font color=\"black\" size=\"5\">System Administration</font></td><td>";
    o << " <select name=\"url\" rows=1 onChange=\"document.location = url.options[url.selectedIndex].value\">"
         "<option selected value=\"\"> - Global Properties -";
    stringlist domains;
    run.mail->listlocaldomains(domains);
    std::string prefix = run.prefix.c_str();
    refstring d;
    // Taking each domain off the front empties the list, which is local to this call.
    while (domains.popfront(d)) {
        std::string domain = d.c_str();
        // The test for an empty name must come first, because back() on an empty string is
        // undefined. A name that ends in a digit, as a numeric IP address does, gets no entry, and
        // neither does localhost. The cast keeps isdigit within the range of values it accepts.
        if (domain.empty() || strcasecmp(domain.c_str(), "localhost") == 0 ||
            std::isdigit(static_cast<unsigned char>(domain.back())))
            continue;
        std::string host = domain;
        // Names with a dot get the prefix unless they start with it already, ignoring case. With
        // the prefix "mail.", "example.org" becomes "mail.example.org", "Mail.example.org" stays
        // as it is, and "intranet" stays too because it has no dot.
        if (domain.find('.') != std::string::npos && strncasecmp(domain.c_str(), prefix.c_str(), prefix.size()) != 0)
            host = prefix + domain;
        std::string url = run.serverprotocol + "://" + host + ":" + run.serverport + "/postpanel/postpanel.cgi";
        // The visible text is the domain as configured, while the value holds the address with the
        // prefixed host. Both are escaped because they come from the configuration or the
        // environment.
        o << "<option value=\"" << esc(url) << "\">" << esc(domain);
    }
    o << "</select>";
    o << "</td></tr></table></form></div>\n";

    // The Queue link asks for refresh=30 and so starts the reloading that the refresh header above
    // keeps going.
    o << "<div align=\"center\">[ "
         "<a href=\"stats.cgi\">Stats</a> | "
         "<a href=\"wardpanel.cgi?type=listqueue&amp;refresh=30\">Queue</a> | "
         "<a href=\"wardpanel.cgi?type=editmail\">Mail</a> | "
         "<a href=\"wardpanel.cgi?type=editnews\">News</a> | "
         "<a href=\"wardpanel.cgi?type=editftp\">FTP</a> | "
         "<a href=\"wardpanel.cgi?type=editweb\">Web</a> | "
         "<a href=\"wardpanel.cgi?type=editssl\">Security</a>";
    o << " ]<br><font size=\"-1\">[ "
         "<a href=\"wardpanel.cgi?type=editdomains\">Domains</a> | "
         "<a href=\"wardpanel.cgi?type=listuser\">Accounts</a> | "
         "<a href=\"wardpanel.cgi?type=listaliases\">Aliases</a> | "
         "<a href=\"wardpanel.cgi?type=listvirtuser\">Virtual users</a> | "
         "<a href=\"wardpanel.cgi?type=listgrab\">POP Grabber</a>";
    o << " ]</font></div><br><br>\n";
}

// Fills one table row with three cells of fixed text. The strings bring their own td tags, so a
// new line of text must stay between the opening and closing tag of its cell.
void writehome(panelrun& run)
{
    static const char* const lines[] = {
        "<td valign=\"top\"><font size=\"-1\"><h4>System&nbsp;Administration</h4>",
        "In this section (also known as <i>Global Properties</i>) the system-administrator can modify most settings in the server. The",
        "administrator can also create global accounts: that is, accounts which exist across all domains such that <i>userid@domain1</i>",
        "refers to the same account as <i>userid@domain2</i>.<br><br>You must also specify here all the domains that are to be",
        "recognized by the server, any domain must first be listed here before it can be selected for Domain Administration.<br><br>",
        "The <i>root</i> account is known as the system administrator account. After initial installation please change the password",
        "for this account immediately (it's initial value is random and hence unusable).",
        "</font></td>",
        "<td bgcolor=\"#c0c0c0\"valign=\"top\"><font size=\"-1\"><h4>Domain&nbsp;Administration</h4>",
        "In this section the system (or domain) administrator can create domain specific",
        "accounts, such that <i>userid@domain1</i> refers to a different account than <i>userid@domain2</i>. The system administrator",
        "must first:",
        "<ol>",
        "<li>Enter the domain(s) into the recognized domains list under <b>Mail</b>, <b>News</b>, <b>FTP</b> &amp; <b>Web</b> sections of Global Properties.",
        "<li>Create a 'root@domain' account for each such domain.",
        "<li>Select the domain from the pull-down list at the top of the page.",
        "<li>Create the account(s) under that selected domain.",
        "</ol>",
        "The <i>root@domain</i> account is known as the domain administrator account for that domain and can be safely delegated",
        "to another person (perhaps a different person for each such domain) to separately administer, if required. Such an account",
        "can only used to administer that one domain.<br><br>",
        "The URL for the <i>Domain Administration</i> page of any domain can be book-marked by a domain administrator so they don't",
        "need to go through (and have access to) the <i>System Administration</i> page in order to access.<br><br>",
        "NOTE: for different domains to be successfully recognized they should have unique IP addresses (while not necessary for",
        "the Web it simplifies all other protocols). If this is not possible then make sure all the <i>root@domain</i> accounts",
        "have unique passwords.<br><br>",
        "</font></td>",
        "<td valign=\"top\"><font size=\"-1\"><h4>User&nbsp;Administration</h4>",
        "In this section (... to be continued)<br><br>",
        "The URL for the <i>User Administration</i> page of any account can be book-marked by a user so they don't",
        "need to go through (and have access to) the <i>System or Domain Administration</i> pages in order to access.<br><br>",
        "</font></td>",
    };
    run.out << "<table border=0 cols=3 cellspacing=2 cellpadding=2><tr>";
    for (const char* line : lines)
        run.out << line << "\n";
    run.out << "</tr></table>";
}

// Puts a "!" after the "<" of the listed tags, which makes a browser treat them as comments, so
// that text shown inside a page does not open or close parts of that page. "<img src=x>" becomes
// "<!img src=x>". The text is taken by value, so the caller's string is unchanged.
std::string neutralisehtml(std::string text)
{
    static const char* const pairs[][2] = {
        {"<img ", "<!img "},       {"<IMG ", "<!IMG "},       {"<body ", "<!body "},   {"<BODY ", "<!BODY "},
        {"</body>", "<!/body>"},   {"</BODY>", "<!/BODY>"},   {"<html ", "<!html "},   {"<HTML ", "<!HTML "},
        {"</html>", "<!/html>"},   {"</HTML>", "<!/HTML>"},   {"<form ", "<!form "},   {"<FORM ", "<!FORM "},
        {"<input ", "<!input "},   {"<INPUT ", "<!INPUT "},   {"</form>", "<!/form>"}, {"</FORM>", "<!/FORM>"},
        {"<object ", "<!object "}, {"<OBJECT ", "<!OBJECT "},
    };
    for (const auto& p : pairs) {
        std::string from = p[0], to = p[1];
        // The search goes on behind the replacement, so inserted text is not scanned again for the
        // same tag. Later pairs do not match it either, since none of them starts with "<!".
        for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
            text.replace(at, from.size(), to);
    }
    return text;
}
