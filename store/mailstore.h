// The message store: the one place through which the system touches mail
// on disk (messages and their status files, folder control files,
// subscription lists, folder locks, queue control files, remote-run
// requests). Callers hold a mailstorebase pointer and use only the slots;
// `mailstore` implements them on the file system.
//
// Paths are handed in by the caller (mailbox roots from the configuration);
// the store keeps no open file between calls, and its only cache is the
// folder index (folderindex.h), checked against the files on every use. Every storefile
// a slot returns must come back through `close`. Every slot accepts a null
// file and then does nothing (answering 0).
//
// Names: a folder name is relative to the user's directory, '/' or '\'
// between levels; a name beginning with '#' names a directory directly under
// the root. Every slot checks user and folder names once, in `folderpath`:
// no "..", ".", empty segment, absolute path or control byte; the user name
// is one segment. A refused name makes the slot fail as it fails for a
// missing folder.
//
// Durability: `close` of a file that was written (or a status or queue
// control file to commit) flushes and fsyncs it, renames ".tmp" to ".ctl"
// when it is to be committed, fsyncs the directory, and answers 0 when any
// step failed. A caller tells a peer "accepted" only after `close` gave 1.
// A file closed with deferredsync is only flushed (see storefile.h).
//
// Deliveries (deliver, copytofolder) take the folder's next UID under a
// per-folder lock held only for that (and control.ctl's flock, which also
// excludes other processes sharing the store). control.ctl is synced
// before a file is named by the UID, the message file before it is renamed
// in, its status file before its rename, and the folder's directory after
// them; the control.ctl and directory syncs are each shared by every
// delivery into that folder in flight at the moment (group commit). A
// delivery answers only after its own entries are durable. The used bytes
// in control.ctl are not synced on their own: a restart after a crash
// recounts them from the files (repairmailboxes).
//
// Failures inside the store go to the debug stream as lines beginning
// "Could not " (see storedebug.h).
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "core/lists.h"
#include "core/refstring.h"
#include "store/storefile.h"

class mailstorebase {
public:
    mailstorebase() = default;
    virtual ~mailstorebase();

    // --- files (store files) ---

    // createfolder, then newtempfile in the folder's directory.
    virtual storefile* newmessage(refstring& name, const refstring& root, const refstring& user,
                                  const refstring& folder);
    // A new empty file "WD<number>" in the directory, created exclusively
    // (0600) and open for reading and writing; name gets its path. Null after
    // 501 failed attempts (name holds the last tried).
    virtual storefile* newtempfile(refstring& name, const refstring& directory);
    // createfolder, then newnumberedfile in the folder's directory.
    virtual storefile* newnumberedmessage(refstring& name, const refstring& root, const refstring& user,
                                          const refstring& folder, uint32_t number);
    // number 0: newtempfile. Otherwise directory + "/" + "%010u", created
    // exclusively; null when it exists or cannot be made (an existing file is
    // never touched). name is set in both cases.
    virtual storefile* newnumberedfile(refstring& name, const refstring& directory, uint32_t number);
    // Opens an existing file for reading, or (forreading 0) for writing,
    // truncated. size = its length. Answers an object even when the open
    // failed (good() then 0, reads answer 0).
    virtual storefile* openfile(const refstring& path, int forreading);
    // Writes count bytes at the position; answers the bytes written, less than
    // count when the disk refused some (the file then fails on close).
    virtual int write(storefile* f, const void* buffer, int count);
    // Up to count bytes; 0 at the end.
    virtual int read(storefile* f, void* buffer, int count);
    // Both positions to the start; 1.
    virtual int rewind(storefile* f);
    // One line up to the delimiter into buffer (size max), the delimiter and a
    // NUL stored after it; answers the length with the delimiter, 0 at the
    // end. A last line without delimiter gets one. A line longer than
    // max - 3 bytes comes back in pieces of max - 3 bytes WITHOUT a
    // delimiter; only the piece that ends the line carries it, so the pieces
    // put together are the line. unfold: a following line that begins with a
    // blank or tab is joined, the CR before the break dropped and a leading
    // tab turned into a blank.
    virtual int readline(storefile* f, char* buffer, int max, char delimiter, int unfold);
    // storefile::size.
    virtual uint64_t filesize(storefile* f);

    // --- mailboxes and folders ---

