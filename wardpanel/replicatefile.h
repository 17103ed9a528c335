// The grabber list replicate.txt: one remote mailbox a line,
// "host user password recipient options"; lines that begin with '#' or
// white space, and empty lines, are comments. The grabber reads it afresh
// on every pass; the pages list it and rewrite it here.
#pragma once

#include <string>
#include <string_view>

struct grabentry {
    std::string host, user, password, recipient;
    std::string options; // the rest of the line
};

// An entry line, not a comment or an empty line.
bool isgrabentry(std::string_view line);
// The fields of an entry line (its line end optional); missing ones stay empty.
grabentry parsegrabentry(std::string_view line);
// The word after "-domain:" in the options ("" without one).
std::string grabfromdomain(const std::string& options);
// What a modify keeps of the old options: " -imap", " -norm" and the
// remote or local mailbox option with the rest of the text after it.
std::string keptgraboptions(const std::string& options);
// The line the pages write, without its line end: the four fields, then
// " -pop -domain:" and the From Domain, then `kept`.
std::string formatgrabentry(const grabentry& entry, const std::string& domain, const std::string& kept = "");

// A value the format can hold: no white space (it would shift the fields or
// add options) and at most 255 bytes.
bool grabvalueok(const std::string& value);

enum grabchange { grab_add, grab_modify, grab_remove };

// The new text of the list: comment lines dropped; entries with the
// request's host and user (exact) dropped (add, remove) or replaced in
// place (modify: an empty password keeps the old one, and the old
// options' kept part follows the new From Domain); an add appends its line.
std::string rewritegrablist(const std::string& old, grabchange kind, const grabentry& request, const std::string& domain);

// The change on disk, under the side lock of the list: the old text goes to
// `backup`, the new one to `path`, each written to a temporary file, synced
// and renamed (mode 0600). A missing list counts as empty. 1 when both were
// written, 0 otherwise (the list then stays as it was).
int changegrablist(const std::string& path, const std::string& backup, grabchange kind, const grabentry& request,
                   const std::string& domain);
