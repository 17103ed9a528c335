// UIDVALIDITY of new folders: the clock, but never a value a folder of the
// same name already had in this process, so that a folder deleted (or
// renamed away) and made again within one second does not repeat UIDs
// under the validity clients hold for the old one.
#include <ctime>
#include <mutex>
#include <string>
#include <unordered_map>

#include "store/storeinternal.h"

namespace {

std::mutex validitymutex;
// Control file path -> the largest validity seen or handed out for it.
std::unordered_map<std::string, uint64_t> validities;

} // namespace

uint64_t storeinternal::freshvalidity(const std::string& controlpath, bool take)
{
    uint64_t now = static_cast<uint64_t>(::time(nullptr));
    std::lock_guard<std::mutex> hold(validitymutex);
    auto it = validities.find(controlpath);
    uint64_t v = it != validities.end() && it->second >= now ? it->second + 1 : now;
    if (take)
        validities[controlpath] = v;
    return v;
}

void storeinternal::notevalidity(const std::string& controlpath, uint64_t validity)
{
    std::lock_guard<std::mutex> hold(validitymutex);
    uint64_t& known = validities[controlpath];
    if (validity > known)
        known = validity;
}
