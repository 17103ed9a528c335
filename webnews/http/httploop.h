// httploop: the event loops that own the web connections (TLS included: the
// handshake and every record are driven by epoll), and their hand-over to
// the bounded pool that runs what blocks.
//
// Loops: one per processor, each with an epoll set of its own. A connection
// is given to one loop when it is accepted and stays with it: the loop reads
// what arrives into the session's buffer, and once a whole head is there
// runs the request in loop mode, where nothing waits. Answers the socket
// does not take at once wait in the session's queue for EPOLLOUT, and
// further input waits behind them (pipelining). A partial head waits under
// the head deadline, an idle kept-alive connection under the idle timeout.
// The end of input is seen exactly (every read goes on to EAGAIN or the
// end), so a half-closed connection ends as soon as its answers are out.
//
// Work that blocks (gateways, script pages, server-side includes, the proxy,
// a tunnel's connect, PUT and DELETE, password checks) goes to the pool
// (requestpool.h) once the loop has taken in the request's whole body (in
// the buffer, or a spool file bounded from the head): a pool thread runs the
// rest of that request, reading the body from there and handing what it
// answers to the loop (pooloutput.cpp), which writes it as the client takes
// it; then the connection goes back to its loop. An answer waits in memory,
// then in one file within its address's share of what waits on disk; past
// that its producer waits for the client: a program's output pipe or the
// proxy's upstream socket is read by the loop from then on, only as the
// client reads (sourcerelay.cpp), and a producer inside the process waits
// parked, outside the pool's count. No pool thread touches the client
// socket: it only looks, without reading, whether a queued request's client
// is still there. A CONNECT tunnel's upstream, once connected in the pool,
// is relayed by the loop (tunnelrelay.cpp). A TLS connection's layer is the
// loop's alone (the switch to TLS is a handshake the loop drives).
//
// A socket leaves its loop's epoll set before it is closed (a session's
// close leaves the descriptor to its loop: netsocket::handlewatched), and its
// record is freed only after that; the listener never waits on a loop
// (closing an idle connection for a newcomer is a message to the loop that
// owns it). The loop's records are shared by its files in loopconn.h.
#pragma once

class httpsession;

namespace httploop {

// Takes an admitted connection (busy flag set) for its whole life: the loop
// runs onstart, its requests and at the end ondone, and then clears the busy
// flag so that its listener reaps it. False when no loop could be started.
// With `later` the loop is not woken until this thread calls wakeadopted
// (a burst of accepts wakes each loop once).
bool adopt(httpsession* s, bool later = false);
void wakeadopted();
// After it returns no loop or pool thread holds `s` (a stopping listener).
void release(httpsession* s);
// Closes the longest idle kept-alive connection (one waiting for its next
// request with nothing buffered) of the loop with the most idle ones; false
// when there is none.
bool evictidle();
// Loop and pool threads now (tests, benchmarks).
int threads();
// From a pool thread: `s` has handed its loop output to write.
void outputready(httpsession* s);

} // namespace httploop
