/*
 * Turns the body and the query string of one request into a panelrequest. parserequest runs
 * parsebody first and parsequery second, so a field found in the query replaces the same field of
 * the body, while page types of the query are added to the body's. Of a text field repeated in the
 * body the last one counts; in the query the first one does. The token is taken from the body
 * alone, because the query's field table leaves it out.
 */
#include "wardpanel/panelrequest.h"

#include "core/urlcodec.h"

#include <cctype>
#include <cstdlib>
#include <strings.h>

// Indexed by pagetype: a name moved here without the same move in the enum would make a type value
// select another page.
const char* const pagenames[pagecount] = {
    "listgrab", "addgrab", "modgrab", "delgrab",
    "listuser", "adduser", "moduser", "deluser", "exportuser",
    "listaliases", "addaliases", "modaliases", "delaliases",
    "listvirtuser", "addvirtuser", "modvirtuser", "delvirtuser",
    "editmail", "editdomains", "editnews", "editftp", "editweb",
    "editssl", "makecsr", "makecert", "makeclientcert", "revokeclientcert",
    "testdomains", "testweb", "listqueue", "none",
};

namespace {

// A signed decimal number at the start of the text; 0 without one.
int leadingnumber(const std::string& text)
{
    // Text after the digits is ignored, so "12abc" gives 12.
    return static_cast<int>(std::strtol(text.c_str(), nullptr, 10));
}

// One body field by its name (already decoded).
void setbodyfield(panelrequest& r, const std::string& name, const std::string& value)
{
    struct textfield {
        const char* name;
        std::string panelrequest::*field;
    };
    static const textfield texts[] = {
        {"userid", &panelrequest::account},     {"account", &panelrequest::account},
        {"search", &panelrequest::search},      {"username", &panelrequest::fullname},
        {"server", &panelrequest::server},      {"domain", &panelrequest::domain},
        {"address", &panelrequest::address},    {"password", &panelrequest::password},
        {"again", &panelrequest::again},        {"name", &panelrequest::name},
        {"origname", &panelrequest::origname},  {"value", &panelrequest::value},
        {"origvalue", &panelrequest::origvalue}, {"quota", &panelrequest::quota},
        {"subquota", &panelrequest::subquota},  {"token", &panelrequest::token},
    };
    const char* n = name.c_str();
    // userid and account share one field, so in a body whichever comes later wins.
    for (const textfield& t : texts)
        if (strcasecmp(n, t.name) == 0) {
            r.*t.field = value;
            return;
        }
    // doit, refresh and quoted count by their presence; their value is not read. The service boxes
    // are appended instead of replaced, since a form sends one field for each ticked box.
    if (strcasecmp(n, "doit") == 0)
        r.doit = true;
    else if (strcasecmp(n, "refresh") == 0)
        r.refresh = 1;
    else if (strcasecmp(n, "quoted") == 0)
        r.quoted = true;
    else if (strcasecmp(n, "services") == 0)
        r.services += value;
    else if (strcasecmp(n, "subservices") == 0)
        r.subservices += value;
    else if (strcasecmp(n, "enabled") == 0)
        r.enabled = leadingnumber(value);
    else if (strcasecmp(n, "level") == 0)
        r.level = leadingnumber(value);
    else if (strcasecmp(n, "type") == 0) {
        // Set even when the value names no page, which keeps parserequest from choosing the home
        // page. The reset lets the last type field win, and listqueue cannot be selected from a
        // body.
        r.bodytype = true;
        r.pages.reset();
        for (int p = 0; p < pagecount; p++)
            if (p != page_listqueue && strcasecmp(value.c_str(), pagenames[p]) == 0)
                r.set(static_cast<pagetype>(p));
    }
}

// The value of the first query field `name` at or after `from` (found:
// true); `next` gets the end of that field.
bool queryfield(std::string_view query, std::string_view name, std::string& value, size_t from = 0,
                size_t* next = nullptr)
{
    for (size_t at = from; at < query.size();) {
        size_t end = query.find('&', at);
        if (end == std::string_view::npos)
            end = query.size();
        std::string_view piece = query.substr(at, end - at);
        // The piece must be longer than the name and have '=' right behind it, so a search for
        // "name" matches neither "username=x" nor "names=x".
        if (piece.size() > name.size() && piece.substr(0, name.size()) == name && piece[name.size()] == '=') {
            // An empty value still counts as found, so "name=" in the query clears what the body
            // gave.
            value = std::string(piece.substr(name.size() + 1, 255));
            if (next)
                *next = end;
            return true;
        }
        at = end + 1;
    }
    return false;
}

} // namespace

