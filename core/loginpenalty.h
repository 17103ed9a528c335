// Login-failure penalty: one process-wide table of recent failed logins per
// peer address, shared by every service that takes a password (IMAP4, POP3,
// SMTP AUTH, FTP, NNTP AUTHINFO, HTTP Basic). IPv4 peers are keyed by their
// address, IPv6 peers by their /64 (one host holds a whole /64).
//
// Only failures cost time. An address without a recent failure never waits
// for a penalty: up to `cleanparallel` of its checks run at once and the
// next one follows as soon as one of them is answered (a browser's parallel
// requests, a mail client's parallel connections). Once an address has
// failed, its checks are spaced: each one starts no earlier than
// `delay(failures)` after the previous check or failure, the delay doubling
// from `firstms` up to `maxms`. No wait is ever longer than `maxms`.
//
// A slot is taken only at the moment its check runs (reserve answers 0); a
// caller that must wait takes nothing and asks again, so an attempt that is
// dropped while it waits costs nothing. One that took its slot and checked
// nothing gives it back (release); one nobody answers lapses a few seconds
// after its slot. Waiting before the check means a client can not learn a
// right guess early by dropping connections that are slow to answer.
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

// Checks of a clean address that may run at once.
constexpr uint32_t cleanparallel = 4;

// Takes the peer's slot for one password check when it is free now and
// answers 0: the caller checks at once and then answers the attempt with
// addfailure, addsuccess or release. Otherwise takes nothing and answers the
// milliseconds after which asking again makes sense (at most the cap; a
// short while when only the clean address's parallel checks are full).
// Never blocks. `admitted`: the check was counted on its way by admit.
uint32_t reserve(const refstring& peer, bool admitted = false);
// The penalty wait of `peer` now (0 for a clean address), taking nothing.
uint32_t delayfor(const refstring& peer);
// For a caller that hands its check to another thread (the web pool): 0
// when the check may go now, counted as on its way until its reserve (or
// for a few seconds); else the milliseconds to wait first, as reserve. A
// penalised address has one check on its way at a time, a clean one a few,
// so that waiters do not all go at once when a slot comes. Only for a check
// that goes to its thread now: one that first waits on its client (an
// upload's body) would hold a place its address's other checks need.
uint32_t admit(const refstring& peer);
// Gives back a slot whose attempt checked no password (the client went
// away, the account's state answered it); nothing is counted.
void release(const refstring& peer);
// Blocks up to `ms` or until an attempt somewhere is answered (a slot may
// have come free).
void waitforchange(uint32_t ms);
// Counts one failure of `peer` against `account` (case ignored) and ends one
// attempt in flight; answers the address's failures now counted.
uint32_t addfailure(const refstring& peer, const refstring& account = refstring());
// Forgives the address's failures against `account` and ends one attempt in
// flight; the next check of a still penalised address waits its delay from
// now. The entry goes when nothing is left of it.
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

// Session forms. Before a password check: takes the peer's slot, waiting
// for it as long as the session runs and its peer is connected; false when
// it gave up (check nothing then, the slot is not held). After a failed
// check: counts it, writes one line to the service's log ("<service> login
// failed from <address> for '<account>'", never the password) and waits
// `firstms` (the failure reply's fixed delay). After a success: forgives the
// peer's failures against the same account (pass the name the failure was
// counted under). An attempt answered without a check (a disabled account)
// gives its slot back with loginreleased.
bool loginpenaltywait(session& s);
void loginfailed(session& s, const char* service, const refstring& account);
void loginsucceeded(session& s, const refstring& account = refstring());
void loginreleased(session& s);
// True when the peer of `s` has closed or reset its end (its attempt is abandoned).
bool peerhasgone(session& s);
