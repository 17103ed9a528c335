// The 32 numbered process-wide locks. A number is taken modulo 32 (only the
// low five bits count: 33 is lock 1). Numbers in use:
//   0  configuration tables and the accounts table, reloads, log rotation,
//      scoreboard arrays, the ISAPI table, the proxy-cache purge timer
//   2  result cache and changed owners      3  roaming table
//   4  store's in-process mailbox lock      5  newsgroup list busy mark
//   6  SMTP queue's MX cache                7  DNS-name cache
//   8  SMTP sessions' MX cache              9  SMTP sessions' DNS resolver
//   11 new temporary and queue file names   12 delivery and access log lines
//   14 TLS handshakes on accepted connections
//   16 scoreboard files' five-minute timers
// Lock 0 is always the innermost: a log call may take it while another lock is
// held, so code holding lock 0 takes no other. Other numbers one at a time.
//
// Each lock is recursive, and every thread counts what it holds so that
// leavealllocks releases exactly that after an exception. There is no
// priority raise while a lock is held.
#pragma once

// Takes lock n & 31; the same thread may take it again (each enterlock needs
// its leavelock).
void enterlock(int n);
// Releases lock n & 31 once; nothing happens when the calling thread does not
// hold it.
void leavelock(int n);
// Releases every numbered lock the calling thread holds, each as often as
// taken; with none held nothing changes.
void leavealllocks();
// How often the calling thread holds lock n & 31 (for tests and assertions).
int lockdepth(int n);

// Holds a numbered lock for a scope.
class lockguard {
public:
    explicit lockguard(int n) : number(n) { enterlock(number); }
    ~lockguard() { leavelock(number); }
    lockguard(const lockguard&) = delete;
    lockguard& operator=(const lockguard&) = delete;

private:
    int number;
};
