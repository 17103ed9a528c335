// Login-failure penalty: one process-wide table of recent failed logins per
// peer address, shared by every service that takes a password (IMAP4, POP3,
// SMTP AUTH, FTP, NNTP AUTHINFO, HTTP Basic). Parallel connections from one
// address share its penalty, so opening more connections does not buy more
// guesses. Only addresses are penalised, never accounts: a lock-out of an
// account would let anyone lock its user out.
//
// A penalised address waits before its password is even checked, so a client
// can not learn a right guess early by dropping connections that are slow to
// answer. The wait doubles with each consecutive failure, from `firstms` up
// to `maxms`; a success from the address clears it; an entry expires
// `expirems` after its last failure. The table holds at most `maxentries`
// addresses (the longest quiet one goes first).
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/refstring.h"

class session;

namespace loginpenalty {

constexpr size_t maxentries = 8192;

// Milliseconds a login attempt from `peer` waits before its check (0 when
// the address has no recent failure).
uint32_t delayfor(const refstring& peer);
// Counts one more failure of `peer`; answers its consecutive failures.
uint32_t addfailure(const refstring& peer);
// Forgets the address's failures.
void addsuccess(const refstring& peer);

// Timing (tests shrink it); defaults 1000, 15000 and 900000 ms.
void settiming(uint32_t firstms, uint32_t maxms, uint32_t expirems);
// The wait of a failure reply (firstms).
uint32_t firstdelay();
// Milliseconds of a monotonic clock; tests may replace it (null restores).
void setclock(uint64_t (*clock)());
// Empties the table and restores the default timing and clock.
void reset();
size_t entries();

} // namespace loginpenalty

// Session forms. Before a password check: waits the peer's penalty (ends
// early when the session stops). After a failed check: counts it, writes one
// line to the service's log ("<service> login failed from <address> for
// '<account>'", never the password) and waits `firstms` (the failure reply's
// fixed delay). After a success: clears the peer's penalty.
void loginpenaltywait(session& s);
void loginfailed(session& s, const char* service, const refstring& account);
void loginsucceeded(session& s);
