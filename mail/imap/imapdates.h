// The date forms of IMAP4: the SEARCH date ("1-Feb-2000"), INTERNALDATE and
// the Date header of a message (RFC 822 and its common variants).
#pragma once

#include <cstdint>
#include <ctime>

#include "core/refstring.h"

// Zone of an RFC 822 date: hours and minutes from GMT, west for a negative offset.
struct rfc822zone {
    int32_t hours = 0;
    int32_t minutes = 0;
    bool west = false;
};

// Local midnight of a SEARCH date "d-Mon-yyyy" (month name in any case);
// -1 when the text is not such a date.
time_t imapdate(const char* text);
// "05-Mar-2000 14:07:09 +0000" (UTC).
refstring& internaldate(refstring& out, time_t t);
// Reads an RFC 822 date ("Tue, 15 Dec 1998 11:39:03 -0500", "15-Dec-98
// 11:39 EST", "12/15/1998") into day, month and year of `tm` (and the time
// when one is given; the rest untouched) and the zone (the local one when
// the text names none or an unknown one). The tm is not moved by the zone.
// 1 when the text is a date, else 0.
int rfc822time(rfc822zone& zone, struct tm& tm, const char* text);
