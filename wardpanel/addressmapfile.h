// The aliases file ("name: targets") and the virtual-user table ("name
// targets") as the pages read and change them. A change never moves a
// line: the replaced line is turned into a comment by a '#' over its first
// byte and the new line goes at the end, so the file is a history.
#pragma once

#include <string>
#include <string_view>
#include <vector>

enum mapkind { map_aliases, map_virtusers };

struct mapentry {
    std::string name, value; // trailing blanks removed
};

// One line (without its line end): an alias is a name up to ':', the ':',
// white space and a value; a virtual user one word, white space and a
// value. The value ends at '#'. False for comments ('#' first, empty), and
// for lines without a name or a value.
bool parsemapline(std::string_view line, mapkind kind, mapentry& entry);

// The entries of a file's text, whole lines in file order.
std::vector<mapentry> readmapentries(const std::string& text, mapkind kind);

// A name the format can hold: an alias name not empty, at most 255 bytes,
// without ':' and not beginning with '#' or white space; a virtual-user
// name one word of at most 255 bytes, not beginning with '#'.
bool mapnameok(const std::string& name, mapkind kind);

// The new text: the first entry whose name and value equal `origname` and
// `origvalue` gets a '#' over its first byte; then, when `add` is set, the
// line of `name` and `value` is appended (after a line end when the text
// did not end with one). CR and LF in name and value become blanks.
std::string rewritemap(const std::string& old, mapkind kind, const std::string& origname,
                       const std::string& origvalue, bool add, const std::string& name, const std::string& value);

// The change on disk under the file's side lock, the file replaced whole
// (written aside, synced, renamed; its mode kept, 0600 when new). A
// missing file counts as empty. 1 when written, else 0 (file unchanged).
int changemapfile(const std::string& path, mapkind kind, const std::string& origname, const std::string& origvalue,
                  bool add, const std::string& name, const std::string& value);