    // Stores the message file as the folder's next UID (file "%010u") with its
    // status header (Recent, plus Seen for flags & 4, NoDelete for flags & 2).
    // *moved non-zero on entry allows moving the file in (it is then gone
    // once path is not empty); on return *moved is 0 when it was copied and
    // the caller still holds its file. path is empty on failure, and then the
    // caller's file is where it was. Answers path.
    // named, when given, runs once the message carries its final name (its
    // path given), maybe while the folder's entry is still being synced: for
    // derived data that need not wait for that sync. The delivery can still
    // fail after it (path empty): the caller then undoes what named did.
    using namedhook = std::function<void(const refstring& path)>;
    virtual refstring& deliver(refstring& path, const refstring& messagefile, const refstring& root,
                               const refstring& user, const refstring& folder, int flags,
                               const refstring& messageid, int* moved, const namedhook& named = {});
    // Empties out and lists the folder's messages as (base path, time) in UID
    // order, with the modification-time window (from, to) exclusive; to 0
    // means now + 1000 s. Creates the folder when missing. Answers the sum of
    // the status files' sizes.
    virtual uint64_t listmessages(pairlist& out, const refstring& root, const refstring& user,
                                  const refstring& folder, uint32_t from, uint32_t to);
    // As listmessages without creating the folder or summing; 0 when the
    // folder does not exist (or its name is refused), else 1.
    virtual int listexistingmessages(pairlist& out, const refstring& root, const refstring& user,
                                     const refstring& folder, uint32_t from, uint32_t to);
    // Takes the folder's next UID (control.ctl, created when missing with
    // validity now and next UID 1, written back and synced); validity out.
    // 0 when the file can be neither opened nor created.
    virtual uint32_t nextuid(uint32_t& validity, const refstring& root, const refstring& user,
                             const refstring& folder);
    // The next UID without taking it. An existing folder without its
    // control file gets one (synced) holding a new validity, so the
    // validity never changes while the folder exists; for a missing folder
    // 1 and a validity now, nothing created.
    virtual uint32_t readuidstate(uint32_t& validity, const refstring& root, const refstring& user,
                                  const refstring& folder);
    // The number after the last '/' (or '\') of a stored message's path; 0 when none.
    virtual uint32_t uidofpath(const refstring& path);
    // Stores the quota (control file created when missing); answers used bytes.
    virtual uint64_t setquota(const refstring& root, const refstring& user, const refstring& folder,
                              uint64_t quota);
    // Used bytes, quota and time (now when 0); 0, 0, 0 when there is no
    // control file (nothing is created).
    virtual uint64_t getusage(const refstring& root, const refstring& user, const refstring& folder,
                              uint64_t& quota, uint32_t& time);
    // used = used + amount (not below 0) with add set, else amount; the time
    // is stored when not 0. Answers the new used bytes.
    virtual uint64_t addusage(const refstring& root, const refstring& user, const refstring& folder,
                              double amount, int add, uint32_t time);
    // Subscriptions: subscribed.ctl in the user's directory, names compared
    // ignoring case.
    virtual int listsubscriptions(stringlist& out, const refstring& root, const refstring& user);
    virtual int issubscribed(const refstring& root, const refstring& user, const refstring& name);
    // 0 when already present, else appends it and answers 1.
    virtual int subscribe(const refstring& root, const refstring& user, const refstring& name);
    // 1 when found (marked removed with '!'), else 0.
    virtual int unsubscribe(const refstring& root, const refstring& user, const refstring& name);

    // --- status files ---

    // base + ".tmp", created (a left-over file is truncated), temporary set:
    // close commits it to base + ".ctl". Null only when nothing could be allocated.
    virtual storefile* createstatus(const refstring& base);
    // base + ".ctl", read-only or for update; an object even when missing
    // (good() 0). For update the file is locked (flock) until close.
    virtual storefile* openstatus(const refstring& base, int readonly);
    virtual int writestatusheader(storefile* f, uint32_t flags, uint32_t arrival, uint32_t size, uint32_t uid,
                                  const refstring& messageid);
    // Appends a per-user line with Seen (2).
    virtual int adduserflags(storefile* f, const refstring& user);
    // Drops every per-user line of the user (the message is unseen for
    // them again); the rest of the file is kept. 1, or 0 on a failed rewrite.
    virtual int removeuserflags(storefile* f, const refstring& user);
    // Rewrites the first ten characters (the flag word) in place.
    virtual int setstatusword(storefile* f, uint32_t flags);
    // 1, or 0 when the first line cannot be read; absent numbers leave their
    // out values untouched, a missing id gives "".
    virtual int readstatusheader(storefile* f, uint32_t& flags, uint32_t& arrival, uint32_t& size,
                                 uint32_t& uid, refstring& messageid);
    // The Seen bit (2) of the user's first per-user line, or 0.
    virtual int userseen(storefile* f, const refstring& user);
    // The status header of a message about to be copied or moved: as
    // readstatusheader on base + ".ctl", logging when it cannot be read.
    int readsourcestatus(const refstring& base, uint32_t& flags, uint32_t& arrival, uint32_t& size, uint32_t& uid,
                         refstring& messageid);

