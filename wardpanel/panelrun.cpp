/*
 * Escapes values for the page and writes the form openings that carry run.token. refusechange is
 * the gate for the changes those forms ask for: unless run.canchange is set, it writes a notice
 * and answers true.
 */
#include "wardpanel/panelrun.h"

#include "core/htmlescape.h"

std::string esc(const std::string& text)
{
    return htmlescape(text);
}

std::string esc(const refstring& text)
{
    // The length comes from the refstring, not from a search for a terminating zero.
    return htmlescape(std::string_view(text.c_str(), text.length()));
}

std::string singleline(const std::string& text)
{
    std::string out;
    for (char c : text)
        if (c != '\r' && c != '\n')
            out += c;
    return out;
}

void formhead(panelrun& run, const char* suffix)
{
    run.out << "<form method=\"post\" action=\"wardpanel.cgi" << suffix << "\">";
    hidden(run, "token", run.token);
}

void hidden(panelrun& run, const char* name, const std::string& value)
{
    run.out << "<input type=\"hidden\" name=\"" << name << "\" value=\"" << esc(value) << "\">";
}

bool refusechange(panelrun& run)
{
    if (run.canchange)
        return false;
    run.out << "<p><b>Not changed:</b> changes are made only by submitting the forms of these pages.</p>\n";
    return true;
}
