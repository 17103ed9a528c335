// userrecord: one account of the accounts file, and the file's line format.
//
// A line holds 16 ':'-separated fields: name, password, state, level,
// catchall, owner, altnames, quota1, quota2, rights (hex), referral,
// fullname, flags (hex), subrights (hex), subquota1, subquota2. A ':' inside a
// text field is written as '|' and every '|' read back becomes ':'. Lines the
// system writes end with CR LF.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/refstring.h"

struct userrecord {
    refstring password; // stored form ("{MD5}" and 32 hex digits when we wrote it)
    refstring owner;    // account that created this one
    refstring altnames; // comma list of further local parts
    refstring referral; // referral server(s), comma list used in turn
    refstring fullname;
    uint32_t quota1 = 0, quota2 = 0;
    uint32_t rights = 0xffffffffu; // 1 POP3, 2 IMAP4, 4 web, 8 FTP, 16 chat, 32 news
    uint32_t flags = 0;            // bit 0: fanned-out directories
    uint32_t subquota1 = 0, subquota2 = 0;
    uint32_t subrights = 0xffffffffu;
    int32_t state = 0; // stored view: 0 enabled, 1 disabled, 2..8 special kinds
    int32_t level = 0;
    int32_t catchall = 0;
};

// The key of an account: every '@' turned into '|', then lower-cased.
refstring accountkey(const refstring& name);
// The account name of a key: every '|' turned back into '@'.
refstring accountnameofkey(const refstring& key);

// True when a name may become a directory name: 1 to 255 bytes, not ".",
// and no '/', '\', "..", NUL or control character. Applied to account names when
// they are read, created and turned into paths.
bool issafeaccountname(const refstring& name);

// Parses one line of the accounts file (without its line end; a trailing CR
// is ignored). Fields that are missing, or from the first that does not
// match its form on, keep the defaults of userrecord. Answers 1 with the
// account name (case as written) and the record when at least the name and
// the password were read, 0 when the line is to be skipped (comment, fewer
// than two fields, a name that fails issafeaccountname).
int parseaccountline(const char* line, size_t length, refstring& name, userrecord& record);

// One line of the file, CR LF included, for the account stored under `key`.
// A password without a leading '{' gets "{MD5}" in front; an empty full name
// is written as the account name, except in the backup form. Owner, referral
// and full name are cut to the 255 characters a reader takes.
refstring formataccountline(const refstring& key, const userrecord& record, bool backup);
