// The queue runner base: outcomes of a delivery attempt on the retry
// schedule, groups, notifications, claiming, worker limits and several
// runners at once; the print queue; the report handed to a loopback MTA.
#include "mail/queue/queuerunner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "mail/queue/printqueue.h"
#include "mail/queue/queuetesthelp.h"
#include "store/retryschedule.h"
#include "testsupport/timezone.h"

using namespace queuetest;
using testsupport::settz;

namespace {

// Delivers by a script: recipient -> {result, status}; records calls and reports.
class scriptedrunner : public queuerunner {
public:
    scriptedrunner(mailstorebase* s, configfile* c) : queuerunner("25", s, c, queuesmtp) {}
    ~scriptedrunner() override
    {
        // Workers call this class's overrides and use its members, so they must be stopped and
        // joined before those members are destroyed. By the time the base destructor runs, they
        // are already gone.
        stopping = 1;
        join();
    }

    // Returns the scripted result and sets status; a recipient without a script succeeds with {1,
    // 0}. Recipients of a grouped entry arrive as one comma-separated string, which is also the
    // key into script and the text kept in calls.
    int deliver(const refstring&, const refstring&, const refstring&, const refstring& recipients, int* status,
                uint32_t, long) override
    {
        int now = ++active;
        int seen = maxactive.load();
        // Raises maxactive to the peak without a lock. A failed exchange reloads seen, so the loop
        // ends once another worker has stored a value at least as high: with now at 2 and seen
        // reloaded as 2, nothing is left to do.
        while (now > seen && !maxactive.compare_exchange_weak(seen, now)) {
        }
        if (delayms)
            std::this_thread::sleep_for(std::chrono::milliseconds(delayms));
        if (throwing.count(recipients.c_str())) {
            // Taken back by hand, since the throw skips the decrement below. The call isn't
            // recorded in calls either.
            --active;
            throw std::runtime_error("scripted");
        }
        std::pair<int, int> outcome{1, 0};
        {
            std::lock_guard<std::mutex> hold(guard);
            calls.push_back(recipients.c_str());
            auto it = script.find(recipients.c_str());
            if (it != script.end())
                outcome = it->second;
        }
        --active;
        *status = outcome.second;
        return outcome.first;
    }
    int report(const refstring&, const refstring&, const refstring& sender, const refstring& recipient, uint32_t,
               int kind) override
    {
        if (sender.isempty())
            return 0;
        std::lock_guard<std::mutex> hold(guard);
        reports.push_back(std::to_string(kind) + ":" + recipient.c_str());
        return 1;
    }

    // Covers calls, reports and script lookups of parallel workers. The tests set script, throwing
    // and delayms while no worker runs and read the results after the run has ended, so they take
    // no lock.
    std::mutex guard;
    std::map<std::string, std::pair<int, int>> script;
    std::vector<std::string> calls, reports;
    std::set<std::string> throwing; // deliver throws for these
    std::atomic<int> active{0}, maxactive{0};
    int delayms = 0;
};

} // namespace

