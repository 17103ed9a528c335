// queuerunner: base of the queue runners (smtpqueue, newsqueue, printqueue).
// A run lists the queue directory and hands every entry to a worker thread
// (at most MAXDEQUEUE workers of all runners together); a worker claims the
// entry, tries each due recipient line of this runner through `deliver`,
// moves the line along the retry schedule, sends delivery status
// notifications and removes the entry once no line waits any more.
//
// Life: created by the start-up, `run` by the queue ticker, deleted at
// shutdown. The destructor waits for the runner's workers (join) before it
// frees anything they use; `requeststop` makes a run stop handing out
// entries so that the wait is short.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/refstring.h"
#include "core/skiplist.h"
#include "core/threadbase.h"

class configfile;
class mailstorebase;
class storefile;
struct queuerunnerhandoffs;

// Queue worker threads running now, all runners of the process together.
extern std::atomic<int> queueworkers;

class queuerunner : public threadbase {
public:
    // Kinds of delivery status notification.
    enum { reportfailed = 0, reportdelayed = 1, reportrefused = 3, reportrelayed = 5 };

    // store: the start-up's store, of which the runner keeps its own clone.
    // config: not owned; outlives the runner. mask: the runner's bit of the
    // queue line flags (queuesmtp, queueprint, queuenews).
    queuerunner(const refstring& port, mailstorebase* store, configfile* config, uint32_t mask);
    // Stops handing out entries, waits for every worker, frees the clone.
    ~queuerunner() override;

    // Puts right what a crash left in the queue directory and the mailboxes
    // of the configuration (see mailstorebase::removeorphanmessages and
    // repairmailboxes): at start-up before the listeners open, and once in
    // the first pass of the process. A queue message file counts as left
    // when it was last written before `cutoff`, on a shared file system also
    // only when older than the longest wait for DATA (TIMEOUT).
    // With `news`, its news groups too (folders of the store under their
    // own root, NEWSBOX) when they are not under the mailboxes' root.
    static void recoverleftovers(mailstorebase* store, configfile* config, uint32_t cutoff,
                                 configfile* news = nullptr);

    // The worker body (threadbase's thread entry): threadrun.
    uint32_t run() override { return static_cast<uint32_t>(threadrun()); }

    // One pass over the queue: reload the configuration when due (every 5 s
    // over all runners), list the queue, hand each entry to a worker
    // (threaded) or process it on this thread. maxthreads below 1 counts as 1.
    // Answers 1. Workers may still be busy when it returns.
    virtual int run(int threaded, int maxthreads, int arg);
    virtual int threadrun();
    // Delivers the message of entry `base` to the recipient, or to the
    // comma-separated group. Non-zero when delivered. On 0, *status 0 means
    // "try again later", any other value a permanent failure; on success
    // *status 5 asks for a "relayed" notification. The base fails
    // permanently (status 1).
    virtual int deliver(const refstring& base, const refstring& id, const refstring& sender,
                        const refstring& recipients, int* status, uint32_t flags, long size);
    // Sends a notification of `kind` about `recipient` (one address or a
    // comma-separated list) to `sender`, with the queued message attached.
    // Hands it to the local SMTP service; when that is refused or
    // unreachable the report is written into the queue as an entry of its
    // own, so it is retried rather than lost. Answers the final reply's
    // result (> 0) or 1 when queued; 0 for an empty sender (no report on a
    // report) or when it could be neither sent nor queued.
    virtual int report(const refstring& base, const refstring& id, const refstring& sender,
                       const refstring& recipient, uint32_t elapsed, int kind);
    // Processes the entry named by `current` (copied first). 1 when it was
    // claimed, 0 when not due, gone or claimed by someone else.
    virtual int process();

    // Stops handing out entries (the current run ends after its entry).
    void requeststop() { stopping = 1; }

    // "Sun, 06 Nov 1994 08:49:37 +0100": the local time of t with its offset.
    static refstring rfc822date(time_t t);
    // Text after the last '@' ("" without one).
    static refstring domainpartof(const refstring& address);
    // A new unique message id "<...@domain>".
    static refstring newmessageid(const refstring& domain);

    mailstorebase* store;        // own clone, deleted by the destructor
    configfile* config;          // not owned
    refstring port;              // where the subclass's deliveries connect
    skiplist<refstring> runnow;  // lower-cased domains to run now (filled before a run)
    refstring current;           // entry handed to the next worker
    std::atomic<int> taken{0};   // a worker copied `current`
    uint32_t mask;
    // Traffic counters: bytes read, bytes sent, connections, messages.
    std::atomic<double> counters[4] = {0.0, 0.0, 0.0, 0.0};

    // Where notifications are handed over: the local SMTP service.
    // reportport empty: the configuration's SMTP_PORT, else "25".
    refstring reporthost = "localhost";
    refstring reportport;

protected:
    // The outcome of the last successful deliver on the calling thread:
    // recipients refused permanently and recipients deferred (4xx). The base
    // has none.
    virtual void lastoutcome(refstring& rejected, refstring& deferred);
    // The next handed-out entry with the run-now set of its run (or
    // `current` and the set as it is now). 0 when there is none.
    int takeentry(refstring& base, std::vector<std::string>& released);
    // Whether a line that is not due is released by a remote-run request.
    static int releasedby(const std::vector<std::string>& released, uint32_t flags, const refstring& recipient);
    // Before claiming: reads the entry without renaming it and answers 1 when
    // processing it would do anything now (a due line of this runner, a
    // released line, or only finished lines left to remove).
    int worthclaiming(const refstring& base, const std::vector<std::string>& released);
    // takeentry, then (with whenworth, only when worthclaiming) the claim of
    // the entry; `taken` is set either way. Null when nothing was claimed.
    storefile* claimentry(refstring& base, std::vector<std::string>& released, bool whenworth);
    // report, unless the line asked for NOTIFY=NEVER.
    int notify(uint32_t flags, const refstring& base, const refstring& id, const refstring& sender,
               const refstring& recipient, uint32_t elapsed, int kind);
    // Hands a made report file to the local SMTP service: the final reply's
    // result, 0 or less when it was not accepted.
    int handover(const refstring& file, const refstring& sender, const refstring& recipient);
    // Puts a copy of the message of `base` into the queue as a new entry for
    // the comma-separated recipients (fresh schedule). 1 when committed.
    int requeue(const refstring& base, const refstring& sender, const refstring& recipients, uint32_t flags,
                uint32_t size, const refstring& messageid, const refstring& envid);
    // Adds to a counter.
    void count(int which, double amount);

    // Holds a claimed control file; gives the claim back when an exception
    // leaves the worker, else the entry stays hidden until a restart.
    struct claimhold {
        mailstorebase* store;
        storefile* file;
        ~claimhold();
        int close(); // store->close once; its result
    };

    std::mutex runnowguard; // runnow is filled by the ticker while workers of the last run read it
    std::unique_ptr<queuerunnerhandoffs> handoffs;
    std::atomic<int> stopping{0};
};