void parsebody(panelrequest& request, std::string_view body)
{
    size_t at = 0;
    while (at < body.size()) {
        size_t end = body.find('&', at);
        if (end == std::string_view::npos)
            end = body.size();
        std::string_view piece = body.substr(at, end - at);
        at = end + 1;
        size_t eq = piece.find('=');
        // Without '=' eq is npos and the whole piece becomes the name with an empty value, which
        // is enough for a flag such as doit.
        std::string_view rawname = piece.substr(0, eq);
        if (rawname.empty())
            continue;
        std::string value;
        // A name over 255 characters has no value (it never reached its '=').
        if (rawname.size() > 255)
            rawname = rawname.substr(0, 255);
        else if (eq != std::string_view::npos) {
            std::string_view raw = piece.substr(eq + 1);
            // The cut at white space comes before decoding, so a line end after the body is
            // dropped while a blank sent as %20 does not end the value.
            size_t blank = 0;
            while (blank < raw.size() && !std::isspace(static_cast<unsigned char>(raw[blank])))
                blank++;
            value = urldecode(raw.substr(0, blank));
        }
        setbodyfield(request, urldecode(rawname), value);
    }
}

void parsequery(panelrequest& request, std::string_view query)
{
    std::string value;
    // Each round resumes behind the '&' that ended the last match. In "type=listuser&type=adduser"
    // the first match sets next to 13, the search goes on at 14 and both pages are set. Names are
    // compared with case here, unlike in the body.
    for (size_t at = 0, next = 0; queryfield(query, "type", value, at, &next); at = next + 1)
        for (int p = 0; p < pagecount; p++)
            if (value == pagenames[p])
                request.set(static_cast<pagetype>(p));

    // The bare word is searched for only when there is no "refresh=" field, so "refresh=0" stays
    // 0.
    if (queryfield(query, "refresh", value))
        request.refresh = leadingnumber(value);
    else {
        // The word standing alone, without '=', asks for a refresh too.
        for (size_t at = 0; at <= query.size();) {
            size_t end = query.find('&', at);
            if (end == std::string_view::npos)
                end = query.size();
            if (query.substr(at, end - at) == "refresh")
                request.refresh = 1;
            at = end + 1;
        }
    }

    struct textfield {
        const char* name;
        std::string panelrequest::*field;
    };
    // In this order; "account" after "userid", so it wins.
    static const textfield texts[] = {
        {"userid", &panelrequest::account},   {"search", &panelrequest::search},
        {"username", &panelrequest::fullname}, {"account", &panelrequest::account},
        {"subquota", &panelrequest::subquota}, {"quota", &panelrequest::quota},
        {"password", &panelrequest::password}, {"again", &panelrequest::again},
        {"address", &panelrequest::address},  {"domain", &panelrequest::domain},
        {"server", &panelrequest::server},    {"name", &panelrequest::name},
        {"origname", &panelrequest::origname}, {"value", &panelrequest::value},
        {"origvalue", &panelrequest::origvalue},
    };
    for (const textfield& t : texts)
        if (queryfield(query, t.name, value))
            request.*t.field = value;
    // Only an absent field keeps the earlier value (1 by default); "enabled=" without a number
    // gives 0.
    if (queryfield(query, "enabled", value))
        request.enabled = leadingnumber(value);
    if (queryfield(query, "level", value))
        request.level = leadingnumber(value);
}

void parserequest(panelrequest& request, std::string_view body, bool hasquery, std::string_view query)
{
    parsebody(request, body);
    // bodytype is known only after parsebody. A query string that is present but empty still rules
    // out the home page.
    request.home = !request.bodytype && !hasquery;
    if (hasquery)
        parsequery(request, query);
}
