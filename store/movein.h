// The one way a message file gets its final name in a folder: whole and
// synced beforehand, moved in by rename (recovery relies on it).
#pragma once

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "core/refstring.h"
#include "store/crashpoint.h"
#include "store/foldercommit.h"
#include "store/mailstore.h"
#include "store/storedebug.h"
#include "store/statusheader.h"
#include "store/storeinternal.h"
#include "platform/durablefile.h"
#include "platform/nativepath.h"
#include "platform/syncahead.h"

namespace storeinternal {

// Moving a stored file in as a folder's next UID. Once renamed the target is
// the only copy, so every later failure moves it back to where the caller
// still answers for it.
class movein {
public:
    movein(mailstorebase& s, const refstring& r, const refstring& u, const refstring& f, const refstring& d,
           const refstring& file)
        : source(nativepath(str(file))), store(s), root(r), user(u), folder(f), dir(str(d)),
          commits(foldercommit::of(dir))
    {
    }

    ~movein() { leave(); }
    movein(const movein&) = delete;
    movein& operator=(const movein&) = delete;

    // A copy or a move (a new message comes in by deliver): takes the UID
    // and renames the file to it, never over an existing message (one a
    // crash left beside an older control.ctl is skipped).
    // bytes are counted in the same control.ctl write when the folder is
    // the inbox. 0 otherwise, error then EXDEV when the file must be copied
    // instead.
    uint32_t take(int& error, uint64_t bytes)
    {
        error = 0;
        size = bytes;
        for (int attempt = 0; attempt < 100; attempt++) {
            uint32_t uid = takeuid(store, root, user, folder, bytes, counted, user);
            if (uid == 0)
                return 0;
            // The UID is on disk as taken before any file carries it.
            if (!commits->synccontrol()) {
                uncount();
                return 0;
            }
            target = dir + "/" + tendigits(uid);
            if (rename_noreplace(source, target)) {
                // On the way to the directory's sync (commit).
                commits->joindirectory();
                joined = true;
                return uid;
            }
            error = errno;
            uncount();
            if (error != EEXIST)
                break;
        }
        if (error != EXDEV)
            storedebug("Could not rename: '%s' to '%s' for: '%s', errno = %d", source.c_str(), target.c_str(),
                       user.c_str(), error);
        return 0;
    }

    // A new message's whole way in, waiting as little as its durability
    // allows: the message's sync starts at once; with its UID taken, the
    // status file is written beside the name to come and synced with
    // control.ctl, side by side with the message; then both are named and
    // the directory's sync is awaited. The UID, or 0 after undoing every
    // step (error EXDEV: the file must be copied instead).
    // named runs once both are named, while the directory syncs.
    uint32_t deliver(int& error, uint64_t bytes, uint32_t flags, uint32_t arrival, const refstring& messageid,
                     const std::string& who, const mailstorebase::namedhook& named)
    {
        error = 0;
        size = bytes;
        int message = open(source.c_str(), O_RDONLY | O_CLOEXEC);
        if (message < 0) {
            error = errno;
            storedebug("Could not sync: '%s', errno = %d", source.c_str(), error);
            return 0;
        }
        // The message is whole already: its sync runs while the UID is
        // taken and the status file written.
        syncahead files;
        crashpoint("deliver-message-sync");
        files.start(message);
        bool messagesynced = false;
        uint32_t uid = 0;
        for (int attempt = 0; attempt < 100 && uid == 0; attempt++) {
            uid = takeuid(store, root, user, folder, bytes, counted, user);
            if (uid == 0)
                break;
            target = dir + "/" + tendigits(uid);
            std::string status = target + ".tmp";
            if (!synced(files, status, flags, arrival, uid, messageid, error)) {
                unlink(status.c_str());
                uncount();
                uid = 0;
                break;
            }
            messagesynced = true;
            if (!rename_noreplace(source, target)) {
                // A message a crash left beside an older control.ctl keeps
                // its UID: the next one is taken.
                error = errno;
                unlink(status.c_str());
                uncount();
                uid = 0;
                if (error == EEXIST)
                    continue;
                if (error != EXDEV)
                    storedebug("Could not rename: '%s' to '%s' for: '%s', errno = %d", source.c_str(),
                               target.c_str(), who.c_str(), error);
                break;
            }
            crashpoint("deliver-named");
            if (rename(status.c_str(), (target + ".ctl").c_str()) != 0) {
                storedebug("Could not rename: '%s' for: '%s', errno = %d", status.c_str(), who.c_str(), errno);
                unlink(status.c_str());
                moveback();
                uid = 0;
                break;
            }
        }
        // The descriptor outlives its sync, whichever way the loop ended.
        if (!messagesynced)
            files.wait();
        ::close(message);
        if (uid == 0)
            return 0;
        // Syncs of one directory running side by side share the device's
        // flushes; a group commit's turn-taking measured slower here.
        crashpoint("deliver-directory-sync");
        if (!syncentries(named)) {
            moveback();
            return 0;
        }
        return uid;
    }

