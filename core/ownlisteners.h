// The ports of this program's own SMTP and NNTP listeners: the script
// engine's sending actions hand their messages to them on 127.0.0.1.
// Start-up records the configured ports before any listener or session
// runs; until then (and in programs without listeners) "25" and "119".
#pragma once

#include "core/refstring.h"

void setownlistenerports(const refstring& smtpport, const refstring& nntpport);
refstring ownsmtpport();
refstring ownnntpport();
