// LDAP look-ups of the script engine: the "host, filter" targets of the
// sending actions and the select ldap statement with its result rows.
#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

#include "core/configbase.h"
#include "script/ldapconnection.h"
#include "script/scriptengine.h"
#include "script/scriptldap.h"

namespace {

// Whether text appended now lands inside an assertion value: behind the
// first ',' (the filter), after an '=' that follows the last '(' (or the
// filter's start when it has none) and before its ')'.
bool inassertionvalue(const std::string& sofar)
{
    size_t comma = sofar.find(',');
    if (comma == std::string::npos)
        return false;
    size_t start = sofar.find_first_not_of(" \t\r\n", comma + 1);
    if (start == std::string::npos)
        return false;
    // A filter without parentheses is one item: "attribute=value".
    enum { outside, attribute, value } state = sofar[start] == '(' ? outside : attribute;
    for (size_t i = start; i < sofar.size(); i++) {
        char c = sofar[i];
        if (c == '(')
            state = attribute;
        else if (c == ')')
            state = outside;
        else if (c == '=' && state == attribute)
            state = value;
    }
    return state == value;
}

// "host, filter": the host before the first ',' and the filter behind it
// with leading white space skipped.
void splittarget(const refstring& target, std::string& host, std::string& filter)
{
    std::string t(target.c_str(), target.length());
    size_t comma = t.find(',');
    host = t.substr(0, comma);
    while (!host.empty() && (host.back() == ' ' || host.back() == '\t'))
        host.pop_back();
    filter.clear();
    if (comma == std::string::npos)
        return;
    size_t start = t.find_first_not_of(" \t\r\n", comma + 1);
    if (start != std::string::npos)
        filter = t.substr(start);
}

// A connection set up for this run: its deadline, the configured CA file.
bool connectldap(scriptengine& e, ldapconnection& c, const std::string& host)
{
    c.settimelimit(e.remainingms());
    if (e.config)
        c.setcafile(e.config->setting(&configsettings::CAFILE));
    if (c.connect(refstring(host.c_str()), "389"))
        return true;
    e.exitstatus = 1;
    e.debuglog("Script '" + e.runningscript + "': LDAP server '" + host.c_str() + "' not reached: " + c.errortext);
    return false;
}

} // namespace

refstring scriptengine::expandfilter(const refstring& text)
{
    return expandwith(text, [](std::string& out, const refstring& value) {
        if (inassertionvalue(out))
            out += ldapconnection::escapefiltervalue(value.c_str(), value.length());
        else
            out.append(value.c_str(), value.length());
    });
}

refstring scriptengine::ldapaddresses(const refstring& target)
{
    std::string host, filter;
    splittarget(target, host, filter);
    ldapconnection c;
    if (!connectldap(*this, c, host))
        return empty;
    std::vector<ldapentrylist> entries;
    c.search(entries, refstring(filter.c_str()), "", "", 1);
    refstring attribute = getvar("_LDAP_EMAIL_ATTRIB");
    std::string list;
    for (const ldapentrylist& entry : entries)
        for (const auto& [name, value] : entry.pairs)
            if (strcasecmp(name.c_str(), attribute.c_str()) == 0) {
                if (!list.empty())
                    list += ',';
                list.append(value.c_str(), value.length());
            }
    return refstring(list.data(), (unsigned)list.size());
}

void ldapselect(scriptengine& e, scriptengine::selection& here, const refstring& rest)
{
    here.changed = false;
    here.rows.clear();
    std::string host, filter;
    splittarget(e.expandfilter(unquote(rest, '"', 1)), host, filter);
    // The rows a commit writes stay below the script's root like every file.
    here.listfile = e.scriptpath(e.rootdir, refstring((host + ".csv").c_str()));
    e.attributes.clear();
    ldapconnection c;
    if (connectldap(e, c, host)) {
        c.search(here.rows, refstring(filter.c_str()), "", "", 1);
        if (c.resultcode != 0)
            e.debuglog("Script '" + e.runningscript + "': LDAP search on '" + host.c_str() + "' failed: " +
                       std::to_string(c.resultcode).c_str());
    }
    e.setvar("#", formatnumber((double)here.rows.size()));
}

bool ldapnextrow(scriptengine& e, scriptengine::selection& rows)
{
    if (rows.rows.empty())
        return false;
    ldapentrylist entry = std::move(rows.rows.front());
    rows.rows.erase(rows.rows.begin());
    int n = 0;
    for (const auto& [name, value] : entry.pairs) {
        e.setvar(refstring(std::to_string(++n).c_str()), value);
        e.setattribute(name, value);
    }
    return true;
}
