// The base store: do-nothing slots, the process-wide folder lock, and the
// generic copying forms of delivery and copy that use only other slots.
#include <cerrno>
#include <ctime>
#include <optional>

#include "core/locks.h"
#include "store/crashpoint.h"
#include "store/movein.h"
#include "store/mailstore.h"
#include "store/storedebug.h"
#include "store/storeinternal.h"

using namespace storeinternal;

namespace {
// Lock and unlock must both use this number; if one changed alone, the lock taken would not be the
// one released.
constexpr int lockmailbox = 4;
}

// A null here means no file could be made: copyin takes it as failure, closes the source and
// answers 0. A store that inherits this slot therefore refuses generic copies instead of crashing
// in them.
storefile* mailstorebase::newmessage(refstring&, const refstring&, const refstring&, const refstring&) { return nullptr; }
storefile* mailstorebase::newtempfile(refstring&, const refstring&) { return nullptr; }
storefile* mailstorebase::newnumberedmessage(refstring&, const refstring&, const refstring&, const refstring&, uint32_t)
{
    return nullptr;
}
storefile* mailstorebase::newnumberedfile(refstring&, const refstring&, uint32_t) { return nullptr; }
storefile* mailstorebase::openfile(const refstring&, int) { return nullptr; }
// Zero is a short write to copyblocks, which compares the result with the bytes it handed over, so
// even the first block fails the copy.
int mailstorebase::write(storefile*, const void*, int) { return 0; }
int mailstorebase::read(storefile*, void*, int) { return 0; }
int mailstorebase::rewind(storefile*) { return 0; }
int mailstorebase::readline(storefile*, char*, int, char, int) { return 0; }
uint64_t mailstorebase::filesize(storefile*) { return 0; }
uint64_t mailstorebase::listmessages(pairlist&, const refstring&, const refstring&, const refstring&, uint32_t, uint32_t)
{
    return 0;
}
int mailstorebase::listexistingmessages(pairlist&, const refstring&, const refstring&, const refstring&, uint32_t,
                                        uint32_t)
{
    return 0;
}
uint32_t mailstorebase::nextuid(uint32_t&, const refstring&, const refstring&, const refstring&) { return 0; }
uint32_t mailstorebase::readuidstate(uint32_t&, const refstring&, const refstring&, const refstring&) { return 0; }
uint32_t mailstorebase::uidofpath(const refstring&) { return 0; }
uint64_t mailstorebase::setquota(const refstring&, const refstring&, const refstring&, uint64_t) { return 0; }
uint64_t mailstorebase::getusage(const refstring&, const refstring&, const refstring&, uint64_t&, uint32_t&) { return 0; }
uint64_t mailstorebase::addusage(const refstring&, const refstring&, const refstring&, double, int, uint32_t) { return 0; }
int mailstorebase::listsubscriptions(stringlist&, const refstring&, const refstring&) { return 0; }
int mailstorebase::issubscribed(const refstring&, const refstring&, const refstring&) { return 0; }
int mailstorebase::subscribe(const refstring&, const refstring&, const refstring&) { return 0; }
int mailstorebase::unsubscribe(const refstring&, const refstring&, const refstring&) { return 0; }
// Null is an answer callers go on with: movein's commit hands it to writestatusheader and close,
// and either one's 0 makes it move the message back.
storefile* mailstorebase::createstatus(const refstring&) { return nullptr; }
storefile* mailstorebase::openstatus(const refstring&, int) { return nullptr; }
int mailstorebase::writestatusheader(storefile*, uint32_t, uint32_t, uint32_t, uint32_t, const refstring&) { return 0; }
int mailstorebase::adduserflags(storefile*, const refstring&) { return 0; }
int mailstorebase::removeuserflags(storefile*, const refstring&) { return 0; }
int mailstorebase::setstatusword(storefile*, uint32_t) { return 0; }
int mailstorebase::readstatusheader(storefile*, uint32_t&, uint32_t&, uint32_t&, uint32_t&, refstring&) { return 0; }
int mailstorebase::userseen(storefile*, const refstring&) { return 0; }

