// requestpool: the bounded pool of threads that runs the part of a web
// request that blocks (gateways, script pages, server-side includes, the
// proxy, tunnels, PUT and DELETE, password checks). The loop hands it a
// request whose body it has already taken in; a pool thread runs the rest
// (httpsession::resumerequest), never reading from or writing to the client
// (its answer goes to the loop through the session's handover), and then
// calls the job's `back`, which posts the connection back to its loop.
//
// The pool grows on demand up to `maxthreads`; a thread without work for a
// few seconds ends. One client address has at most `peerruns` jobs queued
// or running (core/peershares.h); more wait behind them in order, so it
// cannot take every thread. A job that waited its turn first looks whether
// its client is still there: for one that has gone nothing starts.
#pragma once

#include <string>

class httpsession;

namespace requestpool {

constexpr int maxthreads = 64;
constexpr int peerruns = maxthreads / 4;

// Called on the pool thread once the run is over (the session is the
// loop's again from then on): `item` is the caller's own.
using backfn = void (*)(void* item);

// Queues the rest of `s`'s request for `peer`'s share of the pool. Never
// waits; when no thread can be started, the threads there take it in turn.
void submit(httpsession* s, const std::string& peer, void* item, backfn back);
// Pool threads now.
int threads();
// Around a run's wait for its client to read (an extension's or a script
// page's answer past what may wait on disk): meanwhile the thread does not
// count against maxthreads (up to maxthreads such threads), so unread
// answers cannot starve the pool; its address's share still counts it.
void park();
void unpark();

} // namespace requestpool
