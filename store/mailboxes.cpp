// Mailboxes: the folder control file (UID state, quota, usage), listing a
// folder's messages, delivering a message file into a folder and moving a
// stored message into another.
#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/dirscanner.h"
#include "store/foldercommit.h"
#include "store/mailstore.h"
#include "store/movein.h"
#include "store/storedebug.h"
#include "store/storeinternal.h"
#include "platform/durablefile.h"
#include "platform/nativepath.h"

using namespace storeinternal;

namespace {

// The five numbers of control.ctl.
struct controlline {
    uint64_t validity;
    uint64_t nextuid = 1;
    uint64_t quota = 0;
    uint64_t used = 0;
    uint64_t time = 0;
    // Status file updates so far (the folder index's check); written only
    // once not 0, so a folder never flagged keeps its five numbers.
    uint64_t changes = 0;
    bool blank = false;  // the file held no numbers: the validity is new
};

// An open control file, held with flock for the whole read-change-write so
// that no two takers of a UID (threads, processes, the two kinds of folder
// lock) ever get the same one.
class controlfile {
public:
    // Not open when the folder's name is refused, or the file is missing
    // and not to be created.
    controlfile(mailstorebase& store, const refstring& root, const refstring& user, const refstring& folder,
                bool create, bool shared)
    {
        refstring folderdir;
        if (store.folderpath(folderdir, root, user, folder, 0))
            open(str(folderdir), create, shared);
    }
    controlfile(const std::string& folderdir, bool create, bool shared) { open(folderdir, create, shared); }
    void open(const std::string& folderdir, bool create, bool shared)
    {
        dir = folderdir;
        path = dir + "/control.ctl";
        fd = ::open(path.c_str(), (shared ? O_RDONLY : O_RDWR) | O_CLOEXEC);
        if (fd < 0 && create && errno == ENOENT) {
            makedirs(dir);
            fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        }
        if (fd >= 0)
            flock(fd, shared ? LOCK_SH : LOCK_EX);
        readonly = shared;
    }
    ~controlfile()
    {
        if (fd >= 0)
            ::close(fd); // releases the flock
    }
    bool isopen() const { return fd >= 0; }

    // Missing numbers read as: a fresh validity, next UID 1, the rest 0.
    controlline read() const
    {
        controlline c;
        c.validity = 0;
        char text[256];
        ssize_t n = pread(fd, text, sizeof text - 1, 0);
        text[n > 0 ? n : 0] = 0;
        uint64_t* fields[6] = {&c.validity, &c.nextuid, &c.quota, &c.used, &c.time, &c.changes};
        const char* p = text;
        for (uint64_t* field : fields) {
            while (*p == ' ' || *p == '\t')
                p++;
            if (*p < '0' || *p > '9')
                break;
            char* end;
            *field = strtoull(p, &end, 10);
            p = end;
        }
        c.blank = p == text;
        if (c.blank)
            c.validity = freshvalidity(path, !readonly);
        else
            notevalidity(path, c.validity);
        return c;
    }

    // The whole line rewritten in place; a shorter line leaves no tail.
    // Truncated only then: a truncation waits for the page's write in
    // flight, and the last delivery's sync of this file usually is.
    // Unsynced only where a later sync (the group commit) or a recount
    // after a crash stands in for it.
    bool write(const controlline& c, bool sync = true) const
    {
        char text[160];
        int n = c.changes == 0
                    ? snprintf(text, sizeof text, "%" PRIu64 " %" PRIu64 " %" PRIu64 " %" PRIu64 " %" PRIu64 "\r\n",
                               c.validity, c.nextuid, c.quota, c.used, c.time)
                    : snprintf(text, sizeof text,
                               "%" PRIu64 " %" PRIu64 " %" PRIu64 " %" PRIu64 " %" PRIu64 " %" PRIu64 "\r\n",
                               c.validity, c.nextuid, c.quota, c.used, c.time, c.changes);
        struct stat st;
        bool longer = fstat(fd, &st) != 0 || st.st_size > n;
        if (pwrite(fd, text, static_cast<size_t>(n), 0) != n || (longer && ftruncate(fd, n) != 0) ||
            (sync && fdatasync(fd) != 0)) {
            storedebug("Could not update: '%s', errno = %d", path.c_str(), errno);
            return false;
        }
        return true;
    }

    std::string dir;
    std::string path;
    int fd = -1;
    bool readonly = false;
};

} // namespace

