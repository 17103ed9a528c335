// Who may use the administration pages, and the token that proves a change
// came from one of their forms.
//
// Only the administrator account (ROOT) logs in, by HTTP Basic credentials
// in HTTP_AUTHORIZATION checked against the accounts; the web server's own
// rules for the directory are a first gate, not the only one. The token is
// an HMAC-SHA256 of the user and its stored password, keyed by a random
// secret kept in the data directory: another site cannot know it, and a
// password change makes old forms invalid.
#pragma once

#include <string>

#include "core/configfile.h"
#include "core/refstring.h"

enum loginresult {
    login_ok,        // ROOT with its password
    login_required,  // no credentials, or wrong ones: 401
    login_forbidden, // another account (root@domain too): 403
};

// Checks the Authorization value ("Basic" and base64 of "user:password").
loginresult checklogin(configfile& mail, const std::string& authorization);

// The secret in `path`, made (64 hexadecimal digits of random bytes, mode
// 0600) when there is none yet. "" when it can be neither read nor made.
std::string panelsecret(const std::string& path);

// The token of the user's forms: hexadecimal HMAC-SHA256 with the secret of
// the user name and its stored password.
std::string formtoken(const std::string& secret, const refstring& user, const refstring& storedpassword);

// Constant-time comparison; an empty expected token matches nothing.
bool tokenmatches(const std::string& expected, const std::string& given);
