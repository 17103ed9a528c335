// One run of the administration program: the request, the objects the
// pages share and the response being written. Page sections write to `out`.
#pragma once

#include <memory>
#include <sstream>
#include <string>

#include "core/configfile.h"
#include "core/refstring.h"
#include "store/mailstore.h"
#include "wardpanel/panelrequest.h"

struct panelrun {
    panelrequest req;
    std::ostringstream out;
    mailstore store;
    std::unique_ptr<configfile> mail, web, ftp, news;
    refstring actinguser; // ROOT of the mail configuration
    refstring prefix;     // "/=PREFIX", "mail." without one
    std::string token;    // carried by every form
    bool canchange = false; // a POST that carried the token
    int exitstatus = 0;
    std::string serverprotocol, serverport; // SERVER_PROTOCOL, SERVER_PORT
};

// htmlescape of a value for the page.
std::string esc(const std::string& text);
std::string esc(const refstring& text);
// The text without its CR and LF bytes: one form value, one line.
std::string singleline(const std::string& text);
// "<form method=\"post\" action=\"wardpanel.cgi" suffix "\">" and the token.
void formhead(panelrun& run, const char* suffix = "");
// <input type="hidden" name="NAME" value="VALUE"> with the value escaped.
void hidden(panelrun& run, const char* name, const std::string& value);
// A change needs a POST carrying the token of these pages: otherwise a
// line saying so is written and the answer is true (do not change).
bool refusechange(panelrun& run);
