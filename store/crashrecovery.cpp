// Leftovers of a crash: queue message files whose entry was never
// committed, and in mailboxes the steps of a delivery, copy, APPEND or
// removal that a kill cut short.
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "store/mailstore.h"
#include "store/storedebug.h"
#include "store/storeinternal.h"
#include "platform/nativepath.h"

using namespace storeinternal;
namespace fs = std::filesystem;

namespace {

bool exists(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Surely gone: a failing look-up (an I/O error) is no proof.
bool missing(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

// A stored message: ten digits, no extension.
bool ismessagename(const std::string& name)
{
    if (name.size() != 10)
        return false;
    for (char c : name)
        if (!std::isdigit(static_cast<unsigned char>(c)))
            return false;
    return true;
}

// The folders of a user directory, relative to it ("inbox", "a/b").
std::vector<std::string> foldersof(const std::string& userdir)
{
    std::vector<std::string> out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(userdir, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->is_directory(ec) && !it->is_symlink(ec))
            out.push_back(fs::relative(it->path(), userdir, ec).string());
    }
    return out;
}

// A store file under its temporary name: "WD" and digits.
bool istemporaryname(const std::string& name)
{
    if (name.size() < 3 || name.compare(0, 2, "WD") != 0)
        return false;
    for (size_t i = 2; i < name.size(); i++)
        if (!std::isdigit(static_cast<unsigned char>(name[i])))
            return false;
    return true;
}

} // namespace

int mailstore::removeorphanmessages(const refstring& directory, uint32_t cutoff)
{
    std::string dir = nativepath(str(directory));
    int removed = 0;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (name.size() < 3 || name.compare(0, 2, "WD") != 0 || name.find('.') != std::string::npos)
            continue;
        std::string path = dir + "/" + name;
        struct stat st;
        if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_mtime >= static_cast<time_t>(cutoff))
            continue;
        if (exists(path + ".ctl") || exists(path + ".tmp"))
            continue;
        if (unlink(path.c_str()) == 0)
            removed++;
        else
            storedebug("Could not remove: '%s', errno = %d", path.c_str(), errno);
    }
    return removed;
}

int mailstore::repairmailboxes(const refstring& rootref, uint32_t cutoff)
{
    // Deliveries take no folder lock: what one may be writing is too new.
    auto settled = [cutoff](const std::string& path) {
        struct stat st;
        return lstat(path.c_str(), &st) == 0 && st.st_mtime < static_cast<time_t>(cutoff);
    };
    std::string root = nativepath(str(rootref));
    int repairs = 0;
    std::error_code ec;
    for (fs::directory_iterator users(root, ec), end; !ec && users != end; users.increment(ec)) {
        if (!users->is_directory(ec) || users->is_symlink(ec))
            continue;
        refstring user = rs(users->path().filename().string());
        refstring userdir;
        if (!folderpath(userdir, rootref, user, "", 0))
            continue; // a name the store refuses
        // The user's usage counts the messages of every folder; the inbox's
        // lock is held while they are summed and the sum is stored.
        refstring inboxlock;
        lock(inboxlock, rootref, user, "inbox", 0);
        uint64_t total = 0;
        for (const std::string& folder : foldersof(str(userdir))) {
            refstring folderlock;
            bool own = folder != "inbox";
            if (own && sharedfs)
                lock(folderlock, rootref, user, rs(folder), 0);
            std::string dir = str(userdir) + "/" + folder;
            uint32_t highest = 0;
            std::vector<std::string> names;
            for (fs::directory_iterator f(dir, ec), fend; !ec && f != fend; f.increment(ec))
                names.push_back(f->path().filename().string());
            ec.clear();
            for (const std::string& name : names) {
                std::string path = dir + "/" + name;
                bool status = name.size() == 14 && ismessagename(name.substr(0, 10));
                // A status file still ".tmp" was left by a delivery that died; a
                // ".ctl" without its message by a removal; a "WD" file by an
                // APPEND or a copy that never got its message name.
                bool leftover = (status && name.compare(10, 4, ".tmp") == 0) || istemporaryname(name);
                // No step of any operation needs a status file without its
                // message, so even a fresh one goes (another node's removal
                // may be cut there).
                bool orphan = status && name.compare(10, 4, ".ctl") == 0 && missing(dir + "/" + name.substr(0, 10));
                if (((leftover && settled(path)) || orphan) && unlink(path.c_str()) == 0)
                    repairs++;
            }
            for (const std::string& name : names) {
                if (!ismessagename(name))
                    continue;
                std::string path = dir + "/" + name;
                struct stat st;
                if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
                    continue;
                total += static_cast<uint64_t>(st.st_size);
                uint32_t uid = static_cast<uint32_t>(std::strtoul(name.c_str(), nullptr, 10));
                if (uid >= highest)
                    highest = uid;
                if (exists(path + ".ctl") || !settled(path))
                    continue;
                // Only a whole, synced file is ever renamed to a message name
                // (movein): delivered, it gets the status of a new message.
                storefile* status = createstatus(rs(path));
                int written = writestatusheader(status, statusflagsfor(0), static_cast<uint32_t>(st.st_mtime),
                                                static_cast<uint32_t>(st.st_size),
                                                uid, refstring(""));
                if (close(status) && written)
                    repairs++;
                else
                    storedebug("Could not allocate status: '%s' for: '%s'", path.c_str(), user.c_str());
            }
            // A UID renamed in whose control.ctl write a crash lost is never handed out again.
            if (highest > 0 && highest < UINT32_MAX && raisenextuid(*this, rootref, user, rs(folder), highest + 1))
                repairs++;
            if (own && sharedfs)
                unlock(folderlock);
        }
        uint64_t quota = 0;
        uint32_t when = 0;
        if (exists(str(userdir) + "/inbox/control.ctl") && getusage(rootref, user, "inbox", quota, when) != total) {
            addusage(rootref, user, "inbox", static_cast<double>(total), 0, 0);
            repairs++;
        }
        unlock(inboxlock);
    }
    return repairs;
}
