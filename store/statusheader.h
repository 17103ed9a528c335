// The status header: first line of a stored message's status file (the
// message path + ".ctl"). Four ten-digit zero-filled numbers, each followed
// by ':' (exactly 44 characters, which lets the flag word be rewritten in
// place), then '<', the message id, '>' and CR LF.
#pragma once

#include <cstdint>
#include <string>

#include "core/refstring.h"

// Bits of the flag word.
enum : uint32_t {
    msgrecent = 0x1,
    msgseen = 0x2,
    msgnoselect = 0x4,
    msganswered = 0x8,
    msgdeleted = 0x10,
    msgdraft = 0x20,
    msgflagged = 0x40,
    msgmarked = 0x80,
    msgmdnsent = 0x100,
    msgnodelete = 0x200,
    msguser1 = 0x400,
    msguser2 = 0x800,
    msguser3 = 0x1000,
    msguser4 = 0x2000,
    msguser5 = 0x4000,
};

// Longest header line read; longest message id kept.
constexpr unsigned statuslinemax = 1022;
constexpr unsigned statusidmax = 510;

struct statusheader {
    uint32_t flags = 0;
    uint32_t arrival = 0;   // seconds since 1970
    uint32_t size = 0;      // message bytes at delivery
    uint32_t uid = 0;       // same number as the file name (article number for news)
    refstring messageid;    // without angle brackets
};

// The header line with its CR LF. CR and LF inside the id become blanks, so
// an id cannot add lines to the file.
std::string formatstatusheader(const statusheader& h);

// Reads "%lu:%lu:%lu:%lu:<id>" from a line: fields not present leave their
// members untouched; a missing id gives the empty string. Answers the
// number of numbers read (0 to 4).
int parsestatusheader(const char* line, statusheader& h);

// A per-user line of a shared folder's status file: flags ':' user CR LF.
std::string formatuserline(uint32_t flags, const refstring& user);