namespace {

// The least next UID the folder may have: one above every UID it holds, or
// held as far as this process saw (uidmemory.cpp). The files are looked at
// when nothing is known of the folder under its validity.
uint64_t floorof(const controlfile& control, const controlline& c)
{
    uint64_t floor = uidfloor(control.path, c.validity);
    if (floor == 0) {
        floor = static_cast<uint64_t>(highestuidondisk(control.dir)) + 1;
        noteuids(control.path, c.validity, floor);
    }
    return floor;
}

// Raises a next UID read below the floor (control.ctl lowered by hand or
// put back from a backup), saying so in the log; true when it did. The
// caller writes the line back.
bool raisetofloor(const controlfile& control, controlline& c)
{
    uint64_t floor = floorof(control, c);
    if (c.nextuid >= floor)
        return false;
    storedebug("Raised the next UID of: '%s' from %" PRIu64 " to %" PRIu64
               ", above the UIDs the folder holds or held",
               control.path.c_str(), c.nextuid, floor);
    c.nextuid = floor;
    return true;
}

// The next UID out of an open control file; with bytes, the used count
// grows in the same write. Unsynced: see takeuid.
uint32_t takefrom(const controlfile& control, uint32_t& validity, uint64_t bytes, bool sync)
{
    controlline c = control.read();
    raisetofloor(control, c);
    if (c.nextuid > UINT32_MAX)
        return 0;
    uint32_t uid = static_cast<uint32_t>(c.nextuid);
    if (uid == 0)
        return 0;
    c.nextuid = static_cast<uint64_t>(uid) + 1;
    c.used += bytes;
    // A UID handed out whose taking was not recorded could come back.
    if (!control.write(c, sync))
        return 0;
    noteuids(control.path, c.validity, c.nextuid);
    validity = static_cast<uint32_t>(c.validity);
    return uid;
}

} // namespace

uint32_t storeinternal::highestuidondisk(const std::string& directory)
{
    DIR* d = opendir(directory.c_str());
    if (!d)
        return 0;
    uint32_t highest = 0;
    while (dirent* e = readdir(d)) {
        const char* name = e->d_name;
        size_t digits = strspn(name, "0123456789");
        // A message ("%010u") or its status file; temporary names are not UIDs.
        if (digits != 10 || (name[10] != 0 && name[10] != '.'))
            continue;
        unsigned long long uid = strtoull(name, nullptr, 10);
        if (uid <= UINT32_MAX && uid > highest)
            highest = static_cast<uint32_t>(uid);
    }
    closedir(d);
    return highest;
}

uint32_t mailstore::nextuid(uint32_t& validity, const refstring& root, const refstring& user, const refstring& folder)
{
    refstring dir;
    if (!folderpath(dir, root, user, folder, 0))
        return 0;
    std::shared_ptr<foldercommit> folderstate = foldercommit::of(str(dir));
    std::lock_guard<std::mutex> hold(folderstate->uidlock);
    controlfile control(*this, root, user, folder, true, false);
    return control.isopen() ? takefrom(control, validity, 0, true) : 0;
}

uint32_t storeinternal::takeuid(mailstorebase& store, const refstring& root, const refstring& user,
                                const refstring& folder, uint64_t bytes, bool& counted, const refstring& who)
{
    counted = false;
    refstring dir, inboxdir;
    if (!store.folderpath(dir, root, user, folder, 0))
        return 0;
    // The usage lives in the inbox's control file: counted in the same write
    // when the folder is the inbox.
    bool isinbox = bytes > 0 && store.folderpath(inboxdir, root, user, "inbox", 0) && str(inboxdir) == str(dir);
    uint32_t uid = 0, validity = 0;
    {
        std::shared_ptr<foldercommit> folderstate = foldercommit::of(str(dir));
        std::lock_guard<std::mutex> hold(folderstate->uidlock);
        controlfile control(store, root, user, folder, true, false);
        if (control.isopen())
            uid = takefrom(control, validity, isinbox ? bytes : 0, false);
    }
    if (uid == 0)
        storedebug("Could not assign UID for: '%s'", who.c_str());
    else
        counted = isinbox;
    return uid;
}