TEST(queuerunner, outcomesmovelinesalongtheschedule)
{
    queuedir q;
    configfile* c = q.configure("");
    scriptedrunner r(&q.store, c);
    struct row {
        const char* recipient;
        uint32_t attempts;
        int result, status;
        uint32_t attemptsafter; // 256: finished
        // Written as kind:recipient. The kinds here are 0 for a failure, 1 for a delay and 5 for
        // the success with status 5.
        const char* report;     // "" none
    } rows[] = {
        {"ok@a.test", 0, 1, 0, 256, ""},
        {"relayed@a.test", 0, 1, 5, 256, "5:relayed@a.test"},
        {"later@a.test", 3, 0, 0, 4, ""},
        {"delayed@a.test", 11, 0, 0, 12, "1:delayed@a.test"},
        // A permanent refusal on a warn row is a failure, not a delay.
        {"refused@a.test", 11, 0, 1, 256, "0:refused@a.test"},
        {"expired@a.test", 62, 0, 0, 256, "0:expired@a.test"},
        {"failed@a.test", 2, 0, 1, 256, "0:failed@a.test"},
    };
    std::vector<std::string> bases;
    for (const row& w : rows) {
        r.script[w.recipient] = {w.result, w.status};
        bases.push_back(q.addentry(std::string("E") + w.recipient, {dueline(w.recipient, w.attempts)}));
    }
    // With 0 as the first argument the pass runs in this thread, so files, calls and reports can
    // be examined as soon as it returns.
    r.run(0, 1, 1);
    for (size_t i = 0; i < std::size(rows); i++) {
        SCOPED_TRACE(rows[i].recipient);
        if (rows[i].attemptsafter == 256) {
            EXPECT_FALSE(exists(bases[i])) << "finished entry is removed";
            EXPECT_FALSE(exists(bases[i] + ".ctl"));
        } else {
            auto lines = q.lines(bases[i]);
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0].attempts, rows[i].attemptsafter);
            // The schedule counts from the first attempt, not the last: a line that went from 3 to
            // 4 attempts waits until firstattempt plus the seconds of row 4.
            EXPECT_EQ(lines[0].nextattempt, lines[0].firstattempt + retryrowof(rows[i].attemptsafter).seconds);
            EXPECT_TRUE(exists(bases[i] + ".ctl")) << "the claim is given back";
        }
        // Starts out true when no report is expected; an unexpected one is caught by the total of
        // 5 below.
        bool found = std::string(rows[i].report).empty();
        for (const std::string& rep : r.reports)
            if (rep == rows[i].report)
                found = true;
        EXPECT_TRUE(found);
    }
    EXPECT_EQ(r.calls.size(), std::size(rows)) << "one attempt per line per pass";
    EXPECT_EQ(r.reports.size(), 5u);
}

TEST(queuerunner, groupsfinishedlinesandlinesofothers)
{
    queuedir q;
    configfile* c = q.configure("");
    scriptedrunner r(&q.store, c);
    // Grouped: one call with both recipients, entry removed after success.
    std::string grouped = q.addentry("G", {dueline("one@a.test", 0, queuesmtp | queuegrouped),
                                           dueline("two@b.test")});
    // All lines finished: removed without an attempt.
    std::string done = q.addentry("D", {dueline("x@a.test", 256), dueline("y@a.test", 256)});
    // A line for another runner keeps its entry; ours is finished.
    std::string mixed = q.addentry("M", {dueline("print@a.test", 0, queueprint), dueline("mine@a.test")});
    // Not due: not claimed, not touched.
    queueline later = dueline("wait@a.test", 1);
    later.nextattempt = queueclocknow() + 3600;
    std::string notdue = q.addentry("N", {later});
    // Empty sender and NOTIFY=NEVER: failures without a report.
    r.script["bounce@a.test"] = {0, 1};
    r.script["never@a.test"] = {0, 1};
    q.addentry("B", {dueline("bounce@a.test", 0, queuesmtp, "")});
    q.addentry("V", {dueline("never@a.test", 0, queuesmtp | queuenotifynever)});
    std::string before = readfile(notdue + ".ctl");

    r.run(0, 1, 1);
    // A set, because the order in which entries are taken isn't tested. The finished lines, the
    // print line and the line not yet due must be absent.
    std::set<std::string> calls(r.calls.begin(), r.calls.end());
    EXPECT_EQ(calls, (std::set<std::string>{"one@a.test,two@b.test", "mine@a.test", "bounce@a.test",
                                            "never@a.test"}));
    EXPECT_FALSE(exists(grouped));
    EXPECT_FALSE(exists(done));
    ASSERT_TRUE(exists(mixed + ".ctl"));
    auto m = q.lines(mixed);
    ASSERT_EQ(m.size(), 2u);
    // The other runner's line still has 0 attempts and keeps the entry alive. Ours is marked 256,
    // finished, so that it isn't delivered again with the next pass.
    EXPECT_EQ(m[0].attempts, 0u);
    EXPECT_EQ(m[1].attempts, 256u);
    EXPECT_EQ(readfile(notdue + ".ctl"), before);
    EXPECT_TRUE(r.reports.empty());
}

