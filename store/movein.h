// The one way a message file gets its final name in a folder: whole and
// synced beforehand, moved in by rename (recovery relies on it).
#pragma once

#include <cerrno>
#include <string>
#include <unistd.h>

#include "core/refstring.h"
#include "store/crashpoint.h"
#include "store/foldercommit.h"
#include "store/mailstore.h"
#include "store/storedebug.h"
#include "store/storeinternal.h"
#include "platform/durablefile.h"
#include "platform/nativepath.h"

namespace storeinternal {

// Moving a stored file in as a folder's next UID. Once renamed the target is
// the only copy, so every later failure moves it back to where the caller
// still answers for it.
class movein {
public:
    movein(mailstorebase& s, const refstring& r, const refstring& u, const refstring& f, const refstring& d,
           const refstring& file)
        : source(nativepath(str(file))), store(s), root(r), user(u), folder(f), dir(str(d))
    {
    }

    ~movein() { leave(); }
    movein(const movein&) = delete;
    movein& operator=(const movein&) = delete;

    // The caller syncs the file now and then takes its UID: control.ctl's
    // sync may wait for it.
    void joincontrol()
    {
        foldercommit::of(dir).joincontrol();
        controljoined = true;
    }

    // Takes the UID and renames the file to it, never over an existing
    // message (one a crash left beside an older control.ctl is skipped).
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
            bool wascoming = controljoined;
            controljoined = false;
            if (!foldercommit::of(dir).synccontrol(wascoming)) {
                uncount();
                return 0;
            }
            target = dir + "/" + tendigits(uid);
            if (rename_noreplace(source, target)) {
                // On the way to the directory's sync (commit).
                foldercommit::of(dir).joindirectory();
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
        if (!foldercommit::of(dir).syncdirectory(true)) {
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
        if (controljoined)
            foldercommit::of(dir).leavecontrol();
        if (joined)
            foldercommit::of(dir).leavedirectory();
        controljoined = joined = false;
    }

    void uncount()
    {
        if (counted)
            store.addusage(root, user, "inbox", -static_cast<double>(size), 1, 0);
        counted = false;
    }

    mailstorebase& store;
    const refstring& root;
    const refstring& user;
    const refstring& folder;
    std::string dir;
    uint64_t size = 0;
    bool counted = false;
    bool controljoined = false; // counted among those coming to control.ctl's sync
    bool joined = false;        // counted among those coming to the directory's sync
};

} // namespace storeinternal