bool storeinternal::raisenextuid(mailstorebase& store, const refstring& root, const refstring& user,
                                 const refstring& folder, uint32_t atleast)
{
    refstring dir;
    if (!store.folderpath(dir, root, user, folder, 0))
        return false;
    std::shared_ptr<foldercommit> folderstate = foldercommit::of(str(dir));
    std::lock_guard<std::mutex> hold(folderstate->uidlock);
    controlfile control(store, root, user, folder, false, false);
    if (!control.isopen())
        return false;
    controlline c = control.read();
    if (c.nextuid >= atleast)
        return false;
    c.nextuid = atleast;
    if (!control.write(c))
        return false;
    noteuids(control.path, c.validity, c.nextuid);
    return true;
}

uint64_t storeinternal::bumpchanges(const std::string& directory)
{
    controlfile control(directory, false, false);
    if (!control.isopen())
        return 0;
    controlline c = control.read();
    if (c.blank)
        return 0;
    ++c.changes;
    // Unsynced: after a crash every index is rebuilt from the files anyway.
    return control.write(c, false) ? c.changes : 0;
}

bool storeinternal::readcontrol(const std::string& directory, uint64_t& validity, uint64_t& nextuid,
                                uint64_t& changes)
{
    controlfile control(directory, false, true);
    if (!control.isopen())
        return false;
    controlline c = control.read();
    if (c.blank)
        return false;
    validity = c.validity;
    nextuid = c.nextuid;
    changes = c.changes;
    return true;
}

