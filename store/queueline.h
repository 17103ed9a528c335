// The queue line: one recipient of a queue entry, one line (LF) of its
// control file. Eleven fields separated by ':': attempts, hold time, first
// attempt, next attempt, flags, size (ten digits, zero-filled), sender,
// recipient, message id, envelope id, original recipient. The text fields
// are xtext-encoded for ':', '+', CR and LF ("+3A"...), so an address that
// holds ':' cannot shift the fields; "-" stands for an empty sender,
// envelope id or original recipient. Every reader of the queue (runners,
// the administration pages) goes through parsequeueline.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

#include "core/refstring.h"

// Flag word (field 5).
enum : uint32_t {
    queue8bitmime = 0x1,
    queuenotifysuccess = 0x2,
    queueretfull = 0x4,
    queuenotifynever = 0x8,
    queuerouted = 0x10,
    queuestarttls = 0x20,
    queuegrouped = 0x40,
    queuesmtp = 1u << 24,    // route class 0
    queueprint = 1u << 27,   // route class 3
    queuenews = 1u << 29,    // route class 5
};

// Attempt count of a finished recipient (delivered, failed or expired).
constexpr uint32_t queuefinished = 256;
// Longest queue line read or written, without its LF.
constexpr unsigned queuelinemax = 4094;

struct queueline {
    uint32_t attempts = 0;
    uint32_t holdtime = 0;
    uint32_t firstattempt = 0;   // queue clock
    uint32_t nextattempt = 0;    // queue clock
    uint32_t flags = 0;
    uint32_t size = 0;
    refstring sender;            // decoded; empty for "-"
    refstring recipient;
    refstring messageid;
    refstring envelopeid;
    refstring origrecipient;
};

// The line with its LF; "" when it would exceed queuelinemax.
std::string formatqueueline(const queueline& q);

// Parses one line (its CR / LF end optional). 1 when the six numbers and
// the recipient are present, else 0 (the line does not scan).
int parsequeueline(const char* line, size_t length, queueline& q);

// xtext for the text fields: ':', '+', CR and LF become '+' and two
// upper-case hex digits. Decoding turns "+XX" with two
// hex digits back into the byte and leaves any other '+' as it is.
refstring xtextencode(const refstring& text);
refstring xtextdecode(const char* text, size_t length);

// The queue clock: the UTC date and time of t converted back to seconds as
// though it were local standard time. Every time a queue line holds, and
// every comparison with them, is on this clock.
uint32_t queueclock(time_t t);
uint32_t queueclocknow();
