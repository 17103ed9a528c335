// The news server's shared state: the newsgroup table (what the upstream
// offers, with the article numbers known and fetched), the set of groups
// that readers asked for, the busy flag of "newsgroups.txt", and the wake
// flag of the news pull. One process-wide instance of each, shared by the
// news pull and every NNTP session; each is guarded by a mutex of its own.
//
// "newsgroups.txt" (in NEWSBOX): one line per group, "name last next flags
// created", fields separated by one blank, lines ended by LF; the name as
// the upstream spelled it, looked up in lower case.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <string>

#include "core/lists.h"
#include "core/refstring.h"

class configbase;

struct newsgroupinfo {
    uint32_t next = 0;     // the next article number to fetch
    uint32_t last = 0;     // the highest article number known
    uint32_t created = 0;  // first listed, on the creation-time scale
    refstring flags;       // the upstream's status word ("y")
    refstring name;        // as the upstream spelled it
};

// Longest newsgroup name taken from a reader, a header or the upstream.
constexpr size_t newsgroupnamemax = 200;

// True when the name is made of letters, digits, '+', '-' and '_' in
// components joined by single dots (RFC 5536), at most newsgroupnamemax
// bytes: only such a name becomes a folder.
bool validnewsgroupname(const char* name);
// The store folder of a group: "#news/" and the lower-cased name with its
// dots turned into directory levels. The name must be valid.
refstring newsgroupfolder(const refstring& name);
// 1 when the configuration lists no NEWSGROUPS pattern or one matches the name.
int newsgroupallowed(configbase& config, const refstring& name);
// The creation-time scale: the UTC calendar time of t read as local time.
uint32_t newscreationtime(time_t t);

class newsgrouptable {
public:
    // The record of a lower-case name: 1, or 0 (out untouched).
    static int find(const refstring& name, newsgroupinfo& out);
    static void insert(const refstring& name, const newsgroupinfo& info);
    // Every lower-case name in ascending order.
    static void keys(stringlist& out);
    static void clear();

    // The groups readers asked for (lower case).
    static void setsubscribed(stringlist& names);
    static void subscribedkeys(stringlist& out);

    // Reads the file into the table (records of lines that do not scan take
    // the fields that did); answers the newest creation time, 0 when none.
    // `exists` is set when the file could be opened.
    static uint32_t readfile(const refstring& path, int& exists);
    // Writes every record (durably, whole), under the busy flag. 1 on success.
    static int savefile(const refstring& path);
};

// The busy flag of "newsgroups.txt": the file is read or written only while
// it is held. lockgrouplist waits until it is free and takes it (answers 1);
// unlockgrouplist frees it (answers 0).
int lockgrouplist();
int unlockgrouplist();
int grouplistbusy();
// Waits at most `seconds` for the flag to be free (without taking it), or
// until `stop` is set; 1 when it is free.
int waitgrouplistfree(int seconds, const std::atomic<int>& stop);

// The news pull's wake flag: set by a session whose reader wants a group
// that has not been fetched yet.
void wakenewspull();
// Clears the flag; answers whether it was set.
int takenewspullwake();
// Sleeps up to `seconds`, ending early when the wake flag is set or `stop`
// is set (it is re-checked at least once a second). Answers 1 when woken.
int sleepfornewspull(int seconds, const std::atomic<int>& stop);
// Wakes every sleep of the news pull and of sessions waiting for it (stop).
void wakenewssleepers();
// Sleeps up to `seconds`, ending early when `stop` is set or
// wakenewssleepers is called (the pull does at the end of each cycle).
void newssleep(int seconds, const std::atomic<int>& stop);