uint32_t mailstore::readuidstate(uint32_t& validity, const refstring& root, const refstring& user,
                                 const refstring& folder)
{
    {
        controlfile control(*this, root, user, folder, false, true);
        if (control.isopen()) {
            controlline c = control.read();
            // A next UID below the floor is raised on disk, below.
            if (!c.blank && c.nextuid >= floorof(control, c)) {
                noteuids(control.path, c.validity, c.nextuid);
                validity = static_cast<uint32_t>(c.validity);
                return static_cast<uint32_t>(c.nextuid);
            }
        }
    }
    refstring dir;
    struct stat st;
    if (!folderpath(dir, root, user, folder, 0) || ::stat(str(dir).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        // No folder yet: what its first UID will come under.
        validity = static_cast<uint32_t>(dir.isempty() ? time(nullptr) : freshvalidity(str(dir) + "/control.ctl", false));
        return 1;
    }
    // An existing folder keeps the validity it is first shown with: clients
    // drop their copy of a folder whose validity changes. Stored durably,
    // as a taken UID is.
    std::shared_ptr<foldercommit> folderstate = foldercommit::of(str(dir));
    std::lock_guard<std::mutex> hold(folderstate->uidlock);
    controlfile control(*this, root, user, folder, true, false);
    if (!control.isopen()) {
        validity = static_cast<uint32_t>(freshvalidity(str(dir) + "/control.ctl", false));
        return 1;
    }
    controlline c = control.read();
    bool raised = raisetofloor(control, c);
    bool stored = (!c.blank && !raised) || (control.write(c) && syncparentdir(control.path));
    if (!stored)
        storedebug("Could not store the UID state of: '%s'", control.path.c_str());
    noteuids(control.path, c.validity, c.nextuid);
    validity = static_cast<uint32_t>(c.validity);
    return static_cast<uint32_t>(c.nextuid);
}

uint32_t mailstore::uidofpath(const refstring& path)
{
    const char* s = path.c_str();
    const char* name = s;
    for (const char* p = s; *p; p++)
        if (*p == '/' || *p == '\\')
            name = p + 1;
    if (name == s || *name < '0' || *name > '9')
        return 0;
    return static_cast<uint32_t>(strtoul(name, nullptr, 10));
}

uint64_t mailstore::getusage(const refstring& root, const refstring& user, const refstring& folder, uint64_t& quota,
                             uint32_t& time)
{
    quota = 0;
    time = 0;
    controlfile control(*this, root, user, folder, false, true);
    if (!control.isopen())
        return 0;
    controlline c = control.read();
    quota = c.quota;
    time = c.time != 0 ? static_cast<uint32_t>(c.time) : static_cast<uint32_t>(::time(nullptr));
    return c.used;
}

uint64_t mailstore::addusage(const refstring& root, const refstring& user, const refstring& folder, double amount,
                             int add, uint32_t time)
{
    controlfile control(*this, root, user, folder, true, false);
    if (!control.isopen())
        return 0;
    controlline c = control.read();
    double used = add ? static_cast<double>(c.used) + amount : amount;
    c.used = used > 0 ? static_cast<uint64_t>(used) : 0;
    if (time != 0)
        c.time = time;
    // The used bytes are recounted from the files after a crash.
    control.write(c, false);
    return c.used;
}

uint64_t mailstore::setquota(const refstring& root, const refstring& user, const refstring& folder, uint64_t quota)
{
    controlfile control(*this, root, user, folder, true, false);
    if (!control.isopen())
        return 0;
    controlline c = control.read();
    c.quota = quota;
    control.write(c);
    return c.used;
}

namespace {

// Shared by both listings. Answers the sum of the status files' sizes.
uint64_t listfolder(mailstorebase& store, pairlist& out, const refstring& root, const refstring& user,
                    const refstring& folder, uint32_t from, uint32_t to, const std::string& dir)
{
    refstring lockname;
    store.lock(lockname, root, user, folder, 1);
    dirscan scanner(1, 0);
    scanner.from = from;
    scanner.to = to != 0 ? static_cast<int64_t>(to) : static_cast<int64_t>(time(nullptr)) + 1000;
    scanner.scan(rs(dir + "/*.ctl"), dirscan::files, 0);
    store.unlock(lockname);

    uint64_t total = 0;
    dirscanresult r;
    while (scanner.next(r)) {
        std::string path = str(r.path);
        std::string name = str(dirscan::basename(r.path));
        if (name.empty() || name[0] < '0' || name[0] > '9')
            continue; // control.ctl, subscribed.ctl, lock files
        std::string base = path.substr(0, path.size() - 4);
        if (name.size() == 12) {
            // An eight-digit name of an older store: renamed to ten digits.
            std::string newbase = dir + "/00" + name.substr(0, 8);
            rename_noreplace(base, newbase);
            if (rename_noreplace(path, newbase + ".ctl"))
                base = newbase;
        }
        out.pushback(rs(base), static_cast<uint32_t>(r.time));
        total += r.size;
    }
    return total;
}

} // namespace

uint64_t mailstore::listmessages(pairlist& out, const refstring& root, const refstring& user, const refstring& folder,
                                 uint32_t from, uint32_t to)
{
    out.clear();
    refstring dir;
    if (!folderpath(dir, root, user, folder, 1))
        return 0;
    return listfolder(*this, out, root, user, folder, from, to, str(dir));
}

int mailstore::listexistingmessages(pairlist& out, const refstring& root, const refstring& user,
                                    const refstring& folder, uint32_t from, uint32_t to)
{
    out.clear();
    refstring dir;
    struct stat st;
    if (!folderpath(dir, root, user, folder, 0) || stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return 0;
    listfolder(*this, out, root, user, folder, from, to, str(dir));
    return 1;
}

refstring& mailstore::deliver(refstring& path, const refstring& messagefile, const refstring& root,
                              const refstring& user, const refstring& folder, int flags, const refstring& messageid,
                              int* moved, const namedhook& named)
{
    path = "";
    if (!moved || *moved == 0)
        return mailstorebase::deliver(path, messagefile, root, user, folder, flags, messageid, moved, named);
    refstring dir;
    if (!folderpath(dir, root, user, folder, 0))
        return path;
    movein m(*this, root, user, folder, dir, messagefile);
    struct stat st;
    uint64_t size = stat(m.source.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
    int error;
    uint32_t uid =
        m.deliver(error, size, statusflagsfor(flags), static_cast<uint32_t>(time(nullptr)), messageid, str(user),
                  named);
    if (uid == 0) {
        if (error == EXDEV) {
            // Another file system: copy instead, the caller keeps its file.
            *moved = 0;
            return mailstorebase::deliver(path, messagefile, root, user, folder, flags, messageid, moved, named);
        }
        return path;
    }
    path = rs(m.target);
    return path;
}

uint32_t mailstore::copytofolder(const refstring& sourcebase, const refstring& root, const refstring& user,
                                 const refstring& folder, int move)
{
    if (!move)
        return mailstorebase::copytofolder(sourcebase, root, user, folder, 0);
    refstring dir;
    if (!folderpath(dir, root, user, folder, 0))
        return 0;
    movein m(*this, root, user, folder, dir, sourcebase);
    uint32_t flags = 0, arrival = 0, size = 0, olduid = 0;
    refstring messageid;
    if (!readsourcestatus(sourcebase, flags, arrival, size, olduid, messageid))
        return 0;
    int error;
    uint32_t uid = m.take(error, size);
    if (uid == 0)
        return error == EXDEV ? mailstorebase::copytofolder(sourcebase, root, user, folder, 0) : 0;
    if (!m.commit(flags, arrival, uid, messageid, str(user) + "/" + str(folder)))
        return 0;
    return uid;
}
