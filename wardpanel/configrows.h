// The configuration pages: each row a form of its own that posts one key
// and its new value; the rows of every page and the keys they may post.
#pragma once

#include <string>
#include <vector>

#include "core/configfile.h"
#include "wardpanel/panelrun.h"

enum rowinput { row_text, row_yesno, row_list, row_bypasslist, row_country };
enum rowcondition {
    row_always,
    row_smarthost,     // drawn only with a smart host
    row_updatewithsmtp // its Update button only while NOSMTP is 0
};

struct configrowdef {
    pagetype type;      // the page type the row posts
    const char* anchor; // help file and anchor: "mail.html#dns"
    const char* label;
    const char* hint;   // null: none; "": an empty line under the label
    const char* key;
    rowinput input;
    const char* size;   // text: the size; list: the textarea's column text
    rowcondition condition;
};

// The rows of the Domains, Mail, News, FTP and Web sections, in page order.
const std::vector<configrowdef>& domainrows();
const std::vector<configrowdef>& mailrows();
const std::vector<configrowdef>& newsrows();
const std::vector<configrowdef>& ftprows();
const std::vector<configrowdef>& webrows();
// The certificate defaults of the Security page (openssl.conf).
const std::vector<configrowdef>& securityrows();

// True when some row of the page type posts this key (ignoring case).
bool configkeyoffered(pagetype type, const std::string& key);

// The values a row shows, read from the configuration object: one text for
// text and yes/no rows ("0" or another number), every value for a list.
std::vector<std::string> configrowvalues(configfile& config, const configrowdef& row);

// One row form (token included); `update` draws its button.
void writeconfigrow(panelrun& run, const configrowdef& row, const std::vector<std::string>& values, bool update);