    // --- the queue ---

    // Bases (path without ".rmq") of the remote-run requests in the directory.
    virtual int listremotequeue(stringlist& out, const refstring& directory);
    // A new request "RQ<number>.rmq" holding the domain and CR LF; the caller
    // closes it at once. Null after 501 failed attempts.
    virtual storefile* queueremoterun(const refstring& directory, const refstring& domain);
    // base + ".rmq" read-only; domain = its first word ("" when missing or empty).
    virtual storefile* openremoterequest(const refstring& base, refstring& domain);
    // Empties out and lists the bases of the queue's control files in name
    // order; withtemporary adds entries whose control file is ".tmp"
    // (claimed or being written). Recovery (first call of the process, and
    // skiprecovery 0): a ".tmp" that nobody holds (no live claim or writer)
    // is renamed back to ".ctl" and listed.
    virtual int listqueue(stringlist& out, const refstring& directory, int skiprecovery, int withtemporary);
    // base + ".tmp", created, held against recovery while it is written;
    // temporary set, so close commits it to base + ".ctl".
    virtual storefile* createqueuecontrol(const refstring& base);
    // readonly 0: the claim. Renames base + ".ctl" to ".tmp" (refused when
    // another holds it) and holds it until close, which gives it back as
    // ".ctl". Null when missing or claimed. readonly 1: opens the ".tmp" when
    // it exists, else the ".ctl", never renaming anything; null when neither.
    virtual storefile* openqueuecontrol(const refstring& base, int readonly);
    // Appends one line: attempts 0, the hold time, first attempt = queue
    // clock at the hold time (or now), next attempt = first + 1. 0 when the
    // line cannot be written whole.
    virtual int writequeueline(storefile* f, uint32_t holdtime, uint32_t flags, uint32_t size,
                               const refstring& sender, const refstring& recipient, const refstring& messageid,
                               const refstring& envelopeid, const refstring& origrecipient);
    // Rewrites the first four fields of the line last read: the counter moved
    // on (unless the line was done; 256 with final), the hold time, the first
    // attempt and its schedule time. The next readqueueline returns the line again.
    virtual int updateretry(storefile* f, uint32_t holdtime, int final);
    // Reads the next line. 1 with the values; 0 at the end, on a read error
    // or at a line that does not scan (an unfinished last line included).
    // notdue: not due now; warn / final: the schedule row's marks (final also
    // for 63 or more attempts); elapsed: next attempt - first attempt.
    virtual int readqueueline(storefile* f, uint32_t& holdtime, uint32_t& flags, uint32_t& size,
                              refstring& sender, refstring& recipient, refstring& messageid,
                              refstring& envelopeid, refstring& origrecipient, int& notdue, int& warn,
                              int& final, uint32_t& elapsed);

    // 1 while the file has no error and is not at its end.
    virtual int good(storefile* f);
    // Closes and destroys the file (see Durability above); 1 on success, 0
    // when a write, sync or the commit rename failed. Null: 0.
    virtual int close(storefile* f);
    // Deletes base + ".ctl", + ".tmp", + ".rmq" and base itself, ignoring failures.
    virtual void remove(const refstring& base);
    // fsyncs a file that was closed with deferredsync set (its directory
    // entry is left to the caller's next commit in that directory); 1, or 0
    // when it cannot be opened or synced.
    virtual int syncfile(const refstring& path);
    // Removes a stored message: the message file, then its status file (one
    // a crash left alone is removed by repairmailboxes). Left untouched
    // when the message file cannot be removed.
    // 1 when this call removed the message file, 0 when it was gone already
    // (another session took it), -1 when it could not be removed. Lets two
    // sessions deleting one message count its size once.
    virtual int removemessage(const refstring& base);

