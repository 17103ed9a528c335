// peershares: what each client address holds of what one address must not
// take from the others, in one table with one key (the dotted address) and
// one way to count: a listener's places (PEERSHARE), the web's pool runs,
// its spooled request bodies and the answers that wait on disk for their
// client. A take is all or nothing and never waits; what is given back is
// what was taken. An address holding nothing has no entry.
#pragma once

#include <cstdint>
#include <string>

namespace peershares {

// What is counted. A listener counts its own places under a number of its
// own (newcounter), since each has its own MAXSERVERS.
enum : int {
    poolruns = 0,       // web requests queued or running in the pool
    spooledbodies = 1,  // bytes of request bodies spooled to disk
    waitinganswers = 2, // bytes of answers waiting on disk for their client
    firstfree = 3,
};

// A counter no one else uses (a listener's places).
int newcounter();

// Takes `amount` of `counter` for `address` when the address then holds at
// most `limit` of it and, with a `processlimit` above 0, the whole process
// at most that; false (nothing taken) otherwise.
bool take(const std::string& address, int counter, int64_t amount, int64_t limit, int64_t processlimit = 0);
// Gives back what a take took (never below nothing).
void give(const std::string& address, int counter, int64_t amount);
// What the address holds of the counter now.
int64_t held(const std::string& address, int counter);
// What the whole process holds of the counter now.
int64_t total(int counter);

} // namespace peershares
