// requestpool: connections that wait for their next request sit in one
// epoll set, and a few worker threads serve whichever has input, instead of
// one thread a connection that sleeps between requests. With hundreds of
// kept-alive connections that is what keeps the number of runnable threads
// near the number of processors.
//
// A session is handed over with its busy flag set, so its listener leaves it
// alone while it waits here. When its connection becomes readable (a
// request, the peer's end, a shutdown) a worker runs the session's thread
// body on itself (threadbase::runhere); when that body answers with the park
// request (session::parkpending) the connection waits here again, otherwise
// the pool forgets it and the listener reaps it as usual. The set is
// edge-triggered: a session asks to wait only after a read found its socket
// empty.
//
// Workers: as many as processors, each taking up to 16 ready connections a
// wait. A run that blocks (a gateway, a proxy relay, a tunnel, a slow peer)
// must not starve the others, so a watcher adds a worker while some are
// stuck in a run for longer than a moment and hands the connections a stuck
// worker took back to the set; workers above the base number end after a
// second without work.
//
// Idle connections: each waits at most its given seconds; then its
// connection is shut down, and the run that follows sees its end.
#pragma once

#include <cstdint>

class session;

namespace requestpool {

// Takes the session until its connection is readable or `idleseconds` have
// passed. False when the pool cannot take it (the caller runs it itself).
bool park(session* s, int idleseconds);

// After it returns the pool holds no reference to the session: a waiting
// one is dropped (its run never comes), a running one is waited for.
void release(session* s);

// Workers now (benchmarks, tests).
int workers();

// Runs `cleanup` on each worker that had no work for a second: what the
// sessions keep per thread (open files) is let go while the server is idle.
void whenidle(void (*cleanup)());

} // namespace requestpool