    // --- leftovers of a crash (kill -9 while mail arrived or was delivered) ---
    // Removes the queue's message files ("WD<number>", no extension) that
    // have neither a ".ctl" nor a ".tmp" and were last written before
    // `cutoff` (seconds since 1970): never acknowledged, since a message's
    // control file is committed before its 250. Answers the files removed.
    virtual int removeorphanmessages(const refstring& directory, uint32_t cutoff);
    // For each user directory under the mailbox root and each of its
    // folders, under the folder lock: a ".tmp" status file, a temporary
    // "WD<number>" file (an APPEND or copy cut short) and a status file
    // whose message is gone (a removal cut short, whatever its age) are
    // removed; a message file without a status file gets a fresh one (only
    // a whole, synced file is ever renamed to a message name, so it was
    // delivered); other files changed at or after `cutoff` (seconds since
    // 1970) are left alone, a delivery may be writing them. A control.ctl whose next UID is
    // not above every message file's is raised past them; the user's usage
    // in the inbox's control.ctl is set to the sum of the message files when
    // it differs. Answers the repairs.
    virtual int repairmailboxes(const refstring& root, uint32_t cutoff);

    // IMAP LIST pattern ('%' one level, '*' any); appends names with '/'.
    // 0 when the pattern is refused.
    virtual int listfolders(stringlist& out, const refstring& root, const refstring& user,
                            const refstring& pattern);
    // Every level of the folder; 0 when the name is refused.
    virtual int createfolder(const refstring& root, const refstring& user, const refstring& folder);
    // 1 when the folder was renamed; 0 when a name is refused, the target
    // exists or the rename failed.
    virtual int renamefolder(const refstring& root, const refstring& user, const refstring& oldname,
                             const refstring& newname);
    // Removes a folder with no subfolder and at most one file; 0 otherwise,
    // for a refused name and for the empty name (use removefoldertree on the
    // user's directory to remove a whole mailbox).
    virtual int deletefolder(const refstring& root, const refstring& user, const refstring& folder);
    // Copies (or with move, moves) a stored message with its flags into the
    // folder; answers the new UID, 0 on failure. The source's status file
    // stays; the caller removes the source when it wanted a move.
    virtual uint32_t copytofolder(const refstring& sourcebase, const refstring& root, const refstring& user,
                                  const refstring& folder, int move);
    // Folder lock (listings, usage changes, repairs; deliveries do not take
    // it). sharedfs clear: process-wide lock 4, name "internal".
    // sharedfs set: lock file "lockq.ctl" (quick) or "lockl.ctl" in the
    // folder, 501 / 5001 attempts 100 ms apart; a lock file older than ten
    // minutes is taken as left by a crash and replaced. Name "" when it could
    // not be had (nothing is held; callers go on). Answers lockname.
    virtual refstring& lock(refstring& lockname, const refstring& root, const refstring& user,
                            const refstring& folder, int quick);
    virtual void unlock(refstring& lockname);
    // A new store of the same kind, sharedfs clear; the caller owns it.
    virtual mailstorebase* clone();

    // The folder's directory: root + '/' + folder for '#' folders, else
    // root + '/' + user (+ '/' + folder). makedirs creates the user's
    // directory (or root) and the folder. 0 (path empty) when a name is refused.
    int folderpath(refstring& path, const refstring& root, const refstring& user, const refstring& folder,
                   int makedirs);
    // The store's waits: n / 1000 ms, at least 1 ms.
    static void sleepmicros(uint32_t n);

    int sharedfs = 0;
};

class mailstore : public mailstorebase {
public:
    mailstore() = default;
    ~mailstore() override;