TEST(queuerunner, runnowreleasesroutedheldlines)
{
    queuedir q;
    configfile* c = q.configure("");
    scriptedrunner r(&q.store, c);
    queueline routed = dueline("a@etrn.test", 1, queuesmtp | queuerouted);
    // Both lines wait for an hour and share a domain, so neither is due; the routed flag is the
    // difference that lets runnow release one of them.
    routed.nextattempt = queueclocknow() + 3600;
    queueline plain = dueline("b@etrn.test", 1);
    plain.nextattempt = queueclocknow() + 3600;
    q.addentry("R", {routed});
    q.addentry("P", {plain});
    // The key is the recipient's domain. The run empties the list, so a release holds for one run
    // and has to be asked for again.
    r.runnow.insert(refstring("etrn.test"), refstring(""));
    r.run(0, 1, 1);
    EXPECT_EQ(r.calls, std::vector<std::string>{"a@etrn.test"});
    EXPECT_EQ(r.runnow.count(), 0u) << "emptied after the run";
}

TEST(queuerunner, workerlimitandtworunnersdelivereachentryonce)
{
    queuedir q;
    configfile* c = q.configure("");
    scriptedrunner one(&q.store, c), two(&q.store, c);
    one.delayms = two.delayms = 30;
    for (int i = 0; i < 24; i++)
        q.addentry("W" + std::to_string(100 + i), {dueline("r" + std::to_string(i) + "@a.test")});

    std::atomic<bool> done{false};
    std::atomic<int> reads{0};
    // A listing reader (as the administration pages read the queue).
    std::thread reader([&] {
        mailstore s;
        while (!done) {
            stringlist l;
            s.listqueue(l, refstring(q.queue.c_str()), 1, 1);
            refstring b;
            while (l.popfront(b)) {
                // An entry can be claimed or removed between the listing and this call, so the
                // read loop tests f before using it.
                storefile* f = s.openqueuecontrol(b, 1);
                uint32_t h, fl, sz, el;
                refstring se, re, mi, ei, oc;
                int nd, w, fi;
                while (f && s.readqueueline(f, h, fl, sz, se, re, mi, ei, oc, nd, w, fi, el))
                    reads++;
                s.close(f);
            }
        }
    });
    std::thread a([&] { one.run(1, 2, 1); });
    std::thread b([&] { two.run(1, 2, 1); });
    // The order matters: first the run calls return, then join() waits for the workers they
    // started, and done is set last so the reader stays busy until the final delivery.
    a.join();
    b.join();
    one.join();
    two.join();
    done = true;
    reader.join();

    // Counts the calls of both runners together: 24 different recipients, each once, shows that no
    // entry was lost or delivered twice.
    std::map<std::string, int> delivered;
    for (auto* r : {&one, &two})
        for (const std::string& call : r->calls)
            delivered[call]++;
    EXPECT_EQ(delivered.size(), 24u);
    for (auto& [recipient, times] : delivered)
        EXPECT_EQ(times, 1) << recipient;
    EXPECT_LE(one.maxactive.load() + two.maxactive.load(), 4);
    EXPECT_EQ(queueworkers.load(), 0);
    EXPECT_TRUE(listnames(q.queue, ".ctl").empty());
    EXPECT_TRUE(listnames(q.queue, ".tmp").empty());
    // Shows that the reader did read lines; otherwise nothing above would have tested it against
    // the runners.
    EXPECT_GT(reads.load(), 0);
}

TEST(queuerunner, maxthreadsbounds)
{
    queuedir q;
    configfile* c = q.configure("");
    scriptedrunner r(&q.store, c);
    r.delayms = 100;
    for (int i = 0; i < 5; i++)
        q.addentry("T" + std::to_string(i), {dueline("t" + std::to_string(i) + "@a.test")});
    r.run(1, 2, 1);
    r.join();
    EXPECT_EQ(r.calls.size(), 5u);
    // Exactly 2: five deliveries of 100 ms each have time to reach the limit and must not pass it.
    EXPECT_EQ(r.maxactive.load(), 2);
}

