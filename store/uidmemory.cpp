// What this process remembers of each folder's UIDs, by its control file.
//
// UIDVALIDITY of new folders: the clock, but never a value a folder of the
// same name already had in this process, so that a folder deleted (or
// renamed away) and made again within one second does not repeat UIDs
// under the validity clients hold for the old one.
//
// The next UID's floor: one above every UID the folder was seen to hold or
// to hand out under its validity, so that a control.ctl lowered by hand or
// put back from a backup never hands out a UID clients saw for another
// message. Only the files and this memory know those UIDs: one expunged
// before this process saw it, above every file left, is known to nobody.
#include <algorithm>
#include <ctime>
#include <mutex>
#include <string>
#include <unordered_map>

#include "store/storeinternal.h"

namespace {

struct remembered {
    uint64_t validity = 0;      // the largest seen or handed out
    uint64_t floorvalidity = 0; // the validity the floor belongs to
    uint64_t floor = 0;
};

std::mutex memorymutex;
// Control file path -> what is remembered of the folder.
std::unordered_map<std::string, remembered> folders;

} // namespace

uint64_t storeinternal::freshvalidity(const std::string& controlpath, bool take)
{
    uint64_t now = static_cast<uint64_t>(::time(nullptr));
    std::lock_guard<std::mutex> hold(memorymutex);
    auto it = folders.find(controlpath);
    uint64_t v = it != folders.end() && it->second.validity >= now ? it->second.validity + 1 : now;
    if (take)
        folders[controlpath].validity = v;
    return v;
}

void storeinternal::notevalidity(const std::string& controlpath, uint64_t validity)
{
    std::lock_guard<std::mutex> hold(memorymutex);
    uint64_t& known = folders[controlpath].validity;
    if (validity > known)
        known = validity;
}

uint64_t storeinternal::uidfloor(const std::string& controlpath, uint64_t validity)
{
    std::lock_guard<std::mutex> hold(memorymutex);
    auto it = folders.find(controlpath);
    return it != folders.end() && it->second.floorvalidity == validity ? it->second.floor : 0;
}

void storeinternal::noteuids(const std::string& controlpath, uint64_t validity, uint64_t above)
{
    std::lock_guard<std::mutex> hold(memorymutex);
    remembered& r = folders[controlpath];
    // Another validity is another folder: what was known of the old one
    // says nothing of it.
    if (r.floorvalidity != validity) {
        r.floorvalidity = validity;
        r.floor = above;
    } else {
        r.floor = std::max(r.floor, above);
    }
}
