/*
 * Ends the process at the point that WD_CRASHPOINT names, given as "name" or as "name:3" for its
 * third pass.
 */
#include "store/crashpoint.h"

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

struct armedpoint {
    std::string name;
    long pass = 1;
};

// Read once: a test sets it in the program's environment before the start.
const armedpoint& armed()
{
    static const armedpoint point = [] {
        armedpoint p;
        const char* value = std::getenv("WD_CRASHPOINT");
        if (!value)
            return p;
        std::string text = value;
        size_t colon = text.find(':');
        p.name = text.substr(0, colon);
        if (colon != std::string::npos)
            p.pass = std::strtol(text.c_str() + colon + 1, nullptr, 10);
        return p;
    }();
    return point;
}

std::atomic<long> passes{0};

} // namespace

void crashpoint(const char* name)
{
    const armedpoint& p = armed();
    if (p.name.empty() || p.name != name)
        return;
    // Just the passes of the armed point are counted, in one atomic counter for all threads.
    // SIGKILL cannot be caught, so no handler, destructor or buffer flush runs.
    if (++passes >= p.pass)
        kill(getpid(), SIGKILL);
}