// An exception in a delivery gives the claim back and the worker's slot:
// the entry is tried again by the next run, not hidden until a restart.
TEST(queuerunner, exceptioninworkerreturnsclaimandslot)
{
    for (int threaded : {1, 0}) {
        SCOPED_TRACE(threaded);
        queuedir q;
        configfile* c = q.configure("");
        scriptedrunner r(&q.store, c);
        r.throwing.insert("boom@a.test");
        std::string base = q.addentry("X", {dueline("boom@a.test", 3)});
        // In a worker thread the exception has to be caught, since one that leaves a thread
        // function ends the process. A run in this thread passes it on to the caller.
        if (threaded) {
            r.run(1, 1, 1);
            r.join();
        } else {
            EXPECT_ANY_THROW(r.run(0, 1, 1));
        }
        EXPECT_EQ(queueworkers.load(), 0);
        EXPECT_TRUE(exists(base + ".ctl")) << "claim given back";
        EXPECT_FALSE(exists(base + ".tmp"));
        EXPECT_EQ(q.lines(base).at(0).attempts, 3u) << "no attempt counted";
        // The line is still due and now has no script and no throw, so the next run of the same
        // runner delivers it by default.
        r.throwing.clear();
        r.run(threaded, 1, 1);
        r.join();
        EXPECT_FALSE(exists(base)) << "delivered by the next run";
        EXPECT_EQ(queueworkers.load(), 0);
    }
}

