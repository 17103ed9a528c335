// Login-failure penalty: one process-wide table of recent failed logins per
// peer address, shared by every service that takes a password (IMAP4, POP3,
// SMTP AUTH, FTP, NNTP AUTHINFO, HTTP Basic). IPv4 peers are keyed by their
// address, IPv6 peers by their /64 (one host holds a whole /64).
//
// Each attempt takes the address's next free slot before its password is
// checked (slot = max(now, next); next = slot + delay), so the checks of one
// address are spaced in time however many connections it opens. Each
// failure and each attempt still unanswered counts one step of delay,
// doubling from `firstms` up to `maxms`; an address without failures has one
// attempt in flight free (a client opening two connections at once does not
// wait). An attempt nobody answers lapses a few seconds after its slot.
// Waiting before the check means a client can not learn a right guess early
// by dropping connections that are slow to answer.
//
// Only addresses are penalised, never accounts: a lock-out of an account
// would let anyone lock its user out. A success forgives only the failures
// that address had against the same account, so a holder of one account
// can not wash away guesses at others. An entry expires `expirems` after its
// last failure. The table holds at most `maxentries` addresses; when full,
// the least penalised, longest quiet entry goes first, never a penalised one
// while an unpenalised one remains.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/refstring.h"

class session;

namespace loginpenalty {

constexpr size_t maxentries = 8192;
// Accounts whose failures an address entry remembers apart; failures against
// further accounts are never forgiven by a success.
constexpr size_t maxaccounts = 8;

// Takes the peer's next slot for one password check and answers the
// milliseconds to wait until it (0 when not penalised). Never blocks; the
// attempt counts as in flight until addfailure or addsuccess answers it (or
// long after its slot, when the caller went away).
uint32_t reserve(const refstring& peer);
// Milliseconds an attempt from `peer` would wait now, without taking a slot.
uint32_t delayfor(const refstring& peer);
// Counts one failure of `peer` against `account` (case ignored) and ends one
// attempt in flight; answers the address's failures now counted.
uint32_t addfailure(const refstring& peer, const refstring& account = refstring());
// Forgives the address's failures against `account` and ends one attempt in
// flight; the entry goes when nothing is left of it.
void addsuccess(const refstring& peer, const refstring& account = refstring());
// The table key of an address: the IPv4 address, the /64 of an IPv6 one
// ("2001:db8:1:2::/64"), an IPv4-mapped IPv6 address as IPv4; other text as given.
std::string peerkey(const refstring& peer);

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

// Session forms. Before a password check: takes the peer's slot and waits
// for it; false when the session stopped meanwhile (check nothing then).
// After a failed check: counts it, writes one line to the service's log
// ("<service> login failed from <address> for '<account>'", never the
// password) and waits `firstms` (the failure reply's fixed delay). After a
// success: forgives the peer's failures against the same account (pass the
// name the failure was counted under).
bool loginpenaltywait(session& s);
void loginfailed(session& s, const char* service, const refstring& account);
void loginsucceeded(session& s, const refstring& account = refstring());