    storefile* newmessage(refstring& name, const refstring& root, const refstring& user,
                          const refstring& folder) override;
    storefile* newtempfile(refstring& name, const refstring& directory) override;
    storefile* newnumberedmessage(refstring& name, const refstring& root, const refstring& user,
                                  const refstring& folder, uint32_t number) override;
    storefile* newnumberedfile(refstring& name, const refstring& directory, uint32_t number) override;
    storefile* openfile(const refstring& path, int forreading) override;
    int write(storefile* f, const void* buffer, int count) override;
    int read(storefile* f, void* buffer, int count) override;
    int rewind(storefile* f) override;
    int readline(storefile* f, char* buffer, int max, char delimiter, int unfold) override;
    uint64_t filesize(storefile* f) override;
    refstring& deliver(refstring& path, const refstring& messagefile, const refstring& root, const refstring& user,
                       const refstring& folder, int flags, const refstring& messageid, int* moved,
                       const namedhook& named = {}) override;
    uint64_t listmessages(pairlist& out, const refstring& root, const refstring& user, const refstring& folder,
                          uint32_t from, uint32_t to) override;
    int listexistingmessages(pairlist& out, const refstring& root, const refstring& user, const refstring& folder,
                             uint32_t from, uint32_t to) override;
    uint32_t nextuid(uint32_t& validity, const refstring& root, const refstring& user,
                     const refstring& folder) override;
    uint32_t readuidstate(uint32_t& validity, const refstring& root, const refstring& user,
                          const refstring& folder) override;
    uint32_t uidofpath(const refstring& path) override;
    uint64_t setquota(const refstring& root, const refstring& user, const refstring& folder,
                      uint64_t quota) override;
    uint64_t getusage(const refstring& root, const refstring& user, const refstring& folder, uint64_t& quota,
                      uint32_t& time) override;
    uint64_t addusage(const refstring& root, const refstring& user, const refstring& folder, double amount,
                      int add, uint32_t time) override;
    int listsubscriptions(stringlist& out, const refstring& root, const refstring& user) override;
    int issubscribed(const refstring& root, const refstring& user, const refstring& name) override;
    int subscribe(const refstring& root, const refstring& user, const refstring& name) override;
    int unsubscribe(const refstring& root, const refstring& user, const refstring& name) override;
    storefile* createstatus(const refstring& base) override;
    storefile* openstatus(const refstring& base, int readonly) override;
    int writestatusheader(storefile* f, uint32_t flags, uint32_t arrival, uint32_t size, uint32_t uid,
                          const refstring& messageid) override;
    int adduserflags(storefile* f, const refstring& user) override;
    int removeuserflags(storefile* f, const refstring& user) override;
    int setstatusword(storefile* f, uint32_t flags) override;
    int readstatusheader(storefile* f, uint32_t& flags, uint32_t& arrival, uint32_t& size, uint32_t& uid,
                         refstring& messageid) override;
    int userseen(storefile* f, const refstring& user) override;
    int listremotequeue(stringlist& out, const refstring& directory) override;
    storefile* queueremoterun(const refstring& directory, const refstring& domain) override;
    storefile* openremoterequest(const refstring& base, refstring& domain) override;
    int listqueue(stringlist& out, const refstring& directory, int skiprecovery, int withtemporary) override;
    storefile* createqueuecontrol(const refstring& base) override;
    storefile* openqueuecontrol(const refstring& base, int readonly) override;
    int writequeueline(storefile* f, uint32_t holdtime, uint32_t flags, uint32_t size, const refstring& sender,
                       const refstring& recipient, const refstring& messageid, const refstring& envelopeid,
                       const refstring& origrecipient) override;
    int updateretry(storefile* f, uint32_t holdtime, int final) override;
    int readqueueline(storefile* f, uint32_t& holdtime, uint32_t& flags, uint32_t& size, refstring& sender,
                      refstring& recipient, refstring& messageid, refstring& envelopeid, refstring& origrecipient,
                      int& notdue, int& warn, int& final, uint32_t& elapsed) override;
    int good(storefile* f) override;
    int close(storefile* f) override;
    void remove(const refstring& base) override;
    int syncfile(const refstring& path) override;
    int removemessage(const refstring& base) override;
    // Clears Recent in the status files of the folder directory's messages
    // `uids`, in one pass: each flag word rewritten in place under the
    // status file's lock (openstatus) and not synced (after a crash a
    // message may show as recent once more), the folder's index told once.
    // Answers how many were cleared; a status file that is gone,
    // unreadable or locked by another writer is left alone.
    size_t clearrecent(const refstring& directory, const std::vector<uint32_t>& uids);
    int removeorphanmessages(const refstring& directory, uint32_t cutoff) override;
    int repairmailboxes(const refstring& root, uint32_t cutoff) override;
    int listfolders(stringlist& out, const refstring& root, const refstring& user, const refstring& pattern) override;
    int createfolder(const refstring& root, const refstring& user, const refstring& folder) override;
    int renamefolder(const refstring& root, const refstring& user, const refstring& oldname,
                     const refstring& newname) override;
    int deletefolder(const refstring& root, const refstring& user, const refstring& folder) override;
    uint32_t copytofolder(const refstring& sourcebase, const refstring& root, const refstring& user,
                          const refstring& folder, int move) override;
    refstring& lock(refstring& lockname, const refstring& root, const refstring& user, const refstring& folder,
                    int quick) override;
    void unlock(refstring& lockname) override;
    mailstorebase* clone() override;
};

// Removes a directory with every file and subdirectory under it (symbolic
// links are removed, never followed); nothing when it does not exist.
// 1 when nothing is left.
int removefoldertree(const refstring& path);

// Lets the next listqueue of this process recover left-over ".tmp" control
// files again (recovery otherwise happens once per process).
void rearmqueuerecovery();