// Opens, reads and closes the status file in one go through the store's own slots. The handle from
// openstatus is passed on unchecked, so overrides of readstatusheader and close must accept null.
// The out values count only when the result is nonzero.
int mailstorebase::readsourcestatus(const refstring& base, uint32_t& flags, uint32_t& arrival, uint32_t& size,
                                    uint32_t& uid, refstring& messageid)
{
    storefile* f = openstatus(base, 1);
    int read = readstatusheader(f, flags, arrival, size, uid, messageid);
    // Closed before the result is looked at, so the handle is released whether or not the header
    // could be read.
    close(f);
    if (!read)
        storedebug("Could not reopen status: '%s'", base.c_str());
    return read;
}
int mailstorebase::listremotequeue(stringlist&, const refstring&) { return 0; }
storefile* mailstorebase::queueremoterun(const refstring&, const refstring&) { return nullptr; }
storefile* mailstorebase::openremoterequest(const refstring&, refstring&) { return nullptr; }
int mailstorebase::listqueue(stringlist&, const refstring&, int, int) { return 0; }
storefile* mailstorebase::createqueuecontrol(const refstring&) { return nullptr; }
storefile* mailstorebase::openqueuecontrol(const refstring&, int) { return nullptr; }
int mailstorebase::writequeueline(storefile*, uint32_t, uint32_t, uint32_t, const refstring&, const refstring&,
                                  const refstring&, const refstring&, const refstring&)
{
    return 0;
}
int mailstorebase::updateretry(storefile*, uint32_t, int) { return 0; }
int mailstorebase::readqueueline(storefile*, uint32_t&, uint32_t&, uint32_t&, refstring&, refstring&, refstring&,
                                 refstring&, refstring&, int&, int&, int&, uint32_t&)
{
    return 0;
}
int mailstorebase::good(storefile*) { return 0; }
// Close reports success as nonzero. Copyin and commit read this 0 as a file that did not reach the
// disk and undo their work.
int mailstorebase::close(storefile*) { return 0; }
void mailstorebase::remove(const refstring&) {}
int mailstorebase::syncfile(const refstring&) { return 0; }
// Unlike the other int slots, this one answers -1, so a caller cannot mistake the missing
// operation for a plain 0.
int mailstorebase::removemessage(const refstring&) { return -1; }
int mailstorebase::removeorphanmessages(const refstring&, uint32_t) { return 0; }
int mailstorebase::repairmailboxes(const refstring&, uint32_t) { return 0; }
int mailstorebase::listfolders(stringlist&, const refstring&, const refstring&, const refstring&) { return 0; }
int mailstorebase::createfolder(const refstring&, const refstring&, const refstring&) { return 0; }
int mailstorebase::renamefolder(const refstring&, const refstring&, const refstring&, const refstring&) { return 0; }
int mailstorebase::deletefolder(const refstring&, const refstring&, const refstring&) { return 0; }

// The folder arguments are ignored: two different folders still wait for each other, and the name
// handed back is the same for all. Each call needs its own unlock.
refstring& mailstorebase::lock(refstring& lockname, const refstring&, const refstring&, const refstring&, int)
{
    enterlock(lockmailbox);
    lockname = "internal";
    return lockname;
}

void mailstorebase::unlock(refstring&)
{
    leavelock(lockmailbox);
}

// The caller owns the new object. A derived store has to override this, or its clone would be a
// plain base store whose slots do nothing.
mailstorebase* mailstorebase::clone()
{
    return new mailstorebase;
}

// Translates delivery flags into the status word; bits other than 2 and 4 are dropped. Flags 0
// give 0x1, and flags 6 give 0x1 | 0x2 | 0x200 = 0x203.
uint32_t storeinternal::statusflagsfor(int flags)
{
    uint32_t word = 0x1; // Recent
    if (flags & 4)
        word |= 0x2; // Seen
    if (flags & 2)
        word |= 0x200; // NoDelete
    return word;
}

