// Inside the configuration reader: the state of one full parse and the value
// forms of keyword lines. Only core/config*.cpp include this.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/configfile.h"

struct configfile::parsestate {
    configsettings s; // the new settings, assigned in one step at the swap
    int service = 0;
    int quick = 0;
    std::unique_ptr<skiplist<refstring>> symbols; // pass 1's symbols, swapped in
    // Entries for the tables that only grow, applied at the swap in order.
    std::vector<std::pair<refstring, refstring>> localdomains, routes;
    std::vector<refstring> newsgroups;
    filestamp ownstamp;
    std::map<std::string, filestamp> included;
    // The lines of the file with INCLUDE followed, read once for both passes.
    std::vector<std::string> lines;
    // Where each line was read: its file (an index into `files`, which hold
    // the names shown in problems) and its number in that file.
    std::vector<std::pair<size_t, int>> origins;
    std::vector<std::string> files;
    size_t current = 0; // the line pass 1 is at
    // Names looked up before lock 0 is taken, for pass 2.
    std::map<std::string, refstring> resolved;
    refstring aliaspath, virtuserpath, accountspath;
    bool hasaliaspath = false, hasvirtuserpath = false, hasaccountspath = false;
    // Mistakes found while parsing, each "FILE:LINE: line text: reason",
    // said when the parse is done.
    std::vector<std::string> errors;
    size_t lasterror = SIZE_MAX; // the line the last of `errors` names
    // The number settings a line has set (a spoilt value keeps theirs).
    std::set<const void*> setnumbers;
    // What the running program holds of the lines that wait for a restart
    // (empty before it registered any), and those of them met on a line.
    std::map<std::string, configfile::restartheld> held;
    std::set<std::string> heldseen;
    int depth = 0;
    // Pass 2 scope.
    refstring host, user, dir;
};

namespace configtext {

bool isws(char c);
// The line (leading white space already skipped) begins with the first `len`
// characters of `word`, letters compared as lower case. len 0: all of word.
bool matches(const std::string& line, const char* word, size_t len = 0);
// After the keyword token and the white space that follows it.
std::string rest(const std::string& line, size_t limit = 255);
// First word after the keyword token (at most wordlimit) and the rest after it.
void wordrest(const std::string& line, std::string& word, std::string& tail, size_t wordlimit = 255);
// Trailing blanks (' ' only) removed.
std::string trim(const std::string& v);
// trim, then surrounding double quotes removed.
std::string unquote(const std::string& v);
// unquote, then '\' turned into '/'.
std::string path(const std::string& v);
std::string lower(const std::string& v);
// The long rest split at commas: trailing blanks dropped, white space after a
// comma skipped, empty elements dropped.
std::vector<std::string> list(const std::string& v);
refstring rs(const std::string& v);

// The checked forms of number and port values, for the mistakes a line can
// hold. Each answers "" when `v` (the value, trailing white space ignored) is
// what the keyword takes, else why not.
// A whole number from 0 to `maximum`, into `out`.
std::string checknumber(const std::string& v, uint64_t maximum, uint64_t& out);
// A port: a number from 1 to 65535 or a TCP service name.
std::string checkport(const std::string& v);
// A range "LOW-HIGH" of ports, LOW at most HIGH.
std::string checkportrange(const std::string& v);

} // namespace configtext

// The lines that wait for a restart (core/configrestart.cpp).
// What a parse's settings make of a keyword that waits for a restart, in a
// form that compares equal when the program would run the same: ports as
// numbers (an empty listener port as its default), switches and limits as
// numbers, the forwarding ports sorted; "" for a keyword not of that kind.
std::string restartvalue(const std::string& keyword, const configsettings& s, const skiplist<refstring>* symbols);
// The forwarding ports of a restartvalue("PROXY", ...).
std::set<std::string> restartports(const std::string& value);
// A port text as restartvalue shows it: its number, else the text itself.
std::string portnumber(const std::string& text);
// After pass 1: of each keyword that waits for a restart and that no line
// set, whether its default differs from what the program runs on (its line
// was taken out); said as problems of `file`.
void heldwithoutline(configfile::parsestate& p, const std::string& file);

// Keywords of the sections (core/configsections.cpp): the keys that count
// only inside a section, and the lines that count in sections and out.
bool sectionkeyword(const std::string& line);
bool accesskeyword(const std::string& line);

// The dotted address of a name, through the test hook or the DNS.
refstring configlookup(const refstring& name);
