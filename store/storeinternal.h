// Helpers shared by the store's source files (not for callers of the store).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "core/refstring.h"
#include "store/storefile.h"

class mailstorebase;

namespace storeinternal {

inline std::string str(const refstring& s)
{
    return std::string(s.c_str(), s.length());
}

inline refstring rs(const std::string& s)
{
    return refstring(s.c_str(), static_cast<unsigned>(s.size()));
}

// Wraps an open descriptor in a new storefile (stream null when fd < 0).
storefile* wrap(int fd, const char* mode, const refstring& name);

// mkdir of every prefix of the path (failures ignored).
void makedirs(const std::string& path);

// "%010u".
std::string tendigits(uint32_t n);

// Creates a new file exclusively under lock 11 in dir, named prefix + a
// number + suffix, up to 501 attempts. Answers the open descriptor (O_RDWR)
// and the path, or -1 with the last path tried.
int createunique(const std::string& dir, const char* prefix, const char* suffix, std::string& path);

// The status word of a delivery: Recent, plus Seen for flags & 4 and
// NoDelete for flags & 2.
uint32_t statusflagsfor(int flags);

// Takes the folder's next UID under the folder's UID lock and control.ctl's
// flock, writing control.ctl back unsynced: the caller syncs it through the
// folder's group commit (foldercommit.h) before naming a file by the UID. With bytes, when
// the folder is the user's inbox, the used count grows in the same write
// (counted then true). 0 (logged for `who`) when control.ctl can be
// neither opened nor created.
uint32_t takeuid(mailstorebase& store, const refstring& root, const refstring& user, const refstring& folder,
                 uint64_t bytes, bool& counted, const refstring& who);

// Sets an existing control.ctl's next UID to atleast when it is lower
// (synced); true when it was raised.
bool raisenextuid(mailstorebase& store, const refstring& root, const refstring& user, const refstring& folder,
                  uint32_t atleast);

// Moves control.ctl's change count (its sixth number) on by one after a
// status file of the folder was rewritten; the new count, 0 when the folder
// has no control file.
uint64_t bumpchanges(const std::string& directory);
// Validity, next UID and change count of the folder's control.ctl, read
// under its shared lock; false when it is missing or holds no numbers.
bool readcontrol(const std::string& directory, uint64_t& validity, uint64_t& nextuid, uint64_t& changes);

// The validity for a folder whose control file (path) gets one now: the
// clock, or one more than any value that path had before in this process.
// take records it as handed out.
uint64_t freshvalidity(const std::string& controlpath, bool take);
// Records a validity read from the control file.
void notevalidity(const std::string& controlpath, uint64_t validity);
// One above every UID this process saw the folder of that control file
// hold or hand out under that validity (uidmemory.cpp); 0 when it knows
// none. noteuids records that every UID below `above` is or was taken.
uint64_t uidfloor(const std::string& controlpath, uint64_t validity);
void noteuids(const std::string& controlpath, uint64_t validity, uint64_t above);
// The largest UID named by a message or status file in the folder
// directory; 0 when none (or it cannot be read).
uint32_t highestuidondisk(const std::string& directory);

// Runs work(from, to) over [0, count), on up to four threads for a large
// count (a first use of a big folder reads every status file). A helper
// that cannot start leaves its share to the caller; every helper started is
// joined on every path. An exception on a helper leaves its share undone.
void inparallel(size_t count, const std::function<void(size_t, size_t)>& work);

} // namespace storeinternal