namespace {

// Copies src into dst in blocks; false when the disk took less than was read.
bool copyblocks(mailstorebase& store, storefile* src, storefile* dst, int block, uint64_t& copied)
{
    // One buffer serves the whole copy. With a block of 8192, a 20000-byte message goes through as
    // 8192, 8192 and 3616 bytes, and the next read of 0 ends the loop with copied at 20000.
    std::string buffer(static_cast<size_t>(block), '\0');
    copied = 0;
    for (;;) {
        int n = store.read(src, buffer.data(), block);
        if (n <= 0)
            return true;
        if (store.write(dst, buffer.data(), n) != n)
            return false;
        copied += static_cast<uint64_t>(n);
        crashpoint("copy-block");
    }
}

// The status header of a copy; size unset takes the bytes copied.
struct copystatus {
    uint32_t flags = 0, arrival = 0;
    // Optional, so that a recorded size of 0 stays distinct from no size at all. Deliver leaves it
    // unset; copytofolder fills it from the source's header.
    std::optional<uint32_t> size;
    refstring messageid;
};

// Copies src (closed here) into the folder as its next UID: written and
// synced under a temporary name in the folder, then moved in with its
// status file (movein), so a copy cut short never carries a message name.
// The UID, path its file; 0 with nothing left behind when any step failed.
uint32_t copyin(mailstorebase& store, storefile* src, const refstring& root, const refstring& user,
                const refstring& folder, const refstring& who, int block, const copystatus& status,
                refstring& path)
{
    refstring dir, temp;
    // The temporary file is asked for only once the folder resolves to a path; dir is kept for
    // movein, which builds the final name from it.
    storefile* dst = store.folderpath(dir, root, user, folder, 0) ? store.newmessage(temp, root, user, folder)
                                                                   : nullptr;
    if (!dst) {
        storedebug("Could not allocate storage: '%s', errno = %d", temp.c_str(), errno);
        store.close(src);
        return 0;
    }
    // Only the final name needs a durable entry: the folder's group commit.
    dst->nodirsync = 1;
    uint64_t copied = 0;
    bool whole = copyblocks(store, src, dst, block, copied);
    store.close(src);
    // The close stands first in the test so that dst is closed even after a short write; with the
    // operands swapped, a failed copy would leave it open. A failed close also rejects the copy,
    // though every block was written.
    if (!store.close(dst) || !whole) {
        storedebug("Could not allocate storage: '%s', errno = %d", temp.c_str(), errno);
        store.remove(temp);
        return 0;
    }
    // movein keeps references to root, user and folder, so these must outlive it. Its destructor
    // withdraws from the directory's group commit if a join is still pending.
    movein m(store, root, user, folder, dir, temp);
    int error = 0;
    uint32_t uid = m.take(error, status.size ? *status.size : copied);
    // Commit runs only with a UID in hand. When it fails it has already moved the file back to its
    // temporary name, so the remove below covers both failures.
    if (uid == 0 || !m.commit(status.flags, status.arrival, uid, status.messageid, str(who))) {
        store.remove(temp);
        return 0;
    }
    // Set on success only; until here the caller's path is untouched.
    path = rs(m.target);
    return uid;
}

} // namespace

// The returned path doubles as the result: empty means nothing was delivered. The message file is
// copied and stays where it was, which is why moved is always set to 0 and the caller still has to
// dispose of the source.
refstring& mailstorebase::deliver(refstring& path, const refstring& messagefile, const refstring& root,
                                  const refstring& user, const refstring& folder, int flags,
                                  const refstring& messageid, int* moved, const namedhook& named)
{
    path = "";
    if (moved)
        *moved = 0;
    storefile* src = openfile(messagefile, 1);
    // A handle can come back without an open stream, so both are tested, and close is called in
    // either case.
    if (!src || !src->stream) {
        storedebug("Could not reopen storage: '%s'", messagefile.c_str());
        close(src);
        return path;
    }
    copystatus status;
    status.flags = statusflagsfor(flags);
    status.arrival = static_cast<uint32_t>(time(nullptr));
    status.messageid = messageid;
    // A copy's entry is synced once copyin answers: named runs after it.
    if (copyin(*this, src, root, user, folder, user, 8192, status, path) != 0 && named)
        named(path);
    return path;
}

// Answers the copy's new UID, or 0. Until copyin takes over src, each early return after the open
// has to close it here.
uint32_t mailstorebase::copytofolder(const refstring& sourcebase, const refstring& root, const refstring& user,
                                     const refstring& folder, int)
{
    // Only the yes or no matters, asked with the names as given before the source is opened;
    // copyin resolves the folder again with the owner and subfolder worked out below.
    refstring checked;
    if (!folderpath(checked, root, user, folder, 0))
        return 0;
    storefile* src = openfile(sourcebase, 1);
    if (!src || !src->stream) {
        storedebug("Could not reopen storage: '%s'", sourcebase.c_str());
        close(src);
        return 0;
    }
    // A '#' folder is its own mailbox: its first level stands for the user.
    refstring owner = user;
    // For user "anna", folder "#lists/dev/c" becomes owner "#lists" and sub "dev/c": only the
    // first slash or backslash splits. Plain "#lists" has no separator, so the owner is the whole
    // name and sub is empty. Other folders keep user and folder unchanged.
    refstring sub = folder;
    if (folder.length() > 0 && folder.c_str()[0] == '#') {
        std::string f = str(folder);
        size_t slash = f.find_first_of("/\\");
        owner = rs(f.substr(0, slash));
        sub = slash == std::string::npos ? refstring("") : rs(f.substr(slash + 1));
    }
    copystatus status;
    // The old UID is read because the header holds it, then dropped: the copy gets the next UID of
    // its new folder.
    uint32_t size = 0, olduid = 0;
    if (!readsourcestatus(sourcebase, status.flags, status.arrival, size, olduid, status.messageid)) {
        close(src);
        return 0;
    }
    status.size = size;
    refstring path;
    // UID and usage go to the owner, while user is passed separately as the name for log lines.
    // The path is not handed on.
    return copyin(*this, src, root, owner, sub, user, 65536, status, path);
}
