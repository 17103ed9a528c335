/*
 * Exercises the mail queue kept on disk by `mailstore`: a message file, a `.ctl` control file
 * beside it with one text line per recipient, and `.rmq` remote run requests. The fixture gives
 * the tests a scratch directory, a store and helpers that create, read and list entries. An entry
 * moves through a fixed cycle: opening its control file for work renames `.ctl` to `.tmp`, lines
 * are read and updated in place, and closing renames it back. Later tests fork real processes,
 * because claims and their recovery only matter between processes.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <cstdlib>
#include <ctime>
#include <map>
#include <set>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "store/mailstore.h"
#include "store/queueline.h"
#include "store/retryschedule.h"
#include "store/storedebug.h"
#include "store/storetestdir.h"
#include "testsupport/processes.h"
#include "testsupport/stringlists.h"
#include "testsupport/timezone.h"

using testsupport::entries;
using testsupport::exitedcleanly;
using testsupport::settz;

namespace {

class queue : public ::testing::Test {
protected:
    // The queue clock depends on the process time zone, so each test starts from UTC, whatever
    // zone an earlier one left set.
    void SetUp() override
    {
        settz("UTC");
    }
    storetestdir t;
    mailstore store;

    // Builds an entry in commit order: the message is written and closed first, then the control
    // file gets one line per recipient. The entry becomes visible under `.ctl` only at the second
    // close. The size argument 3 matches the three bytes of "msg". The returned path has no
    // extension, so callers append `.ctl` or `.tmp` themselves.
    std::string makeentry(const std::vector<std::string>& recipients, uint32_t hold = 0, const char* sender = "")
    {
        refstring base;
        storefile* m = store.newtempfile(base, t.path.c_str());
        store.write(m, "msg", 3);
        EXPECT_EQ(store.close(m), 1);
        storefile* c = store.createqueuecontrol(base);
        for (const std::string& r : recipients)
            EXPECT_EQ(store.writequeueline(c, hold, queuesmtp, 3, sender, r.c_str(), "id@x", "", ""), 1);
        EXPECT_EQ(store.close(c), 1);
        return base.c_str();
    }

    // Holds what one `readqueueline` call yields, copied into plain strings. A `result` of 0 means
    // no complete line was left to read.
    struct reading {
        int result;
        uint32_t hold, flags, size, elapsed;
        std::string sender, recipient, id, envid, orcpt;
        int notdue, warn, final;
    };
    // Reads at the current position of the file, so successive calls walk through the lines.
    // Straight after `updateretry` it returns the line just updated, not the following one.
    reading readone(storefile* f)
    {
        reading r{};
        refstring s, rc, id, env, orcpt;
        r.result = store.readqueueline(f, r.hold, r.flags, r.size, s, rc, id, env, orcpt, r.notdue, r.warn, r.final,
                                       r.elapsed);
        r.sender = s.c_str();
        r.recipient = rc.c_str();
        r.id = id.c_str();
        r.envid = env.c_str();
        r.orcpt = orcpt.c_str();
        return r;
    }
    // A nonzero `skiprecovery` leaves abandoned claims as they are; a nonzero `withtemporary` also
    // lists entries currently held as `.tmp`. Results are base paths without an extension.
    std::vector<std::string> listing(int skiprecovery, int withtemporary)
    {
        stringlist l;
        store.listqueue(l, t.path.c_str(), skiprecovery, withtemporary);
        return entries(l);
    }
};

TEST_F(queue, goldenlines)
{
    time_t before = time(nullptr);
    std::string base = makeentry({"a@r", "b@r", "c@r"});
    std::string ctl = readfile(base + ".ctl");
    size_t at = 0;
    int count = 0;
    while (at < ctl.size()) {
        std::string line = ctl.substr(at, ctl.find('\n', at) - at);
        // The extra 1 steps over the newline.
        at += line.size() + 1;
        count++;
        // These 22 characters are the attempt count and the hold time, ten digits and a colon
        // each. The first attempt therefore starts at offset 22 and the next attempt at 33.
        ASSERT_EQ(line.substr(0, 22), "0000000000:0000000000:");
        uint32_t first = static_cast<uint32_t>(std::stoul(line.substr(22, 10)));
        uint32_t next = static_cast<uint32_t>(std::stoul(line.substr(33, 10)));
        EXPECT_GE(first, static_cast<uint32_t>(before)); // the queue clock is UTC under TZ=UTC
        // A new line falls due one second after its first attempt time, which matches the 1 second
        // in row 0 of the retry table.
        EXPECT_EQ(next, first + 1);
        EXPECT_EQ(line.substr(43), ":0016777216:0000000003:-:" + std::string(1, 'a' + count - 1) + "@r:id@x:-:-");
    }
    EXPECT_EQ(count, 3);
}

TEST_F(queue, xtextroundtrips)
{
    // The list holds the awkward cases: the field separator, the escape character, line breaks,
    // text that already looks like an escape, the "-" that stands for an empty field, and empty
    // text.
    const char* texts[] = {"plain@x", "a:b@x", "x+y@z", "cr\rlf\n", "+3A", "-", ""};
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        refstring enc = xtextencode(text);
        // Colons separate fields and newlines end lines, so none may survive encoding or one value
        // could spill into the next field.
        EXPECT_EQ(std::string(enc.c_str()).find_first_of(":\r\n"), std::string::npos);
        EXPECT_STREQ(xtextdecode(enc.c_str(), enc.length()).c_str(), text);
    }
    // A plus must be escaped too; otherwise a literal "+3A" would decode to a colon.
    EXPECT_STREQ(xtextencode("a:b+c").c_str(), "a+3Ab+2Bc");
    EXPECT_STREQ(xtextdecode("a+zz+3a", 7).c_str(), "a+zz:"); // not hex: kept

    // A sender with ':' cannot rewrite the recipient.
    queueline q;
    q.sender = "evil:victim@else";
    q.recipient = "rcpt@x";
    q.messageid = "m";
    std::string line = formatqueueline(q);
    queueline back;
    ASSERT_EQ(parsequeueline(line.data(), line.size(), back), 1);
    EXPECT_STREQ(back.sender.c_str(), "evil:victim@else");
    EXPECT_STREQ(back.recipient.c_str(), "rcpt@x");
    EXPECT_TRUE(back.envelopeid.isempty());
    EXPECT_TRUE(back.origrecipient.isempty());
    // Three fields are too few for a queue line, so parsing reports 0.
    EXPECT_EQ(parsequeueline("1:2:3", 5, back), 0);
}

TEST_F(queue, clockisutcreadaslocalstandardtime)
{
    settz("EST5");
    // EST5 is five hours behind UTC, so 1000000 becomes 1000000 + 18000 = 1018000.
    EXPECT_EQ(queueclock(1000000), 1000000u + 5 * 3600);
    settz("UTC");
    EXPECT_EQ(queueclock(1000000), 1000000u);
}

TEST_F(queue, retrytable)
{
    EXPECT_EQ(retryrowof(0).seconds, 1u);
    EXPECT_EQ(retryrowof(1).seconds, 60u);
    EXPECT_EQ(retryrowof(10).seconds, 3000u);
    EXPECT_EQ(retryrowof(62).seconds, 432000u);
    EXPECT_EQ(retryrowof(62).final, 1);
    // An attempt number beyond the table uses the last row's wait, 432000 seconds or five days.
    EXPECT_EQ(retryrowof(300).seconds, 432000u);
    std::vector<unsigned> warns;
    uint32_t last = 0;
    for (unsigned i = 0; i < retryrows; i++) {
        if (retryrowof(i).warn)
            warns.push_back(i);
        // Waits must grow strictly from row to row; starting `last` at 0 also demands a nonzero
        // first wait.
        EXPECT_GT(retryrowof(i).seconds, last);
        last = retryrowof(i).seconds;
        EXPECT_EQ(retryrowof(i).final, i == 62 ? 1 : 0);
    }
    EXPECT_EQ(warns, (std::vector<unsigned>{11, 19, 39, 51, 57}));
}

TEST_F(queue, scheduleofoneline)
{
    // The four lines below share this one clock reading and differ only in attempt count and hold
    // time. `q` is reused, and each `formatqueueline` call captures its state at that moment.
    uint32_t now = queueclocknow();
    queueline q;
    q.firstattempt = now - 2;
    q.nextattempt = now - 1;
    q.flags = queuesmtp;
    q.recipient = "r@x";
    q.messageid = "m";
    std::string due = formatqueueline(q);
    // An attempt count of 256 marks a line as finished; it reads back as final and not due.
    q.attempts = 256;
    std::string done = formatqueueline(q);
    q.attempts = 0;
    q.holdtime = now + 3600;
    std::string held = formatqueueline(q);
    q.holdtime = now - 10;
    std::string released = formatqueueline(q);
    std::string base = t.sub("e");
    writefile(base + ".ctl", due + done + held + released);

    storefile* f = store.openqueuecontrol(base.c_str(), 0);
    ASSERT_NE(f, nullptr);
    reading r = readone(f);
    EXPECT_EQ(r.result, 1);
    EXPECT_EQ(r.notdue, 0);
    // The wait between attempts, here next minus first: (now - 1) - (now - 2) = 1.
    EXPECT_EQ(r.elapsed, 1u);
    EXPECT_EQ(r.sender, "");
    // A failed attempt: due again 60 s after the first attempt.
    EXPECT_EQ(store.updateretry(f, 0, 0), 1);
    // The update leaves the file at the start of the same line, so this reads it again. The wait
    // is now row 1 of the table, and first attempt + 60 is still ahead.
    r = readone(f);
    EXPECT_EQ(r.notdue, 1);
    EXPECT_EQ(r.elapsed, 60u);
    // The last argument finishes the line regardless of how many attempts remain.
    EXPECT_EQ(store.updateretry(f, 0, 1), 1);
    r = readone(f);
    EXPECT_EQ(r.final, 1);
    EXPECT_EQ(r.notdue, 1);

    r = readone(f); // already finished
    EXPECT_EQ(r.final, 1);
    EXPECT_EQ(r.notdue, 1);
    r = readone(f); // held for an hour
    EXPECT_EQ(r.notdue, 1);
    EXPECT_EQ(r.final, 0);
    r = readone(f); // hold passed: due at once, schedule starts now
    EXPECT_EQ(r.notdue, 0);
    EXPECT_EQ(r.elapsed, 0u);
    EXPECT_EQ(store.updateretry(f, q.holdtime, 0), 1);
    EXPECT_EQ(readone(f).elapsed, 60u);
    EXPECT_EQ(readone(f).result, 0);
    EXPECT_EQ(store.close(f), 1);

    std::string after = readfile(base + ".ctl");
    EXPECT_EQ(after.substr(0, 11), "0000000256:");
    // Four ten-digit fields and the three colons between them make 43 characters. Their fixed
    // width lets an update overwrite them in place without shifting the lines behind.
    EXPECT_EQ(after.substr(43, due.size() - 43), due.substr(43)); // only the first 43 characters change
    EXPECT_EQ(after.size(), (due + done + held + released).size());
}

TEST_F(queue, unfinishedlastlineisnotread)
{
    std::string base = makeentry({"full@x"});
    std::string ctl = readfile(base + ".ctl");
    // Cutting four characters removes the newline and the tail ":-" with the "-" before it,
    // leaving a line that looks like an interrupted write.
    writefile(base + ".ctl", ctl + ctl.substr(0, ctl.size() - 4));
    storefile* f = store.openqueuecontrol(base.c_str(), 1);
    EXPECT_EQ(readone(f).recipient, "full@x");
    EXPECT_EQ(readone(f).result, 0);
    store.close(f);
}

TEST_F(queue, claimisexclusiveandreadersneverreleaseit)
{
    std::string base = makeentry({"r@x"});
    // Second argument 0 claims the entry for work, 1 only reads it. A claim fails with null while
    // another holder has the entry.
    storefile* claim = store.openqueuecontrol(base.c_str(), 0);
    ASSERT_NE(claim, nullptr);
    EXPECT_TRUE(exists(base + ".tmp"));
    EXPECT_FALSE(exists(base + ".ctl"));
    EXPECT_EQ(store.openqueuecontrol(base.c_str(), 0), nullptr);

    // A reader can still open a claimed entry, and its close must not rename the file, or the
    // claim would be lost while its owner is working.
    storefile* reader = store.openqueuecontrol(base.c_str(), 1);
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(readone(reader).recipient, "r@x");
    EXPECT_EQ(store.close(reader), 1);
    EXPECT_TRUE(exists(base + ".tmp")); // still claimed
    EXPECT_EQ(listing(1, 0), std::vector<std::string>{});
    EXPECT_EQ(listing(1, 1), std::vector<std::string>{base});

    EXPECT_EQ(store.close(claim), 1);
    EXPECT_TRUE(exists(base + ".ctl"));
    EXPECT_EQ(listing(1, 0), std::vector<std::string>{base});
    store.remove(base.c_str());
    EXPECT_EQ(store.openqueuecontrol(base.c_str(), 1), nullptr);
    EXPECT_EQ(store.openqueuecontrol(base.c_str(), 0), nullptr);
}

TEST_F(queue, tworunnersdelivereachlineonce)
{
    std::vector<std::string> bases;
    uint32_t now = queueclocknow();
    // The lines are formatted by hand because `makeentry` produces ones that are not due until a
    // second later.
    for (int i = 0; i < 40; i++) {
        // Due at once: written two seconds ago.
        queueline q;
        q.firstattempt = now - 2;
        q.nextattempt = now - 1;
        q.flags = queuesmtp;
        q.recipient = ("r" + std::to_string(i) + "@x").c_str();
        q.messageid = "m";
        bases.push_back(t.sub("WD" + std::to_string(i)));
        writefile(bases.back(), "msg");
        writefile(bases.back() + ".ctl", formatqueueline(q));
    }
    std::vector<pid_t> pids;
    // Three children race over the same 40 entries, each with its own store. Three passes let a
    // child return to entries that were claimed by another when it first tried.
    for (int c = 0; c < 3; c++) {
        pid_t pid = fork();
        if (pid == 0) {
            mailstore own;
            std::string out;
            for (int pass = 0; pass < 3; pass++) {
                stringlist l;
                own.listqueue(l, t.path.c_str(), 1, 0);
                stringlistiter it(l);
                refstring b;
                while (it.next(b)) {
                    storefile* f = own.openqueuecontrol(b, 0);
                    // Null here is normal: another child claimed the entry after this one listed
                    // it.
                    if (!f)
                        continue;
                    uint32_t h, fl, sz, el;
                    refstring s, r, id, e, o;
                    int nd, w, fi;
                    while (own.readqueueline(f, h, fl, sz, s, r, id, e, o, nd, w, fi, el)) {
                        if (nd)
                            continue;
                        out += std::string(r.c_str()) + "\n";
                        own.updateretry(f, h, 1);
                        // The update stepped back to the start of this line, so it is read once
                        // more to move on to the next.
                        own.readqueueline(f, h, fl, sz, s, r, id, e, o, nd, w, fi, el);
                    }
                    if (!own.close(f))
                        _exit(3);
                }
            }
            writefile(t.sub("out" + std::to_string(getpid())), out);
            // `_exit` skips the test framework's shutdown and the flushing of output buffers
            // copied from the parent.
            _exit(0);
        }
        pids.push_back(pid);
    }
    std::map<std::string, int> delivered;
    for (pid_t pid : pids) {
        EXPECT_TRUE(exitedcleanly(pid));
        std::string out = readfile(t.sub("out" + std::to_string(pid)));
        size_t at = 0;
        while (at < out.size()) {
            size_t nl = out.find('\n', at);
            delivered[out.substr(at, nl - at)]++;
            at = nl + 1;
        }
    }
    ASSERT_EQ(delivered.size(), 40u);
    // Exactly 40 recipients shows none was missed; a count of 1 each shows none was handled twice.
    for (auto& [recipient, times] : delivered)
        EXPECT_EQ(times, 1) << recipient;
}

// A child that does `work`, tells the parent, then waits to be killed.
pid_t holdinchild(const std::function<void()>& work)
{
    int fds[2];
    if (pipe(fds) != 0)
        return -1;
    pid_t pid = fork();
    if (pid == 0) {
        ::close(fds[0]);
        work();
        (void)!::write(fds[1], "x", 1);
        for (;;)
            pause();
    }
    ::close(fds[1]);
    // The read blocks until the child has finished its work. If the child exits early, closing its
    // end of the pipe ends the read as well, which works only because the parent has closed its
    // own write end.
    char c;
    (void)!::read(fds[0], &c, 1);
    ::close(fds[0]);
    return pid;
}

// SIGKILL gives the child no chance to clean up, so its `.tmp` file stays behind. Waiting ensures
// the process is gone before the test looks for stale claims.
void killchild(pid_t pid)
{
    kill(pid, SIGKILL);
    int status;
    waitpid(pid, &status, 0);
}

TEST_F(queue, recoverytellslivefromstaleclaims)
{
    setstoredebughook([](const char*) {});
    std::string live = makeentry({"live@x"});
    std::string idle = makeentry({"idle@x"});
    // The file is deliberately left open, so the claim lasts as long as the child process, not
    // just this lambda.
    pid_t runner = holdinchild([&] {
        mailstore own;
        if (!own.openqueuecontrol(live.c_str(), 0))
            _exit(1);
    });
    // A writer stopped between its writes and the commit.
    std::string written = t.sub("WDwriter");
    writefile(written, "msg");
    pid_t writer = holdinchild([&] {
        mailstore own;
        storefile* f = own.createqueuecontrol(written.c_str());
        own.writequeueline(f, 0, queuesmtp, 3, "", "w@x", "m", "", "");
        // Without the flush, the line could still sit in the stream's buffer and vanish with the
        // kill, leaving recovery nothing to read.
        fflush(f->stream);
    });
    std::set<std::string> all = {idle, live, written};

    // Nothing half-written is visible; live claims stay claimed.
    rearmqueuerecovery();
    std::vector<std::string> seen = listing(0, 1);
    EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()), all);
    EXPECT_TRUE(exists(live + ".tmp"));
    EXPECT_TRUE(exists(written + ".tmp"));
    EXPECT_FALSE(exists(written + ".ctl"));
    EXPECT_EQ(listing(0, 0), std::vector<std::string>{idle});

    killchild(runner);
    killchild(writer);
    EXPECT_EQ(listing(0, 0), std::vector<std::string>{idle}); // recovery happens once per process
    rearmqueuerecovery();
    seen = listing(0, 0);
    EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()), all);
    EXPECT_TRUE(exists(live + ".ctl"));
    storefile* f = store.openqueuecontrol(written.c_str(), 0);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(readone(f).recipient, "w@x");
    store.close(f);

    // With skiprecovery nothing is renamed.
    storefile* claimed = store.openqueuecontrol(idle.c_str(), 0);
    rearmqueuerecovery();
    // Only the two recovered entries are listed; `idle` stays hidden because it is claimed again.
    EXPECT_EQ(listing(1, 0).size(), 2u);
    store.close(claimed);
    setstoredebughook(nullptr);
}

TEST_F(queue, writerfailuresnevercommit)
{
    refstring base = t.sub("WDbad").c_str();
    storefile* f = store.createqueuecontrol(base);
    // The oversized recipient is refused, and the failure sticks to the file: the later close
    // returns 0 and no `.ctl` appears.
    EXPECT_EQ(store.writequeueline(f, 0, queuesmtp, 1, "", std::string(5000, 'r').c_str(), "m", "", ""), 0);
    setstoredebughook([](const char*) {});
    EXPECT_EQ(store.close(f), 0);
    setstoredebughook(nullptr);
    EXPECT_FALSE(exists(t.sub("WDbad.ctl")));
    EXPECT_EQ(store.writequeueline(nullptr, 0, 0, 0, "", "r", "m", "", ""), 0);
    EXPECT_EQ(store.updateretry(nullptr, 0, 0), 0);
}

TEST_F(queue, remoterunrequests)
{
    storefile* f = store.queueremoterun(t.path.c_str(), "example.org");
    ASSERT_NE(f, nullptr);
    std::string base = f->name.c_str();
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(base.rfind(t.path + "/RQ", 0), 0u);
    EXPECT_EQ(store.close(f), 1);
    EXPECT_EQ(readfile(base + ".rmq"), "example.org\r\n");
    // Listing accepts the extension in either case but must match it whole, so `x.rmqx` is left
    // out.
    writefile(t.sub("RQ9.RMQ"), "");
    writefile(t.sub("RQ8.rmq"), "  other.net more\r\n");
    writefile(t.sub("x.rmqx"), "");
    stringlist l;
    store.listremotequeue(l, t.path.c_str());
    std::vector<std::string> listed = entries(l);
    std::set<std::string> got(listed.begin(), listed.end());
    EXPECT_EQ(got, (std::set<std::string>{base, t.sub("RQ8"), t.sub("RQ9")}));
    refstring domain;
    f = store.openremoterequest(t.sub("RQ8").c_str(), domain);
    // Leading blanks are skipped and the name ends at the next blank, so "more" is dropped.
    EXPECT_STREQ(domain.c_str(), "other.net");
    store.close(f);
    f = store.openremoterequest(t.sub("none").c_str(), domain);
    // `domain` still held "other.net", so this shows that a missing request clears it.
    EXPECT_TRUE(domain.isempty());
    store.close(f);
}

} // namespace
