// The alias and virtual-user pages: one family of forms over the two
// address-mapping files of the mail configuration.
#include "core/accountsfile.h"
#include "platform/nativepath.h"
#include "wardpanel/addressmapfile.h"
#include "wardpanel/panelpages.h"

namespace {

// What differs between the two pages: the file format, the four page types, and the titles and
// messages. The functions below take a family and otherwise share their code. The strings are
// written out unescaped, so they must be finished markup.
struct family {
    mapkind kind;
    pagetype list, add, mod, del;
    const char* createtitle;
    const char* modifytitle;
    const char* listtitle;
    const char* missingname;
    const char* missingvalue;
    const char* badname;
};

const family aliasfamily = {
    map_aliases, page_listaliases, page_addaliases, page_modaliases, page_delaliases,
    "<tr bgcolor=\"teal\"><th width=\"100%\" colspan=2>Create Global Alias</th></tr>",
    "<tr bgcolor=\"teal\"><th width=\"100%\" colspan=2>Modify Global Alias</th></tr>",
    "<tr bgcolor=\"teal\"><th colspan=4>Aliases</th></tr>",
    "Alias name? ", "Alias value? ",
    "<p><b>Not saved:</b> an alias name holds no ':', does not begin with '#' or a blank and has at most 255 "
    "characters.</p>\n",
};

const family virtuserfamily = {
    map_virtusers, page_listvirtuser, page_addvirtuser, page_modvirtuser, page_delvirtuser,
    "<tr bgcolor=\"teal\"><th width=\"100%\" colspan=2>Create Virtual User</th></tr>",
    "<tr bgcolor=\"teal\"><th width=\"100%\" colspan=2>Modify Virtual User</th></tr>",
    "<tr bgcolor=\"teal\"><th colspan=4>Virtual User Table</th></tr>",
    "Virtuser name? ", "Virtuser value? ",
    "<p><b>Not saved:</b> a virtual-user name is one word (no blanks), does not begin with '#' and has at most "
    "255 characters.</p>\n",
};

// The result may be empty when the mail configuration names no file; change and list both test for
// that before they use it.
std::string filepath(panelrun& run, const family& f)
{
    refstring path = f.kind == map_aliases ? run.mail->aliaspath : run.mail->virtuserpath;
    return nativepath(path.c_str());
}

// The create form is blank and posts the add type. The modify form is filled from the request and
// posts the mod type, with the old name and value as hidden fields, so that saving can find the
// line to replace after the user has edited the visible ones. Both send "doit", which pages takes
// as the order to save.
void form(panelrun& run, const family& f, bool create)
{
    std::ostream& o = run.out;
    o << "<div align=\"center\"><table cols=2 width=\"99%\" border=1 cellpadding=5>"
      << (create ? f.createtitle : f.modifytitle) << "</table>";
    formhead(run);
    o << "<input type=\"hidden\" name=\"doit\" value=\"yes\">";
    o << "<input type=\"hidden\" name=\"type\" value=\"" << pagenames[create ? f.add : f.mod] << "\"><pre>";
    if (create) {
        o << "Name:    <input type=\"text\" name=\"name\" value=\"\">\n";
        o << "Value:   <textarea name=\"value\" rows=4 cols=40 wrap></textarea>\n";
        o << " <input type=\"submit\" value=\"Create\">";
    } else {
        hidden(run, "origname", run.req.origname);
        hidden(run, "origvalue", run.req.origvalue);
        o << "Name:    <input type=\"text\" name=\"name\" value=\"" << esc(run.req.name) << "\">\n";
        o << "Value:   <textarea name=\"value\" rows=4 cols=40 wrap>" << esc(run.req.value) << "</textarea>\n";
        o << " <input type=\"submit\" value=\"Update\">";
    }
    o << "</pre></form></div>";
}

// Creating and modifying both come here with add set; removal comes with it clear. Only a
// successful save selects the list page, so after a refusal or an error this function leaves just
// its message. A refused name does not touch exitstatus, a failed write sets it to 1.
void change(panelrun& run, const family& f, bool add)
{
    if (refusechange(run))
        return;
    std::string path = filepath(run, f);
    if (path.empty()) {
        run.out << "<p><b>Not saved:</b> the mail configuration names no such file.</p>\n";
        return;
    }
    std::string name = run.req.name, value = run.req.value;
    // Done before the name check, so that the check sees the text that will be stored: a
    // virtual-user name "a\nb" becomes "a b" and is refused for its blank.
    for (std::string* s : {&name, &value})
        for (char& c : *s)
            if (c == '\r' || c == '\n')
                c = ' ';
    // Removal skips this check, so an entry whose name breaks the rules can still be taken out.
    if (add && !mapnameok(name, f.kind)) {
        run.out << f.badname;
        return;
    }
    // A removal posts the entry itself as name and value, while a modification posts it as
    // origname and origvalue. A creation sends no original, so the new line is simply appended.
    const std::string& origname = add ? run.req.origname : run.req.name;
    const std::string& origvalue = add ? run.req.origvalue : run.req.value;
    if (!changemapfile(path, f.kind, origname, origvalue, add, name, value)) {
        run.out << "<p><b>Could not save " << esc(path) << "</b></p>\n";
        run.exitstatus = 1;
        return;
    }
    run.mail->load(0, 1);
    // pages looks at the list type after this returns, so the same response goes on to show the
    // changed table.
    run.req.set(f.list);
}

void list(panelrun& run, const family& f)
{
    std::ostream& o = run.out;
    o << "<div align=\"center\"><table !cols=4 width=\"99%\" border=1 cellpadding=5>" << f.listtitle
      << "<tr bgcolor=\"teal\"><th !width=\"25%\">Name</th><th>Value</th><th colspan=2 bgcolor=\"#ffffff\">";
    formhead(run, f.kind == map_aliases ? "?type=addaliases" : "?type=addvirtuser");
    o << "<input type=\"submit\" value=\"Create...\"></form></th></tr>";
    std::string text;
    std::string path = filepath(run, f);
    if (!path.empty())
        readaccountsfile(path, text);
    // Each row gets two forms. Remove sends the entry as name and value; Modify sends it twice,
    // once to be edited and once as the original to look for. Two identical lines give two rows,
    // and removing either one comments out the line that comes first in the file.
    for (const mapentry& e : readmapentries(text, f.kind)) {
        o << "<tr><td>" << esc(e.name) << "</td><td>" << esc(e.value) << "</td>";
        formhead(run);
        hidden(run, "type", pagenames[f.del]);
        hidden(run, "name", e.name);
        hidden(run, "value", e.value);
        o << "<td><input type=\"submit\" value=\"Remove\"></td></form>";
        formhead(run);
        hidden(run, "type", pagenames[f.mod]);
        hidden(run, "name", e.name);
        hidden(run, "origname", e.name);
        hidden(run, "value", e.value);
        hidden(run, "origvalue", e.value);
        o << "<td><input type=\"submit\" value=\"Modify...\"></td></form></tr>";
    }
    o << "</table></div>";
}

// Adding and modifying share one chain: nothing given shows the blank form, one part missing asks
// for it, both without "doit" shows the filled modify form, and both with "doit" saves. The
// "Modify..." button of the list therefore opens the form first, while "Remove" acts at once.
void pages(panelrun& run, const family& f)
{
    const panelrequest& r = run.req;
    if (r.has(f.add) || r.has(f.mod)) {
        if (r.name.empty() && r.value.empty())
            form(run, f, true);
        else if (r.name.empty())
            run.out << f.missingname;
        else if (r.value.empty())
            run.out << f.missingvalue;
        else if (!r.doit)
            form(run, f, false);
        else
            change(run, f, true);
    } else if (r.has(f.del))
        change(run, f, false);
    if (run.req.has(f.list))
        list(run, f);
}

} // namespace

void aliaspages(panelrun& run)
{
    pages(run, aliasfamily);
}

void virtuserpages(panelrun& run)
{
    pages(run, virtuserfamily);
}
