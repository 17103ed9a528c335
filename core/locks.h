// The 32 numbered process-wide locks. Each number in use guards one table
// (0 configuration and accounts, 2 result cache, 3 roaming, 4 store mailbox,
// 5 newsgroup list, 6 queue MX cache, 7 DNS-name cache, 8 SMTP MX cache,
// 9 SMTP resolver, 11 temp/queue names, 12 delivery and access log lines,
// 14 TLS shared state, 16 all-protocols scoreboard). Lock 0 is always innermost.
#pragma once

// Takes lock n & 31; the same thread may take it again.
void enterlock(int n);
// Releases lock n & 31 once.
void leavelock(int n);
// Releases every numbered lock the calling thread holds, each as often as taken.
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
