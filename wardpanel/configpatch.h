// Writing one setting back into a configuration file without rewriting it
// from a configuration object: every line is kept (comments, unknown lines,
// their order, INCLUDE files) except the setting's own lines. The first
// line of the key takes the new value in place, later ones (in any file of
// the chain) go, and a key that is nowhere is appended to the main file.
#pragma once

#include <string>

struct configpatchrequest {
    std::string name;  // the key, written as posted
    std::string value; // CR LF between the lines of a text area
    bool quoted = false;
    bool opensslform = false; // "key = value" lines (openssl.conf)
};

// Keys whose text-area lines become a line each; others join them with ','.
bool ismultilinekey(const std::string& name);

// A value written so that openssl's configuration syntax reads it back
// unchanged: '\\', '$' (variables), '#' (comments) and quotes get a backslash.
std::string opensslescape(const std::string& value);
// The value the text after "key = " in openssl.conf stands for: an
// unescaped '#' starts a comment, trailing blanks go, backslashes are undone.
std::string opensslunescape(const std::string& text);

// The replacement line(s) with their CR LF ends; "" when the value holds a
// control byte other than CR LF pairs (a lone CR or LF would add a line).
std::string configreplacement(const configpatchrequest& request);

// The new text of one file, and of the INCLUDE files it names, which are
// replaced (and their backups, path with ".txt" removed and ".bak" added,
// written) as they are finished when a line of theirs changed (an include
// holding neither the key nor a legacy line is left as it is, line ends and
// all); `changed` is set when a line of `text` itself changed. `occurrences`
// counts the key's lines seen so far in the chain. `chain` holds the files open above, which are never
// followed again; at most 8 levels are followed. 0 when an INCLUDE file
// could not be written.
int patchconfigtext(const std::string& text, const configpatchrequest& request, const std::string& replacement,
                    int& occurrences, std::string& out, bool& changed, std::string chain, int depth);

// The whole patch of `live` under its side lock: the new text goes to
// `backup` and replaces `live` (each written aside, synced and renamed; the
// live file keeps its mode). A missing live file counts as empty. 1 when
// written, 0 when the value was empty or refused, or a file could not be
// written.
int patchconfig(const std::string& live, const std::string& backup, const configpatchrequest& request);
