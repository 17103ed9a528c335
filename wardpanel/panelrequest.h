// The request of one administration page run: the form fields of the body,
// the fields of the query string and the page sections they select.
#pragma once

#include <bitset>
#include <string>
#include <string_view>

// The page types, in the order of `pagenames`.
enum pagetype : int {
    page_listgrab, page_addgrab, page_modgrab, page_delgrab,
    page_listuser, page_adduser, page_moduser, page_deluser, page_exportuser,
    page_listaliases, page_addaliases, page_modaliases, page_delaliases,
    page_listvirtuser, page_addvirtuser, page_modvirtuser, page_delvirtuser,
    page_editmail, page_editdomains, page_editnews, page_editftp, page_editweb,
    page_editssl, page_makecsr, page_makecert, page_makeclientcert, page_revokeclientcert,
    page_testdomains, page_testweb, page_listqueue, page_none,
    pagecount
};

// The type value of each page type ("listgrab" ...).
extern const char* const pagenames[pagecount];

// Longest body read; a longer one is refused whole.
constexpr size_t maxbodybytes = 65536;

struct panelrequest {
    bool doit = false;
    int refresh = 0;
    bool quoted = false;
    std::string account; // "userid" or "account"
    std::string search;
    std::string fullname; // "username"
    std::string server, domain, address, password, again;
    std::string name, origname, value, origvalue;
    std::string services, subservices; // every ticked box, joined
    std::string quota, subquota;
    int enabled = 1;
    int level = 0;
    std::string token; // body only: the form's proof of origin

    bool bodytype = false; // the body named a page type
    bool home = false;     // no type anywhere and no query string
    std::bitset<pagecount> pages;

    bool has(pagetype p) const { return pages.test(p); }
    void set(pagetype p) { pages.set(p); }
};


// The form fields of a body "name=value&..." (names ignoring case, both
// decoded; a name is at most 255 characters, a value ends at its first
// white space). The type field, when it names a page ignoring case, sets
// that page.
void parsebody(panelrequest& request, std::string_view body);

// The fields of a query string, used as they come (not decoded): a field is
// its whole name at the start or after '&', then '=', and its value runs to
// the next '&', at most 255 characters. Every "type" sets the page it names
// exactly; found fields replace the body's.
void parsequery(panelrequest& request, std::string_view query);

// Both, and the home page when neither named a type and there is no query
// string.
void parserequest(panelrequest& request, std::string_view body, bool hasquery, std::string_view query);
