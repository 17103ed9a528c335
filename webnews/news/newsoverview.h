// The news server's per-group overview.
//
// Each group folder keeps "overview.dat" beside its articles: one OVER line
// per article ("number TAB subject TAB from TAB date TAB <id> TAB references
// TAB bytes TAB lines", CR LF), appended as articles are stored. The file is
// derived data and not synced: the first time a process uses a group, the
// file is checked against the folder's articles (an article without a line
// is read and gets one, a line whose article is gone is dropped), so a crash
// or a missing file costs one rebuild.
//
// In memory each group keeps only its article numbers and where each line
// lies in the file, so GROUP and OVER list no folder and open no article;
// which groups hold a Message-ID is the history's (newshistory.h). Only
// this process's changes are seen: another instance sharing the store shows
// up at its next start.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/refstring.h"

class mailstorebase;

// The fields of one OVER line, collected from an article's stored text
// (CR LF lines) given in pieces of any size.
class overviewfields {
public:
    void feed(const char* data, size_t length);
    // The OVER line without its CR LF; `id` (without angle brackets) stands
    // for the Message-ID header when given.
    std::string line(uint32_t number, uint64_t bytes, const std::string& id) const;
    // The Message-ID header's value without angle brackets ("" when none).
    std::string headerid() const;

private:
    void endheaderline();

    std::string subject, author, date, messageid, references;
    std::string current;          // the header line being read
    std::string* last = nullptr;  // the field a continuation line extends
    uint64_t lines = 0;           // body lines
    bool inheader = true;
};

// True when `id` (without angle brackets) is a Message-ID as news may carry
// it: printable US-ASCII without blanks, '<' or '>', an '@' with text on
// both sides, at most 248 bytes (250 with the brackets).
bool validmessageid(const std::string& id);

// A Message-ID made here: time, process, a per-process counter and the host
// name, so ids differ across posts, threads, restarts and instances.
std::string newmessageid(const std::string& hostname);

// Every call names a group by the store root (NEWSBOX) and its folder
// (newsgroupfolder); the group is loaded on first use, without a lock that
// readers of other groups need.
class newsoverview {
public:
    // count, low and high of the group; 0 when its folder does not exist.
    static int summary(mailstorebase* store, const refstring& root, const refstring& folder, uint32_t& count,
                       uint32_t& low, uint32_t& high);
    // The group's article numbers in ascending order; 0 when its folder does not exist.
    static int numbers(mailstorebase* store, const refstring& root, const refstring& folder,
                       std::vector<uint32_t>& out);
    // Each OVER line (with CR LF) of the articles numbered low..high, in
    // order, read from the file in blocks; `each` answers false to stop.
    static void lines(mailstorebase* store, const refstring& root, const refstring& folder, uint32_t low,
                      uint32_t high, const std::function<bool(const std::string&)>& each);
    // The id (without angle brackets) of the group's article; "" when unknown.
    static std::string idof(mailstorebase* store, const refstring& root, const refstring& folder, uint32_t number);
    // The number of the group's article with this id (from the history); 0 when it holds none.
    static uint32_t numberof(mailstorebase* store, const refstring& root, const refstring& folder,
                             const std::string& id);
    // Every article's id and number (rebuilding the history).
    static void eachid(mailstorebase* store, const refstring& root, const refstring& folder,
                       const std::function<void(const std::string&, uint32_t)>& each);

    // A stored article (path of its file) with its OVER line (whose number
    // is replaced by the file's); the history learns its id. A group not
    // loaded yet only gets the line appended to its file.
    static void added(mailstorebase* store, const refstring& root, const refstring& folder, const refstring& path,
                      const std::string& line);
    // Articles that left the group (expiry, or their files vanished).
    static void removed(mailstorebase* store, const refstring& root, const refstring& folder,
                        const std::vector<uint32_t>& numbers);
    // Forgets everything (tests: a fresh start of the process).
    static void reset();
};