TEST(queuerunner, rfc822datezones)
{
    const char* old = getenv("TZ");
    // Copied, because the string getenv returned may change once settz alters the environment.
    std::string saved = old ? old : "";
    time_t t = 784111777; // Sun, 06 Nov 1994 08:49:37 UTC
    settz("UTC0");
    EXPECT_STREQ(queuerunner::rfc822date(t).c_str(), "Sun, 06 Nov 1994 08:49:37 +0000");
    // POSIX zone strings count westward: CET-1 lies one hour east of UTC and gives 09:49:37 +0100,
    // EST5 lies five hours west and gives 03:49:37 -0500.
    settz("CET-1");
    EXPECT_STREQ(queuerunner::rfc822date(t).c_str(), "Sun, 06 Nov 1994 09:49:37 +0100");
    settz("EST5");
    EXPECT_STREQ(queuerunner::rfc822date(t).c_str(), "Sun, 06 Nov 1994 03:49:37 -0500");
    // An unset TZ differs from an empty one, so it goes back to unset. tzset() then makes the C
    // library read the variable again for later tests.
    if (old)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

TEST(queuerunner, reporthandedtolocalmtaorqueued)
{
    queuedir q;
    sink mta;
    ASSERT_TRUE(mta.start(q.root + "/sink.log", {}));
    configfile* c = q.configure("");
    queuerunner r(refstring("25"), &q.store, c, queuesmtp);
    r.reporthost = "127.0.0.1";
    r.reportport = mta.port.c_str();
    // The body line starts with two dots to show that SMTP's dot doubling neither loses nor adds
    // one on the way.
    std::string base = q.addentry("ORIG", {dueline("late@far.test", 11)}, "Subject: hello\r\n\r\n..dotted\r\n");

    EXPECT_GT(r.report(refstring(base.c_str()), refstring("<orig.1@origin.test>"), refstring("sender@origin.test"),
                       refstring("late@far.test"), 3600, queuerunner::reportdelayed),
              0);
    std::string log = mta.transactions(1);
    // The empty envelope sender keeps a report that can't be delivered from causing another
    // report.
    EXPECT_NE(log.find("MAIL <>\n"), std::string::npos) << log;
    EXPECT_NE(log.find("RCPT sender@origin.test 250"), std::string::npos);
    EXPECT_NE(log.find("Subject: Warning: Cannot send message - delivery delayed"), std::string::npos);
    EXPECT_NE(log.find("Action: delayed\nStatus: 4.4.1"), std::string::npos);
    EXPECT_NE(log.find("Final-Recipient: RFC822; late@far.test"), std::string::npos);
    EXPECT_NE(log.find("Original message id: <orig.1@origin.test>"), std::string::npos);
    EXPECT_NE(log.find("Auto-Submitted: auto-generated (delay)"), std::string::npos);
    // A new id of its own, a boundary without '@', the stored message as stored.
    size_t id = log.find("Message-Id: <");
    ASSERT_NE(id, std::string::npos);
    std::string idline = log.substr(id, log.find('\n', id) - id);
    EXPECT_NE(idline.find("@example.test>"), std::string::npos) << idline;
    EXPECT_EQ(idline.find("orig.1"), std::string::npos);
    size_t b = log.find("boundary=\"");
    ASSERT_NE(b, std::string::npos);
    // 10 is the length of the searched text, so the value runs from there up to the closing quote.
    std::string boundary = log.substr(b + 10, log.find('"', b + 10) - b - 10);
    EXPECT_EQ(boundary.find('@'), std::string::npos);
    EXPECT_NE(log.find("--" + boundary + "--"), std::string::npos);
    EXPECT_NE(log.find("\n..dotted\n"), std::string::npos);
    EXPECT_EQ(listnames(q.queue, ".ctl").size(), 1u) << "nothing queued when handed over";

    // Nobody listening: the report waits in the queue instead of being lost.
    mta.process.stop();
    r.reportport = "1"; // nothing listens on port 1 of loopback here
    EXPECT_EQ(r.report(refstring(base.c_str()), refstring("<orig.1@origin.test>"), refstring("sender@origin.test"),
                       refstring("gone@far.test"), 0, queuerunner::reportfailed),
              1);
    auto controls = listnames(q.queue, ".ctl");
    ASSERT_EQ(controls.size(), 2u);
    // One of the two entries is ORIG itself and is skipped; the other is the queued report.
    // Cutting 4 characters removes ".ctl".
    for (const std::string& name : controls) {
        std::string other = q.queue + "/" + name.substr(0, name.size() - 4);
        if (other == base)
            continue;
        auto lines = q.lines(other);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_TRUE(lines[0].sender.isempty());
        EXPECT_STREQ(lines[0].recipient.c_str(), "sender@origin.test");
        EXPECT_EQ(lines[0].flags, queuesmtp);
        std::string text = readfile(other);
        EXPECT_NE(text.find("Subject: Returned mail: Cannot send message - undeliverable"), std::string::npos);
        // A failure has status 5.1.1 where the delay above had 4.4.1. The stored message has CRLF
        // line ends, while the sink's log is searched with LF.
        EXPECT_NE(text.find("Action: failed\r\nStatus: 5.1.1\r\n"), std::string::npos);
    }
    // No report for a report.
    EXPECT_EQ(r.report(refstring(base.c_str()), refstring("x"), refstring(""), refstring("a@b"), 0, 0), 0);
}

TEST(printqueue, printsthroughthecommandandretrieswhenitfails)
{
    queuedir q;
    std::string printed = q.root + "/printed";
    mkdir(printed.c_str(), 0700);
    // cp -t names the target directory first, so the file name the runner appends becomes the
    // source. The copy can be read after the runner has removed its own file.
    configfile* c = q.configure("SYMBOL /=PRINTCOMMAND /bin/cp -t " + printed + "\r\n");
    printqueue p(refstring("25"), &q.store, c);
    std::string base = q.addentry("PR", {dueline("printer@print.test", 0, queueprint)},
                                  "Received: x\r\nSubject: To print\r\nX-Other: no\r\nfrom: me\r\n\r\nThe body\r\n");
    std::string other = q.addentry("SM", {dueline("remote@a.test")});
    p.run(0, 1, 1);
    EXPECT_FALSE(exists(base)) << "printed and removed";
    auto files = listnames(printed, ".txt");
    ASSERT_EQ(files.size(), 1u);
    // Subject and from are printed in the spelling they came with, Received and X-Other are left
    // out, and a bare LF separates the headers from the body.
    EXPECT_EQ(readfile(printed + "/" + files[0]), "Subject: To print\r\nfrom: me\r\n\nThe body\r\n");
    EXPECT_FALSE(exists(base + ".txt"));
    EXPECT_EQ(q.lines(other).at(0).attempts, 0u) << "not the print runner's line";

    // A command that fails or cannot start: the message waits for a retry.
    for (const char* command : {"/bin/false", "/nonexistent/lpr"}) {
        SCOPED_TRACE(command);
        configfile* c2 = q.configure(std::string("SYMBOL /=PRINTCOMMAND ") + command + "\r\n");
        printqueue p2(refstring("25"), &q.store, c2);
        // PF1 for /bin/false, PF2 for the other: the first entry is still in the queue when the
        // second is added.
        std::string b = q.addentry(std::string("PF") + (command[1] == 'b' ? "1" : "2"),
                                   {dueline("printer@print.test", 0, queueprint)});
        p2.run(0, 1, 1);
        ASSERT_TRUE(exists(b + ".ctl"));
        // A command that can't start counts as an attempt just like one that fails, and the text
        // file made for it is removed in both cases.
        EXPECT_EQ(q.lines(b).at(0).attempts, 1u);
        EXPECT_FALSE(exists(b + ".txt"));
    }
}
