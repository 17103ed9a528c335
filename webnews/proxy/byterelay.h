// byterelay: copies bytes both ways between two connected stream sockets
// until both directions are done or one side fails. Used by the port
// forwarder (and meant for the CONNECT tunnel).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

struct relaycounts {
    std::atomic<uint32_t>* atob = nullptr; // bytes read from a and written to b
    std::atomic<uint32_t>* btoa = nullptr;
};

// Waits with poll(2) on both handles and moves at most 8192 bytes a read.
// When one side's input ends, writing on the other side is shut down
// (shutdown(2)), so answers still in flight come through; the relay ends
// when both inputs ended, on a read or write error, or when `keepgoing`
// answers false (asked at least once a second). Closes neither handle.
// Answers 1 when both directions ended cleanly, 0 otherwise.
int relaybytes(int a, int b, const relaycounts& counts, const std::function<bool()>& keepgoing);