    void moveback()
    {
        leave();
        unlink((target + ".ctl").c_str());
        rename_noreplace(target, source);
        uncount();
    }

    // Writes the status file, counts the size and waits for the folder's
    // group commit; false (logged for `who`) after moving the file back.
    bool commit(uint32_t flags, uint32_t arrival, uint32_t uid, const refstring& messageid, const std::string& who)
    {
        crashpoint("movein-named");
        storefile* status = store.createstatus(rs(target));
        if (status)
            status->nodirsync = 1;
        int written =
            store.writestatusheader(status, flags, arrival, static_cast<uint32_t>(size), uid, messageid);
        if (!store.close(status) || !written) {
            storedebug("Could not allocate status: '%s' for: '%s'", target.c_str(), who.c_str());
            unlink((target + ".tmp").c_str());
            moveback();
            return false;
        }
        if (!counted && size > 0) {
            store.addusage(root, user, "inbox", static_cast<double>(size), 1, 0);
            counted = true;
        }
        joined = false;
        if (!commits->syncdirectory(true)) {
            moveback();
            return false;
        }
        return true;
    }

    const std::string source;
    std::string target;

private:
    void leave()
    {
        if (joined)
            commits->leavedirectory();
        joined = false;
    }

    void uncount()
    {
        if (counted)
            store.addusage(root, user, "inbox", -static_cast<double>(size), 1, 0);
        counted = false;
    }

    // The directory's sync after the renames into it; named, when given,
    // runs while that sync is in flight.
    bool syncentries(const mailstorebase::namedhook& named)
    {
        if (!named)
            return syncparentdir(target);
        int entries = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (entries < 0) {
            storedebug("Could not sync: '%s', errno = %d", dir.c_str(), errno);
            return false;
        }
        syncahead sync;
        sync.start(entries);
        named(rs(target));
        crashpoint("deliver-directory-syncing");
        bool ok = sync.wait();
        if (!ok)
            storedebug("Could not sync: '%s', errno = %d", dir.c_str(), errno);
        ::close(entries);
        return ok;
    }

    // Writes the status file for uid and syncs it and control.ctl, joining
    // the message's sync that files already runs (a later attempt finds it
    // done): the UID is on disk as taken, and both files whole, before any
    // carries the UID's name. The size is counted while the syncs run.
    bool synced(syncahead& files, const std::string& status, uint32_t flags, uint32_t arrival, uint32_t uid,
                const refstring& messageid, int& error)
    {
        // A left-over ".tmp" (a delivery that stopped half-way) is truncated.
        int fd = open(status.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        std::string text = formatstatusheader({flags, arrival, static_cast<uint32_t>(size), uid, messageid});
        if (fd < 0 || !writeall(fd, text.data(), text.size())) {
            error = errno;
            storedebug("Could not allocate status: '%s', errno = %d", status.c_str(), error);
            if (fd >= 0)
                ::close(fd);
            return false;
        }
        // Begun after takeuid's write, whichever descriptor it goes through.
        int control = open((dir + "/control.ctl").c_str(), O_RDONLY | O_CLOEXEC);
        if (control < 0) {
            error = errno;
            storedebug("Could not sync: '%s/control.ctl', errno = %d", dir.c_str(), error);
            ::close(fd);
            return false;
        }
        files.start(fd);
        crashpoint("deliver-control-sync");
        files.start(control, true);
        if (!counted && size > 0) {
            store.addusage(root, user, "inbox", static_cast<double>(size), 1, 0);
            counted = true;
        }
        bool ok = files.wait();
        if (!ok) {
            error = errno;
            storedebug("Could not sync: '%s', '%s' or control.ctl, errno = %d", source.c_str(), status.c_str(),
                       error);
        }
        ::close(control);
        if (::close(fd) != 0 && ok) {
            error = errno;
            ok = false;
        }
        return ok;
    }

    mailstorebase& store;
    const refstring& root;
    const refstring& user;
    const refstring& folder;
    std::string dir;
    uint64_t size = 0;
    bool counted = false;
    bool joined = false;        // counted among those coming to the directory's sync
    std::shared_ptr<foldercommit> commits; // held: a join and its sync meet on one object
};

} // namespace storeinternal
