// Local delivery of the SMTP session: server filters, a copy per local
// recipient, one queue entry for the remote ones, account filters and
// delivery reports.
//
// Every copy and the queue entry are committed (fsync and rename by the
// store) before anything runs that cannot be taken back (account filters,
// reports): when a commit fails, what was delivered is removed again and
// the session answers 451, so the sender retries and nothing is doubled.
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <mutex>
#include <ostream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "core/configfile.h"
#include "core/lists.h"
#include "core/locks.h"
#include "mail/smtp/smtpclient.h"
#include "mail/smtp/smtpsession.h"
#include "store/mailstore.h"
#include "store/queueline.h"
#include "platform/nativepath.h"

namespace {

// Held both where the override is written and where reportport reads it, so that no session copies
// the string while setreportport replaces it.
std::mutex reportportmutex;
// Empty means no override: reportport then takes the SMTP_PORT setting and, if that is empty too,
// port 25.
refstring reportportoverride;

// True only for a regular file, or a link that leads to one, because stat follows links. A
// directory of that name and a path that cannot be examined both give false.
bool fileexists(const refstring& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

} // namespace

// Setting an empty port removes the override again, as reportport tests the string for emptiness.
void smtpsession::setreportport(const refstring& port)
{
    std::lock_guard<std::mutex> g(reportportmutex);
    reportportoverride = port;
}

// Returns 0 as soon as one script returns 0, and the scripts after it do not run. No filters
// configured, or all of them run without a 0, gives 1. An exception also ends the run with 1, so a
// broken script does not hold up the mail but does skip the scripts behind it.
int smtpsession::runserverfilters()
{
    stringlist scripts;
    config->getsymbols(scripts, "/=FILTER");
    if (scripts.empty())
        return 1;
    script.setscript("", 0);
    refstring rootname = config->setting(&configsettings::ROOT);
    refstring defaultdomain = config->setting(&configsettings::DEFAULT);
    refstring path;
    while (scripts.popfront(path)) {
        try {
            script.loadmessage(messagepath, rootname, defaultdomain, 1, 0);
            if (script.runscript(messagepath, path) == 0)
                return 0;
        } catch (const std::exception&) {
            debuglog("Error during filter processing... '" + path + "'");
            return 1;
        } catch (...) {
            debuglog("Error during filter processing... '" + path + "'");
            return 1;
        }
    }
    return 1;
}

// Runs at most one script on the copy that is already in the mailbox; deliver calls it only once
// every commit has succeeded, because the copy it may remove cannot be brought back.
void smtpsession::runaccountfilter(const refstring& account, const refstring& domain, const refstring& delivered)
{
    if (config->getaccountstate(account) <= 1)
        return;
    // The string goes in as the look-up key and is the root directory afterwards. Domain
    // example.org and account alice give the key "example.org~alice/=USERROOT"; without such a
    // symbol, getuserrootdir supplies the directory.
    refstring root = domain + "~" + account + "/=USERROOT";
    if (!config->getsymbol(root))
        config->getuserrootdir(root, account);
    refstring dir = root + "/" + account;
    refstring file;
    // The order is the precedence: the first name that exists is used and the later ones are not
    // looked at.
    static const char* names[] = {"filter.wds", "default.wds", ".filter"};
    for (const char* n : names) {
        refstring candidate = nativepath((dir + "/" + n).c_str()).c_str();
        if (fileexists(candidate)) {
            file = candidate;
            break;
        }
    }
    if (file.isempty())
        return;
    try {
        script.setscript(dir, 1);
        script.loadmessage(delivered, account, domain, 0, 0);
        if (script.runscript(delivered, file) == 0)
            store->remove(delivered);
    } catch (...) {
        // The copy is already committed, so a failing filter leaves it in the mailbox. The
        // exception must stop here, as deliver still has filters and reports to run for the other
        // recipients.
        debuglog("Error during filter processing... '" + file + "'");
    }
}

// Shared by deliver and rcptdecision, so both measure the same inbox against the same limit. It
// returns the bytes used and fills in the mailbox directory and the quota; a quota of 0 means that
// the callers check nothing.
uint64_t smtpsession::mailboxusage(const refstring& account, refstring& dir, uint64_t& quota)
{
    config->getmailboxdir(dir, account);
    quota = 0;
    uint32_t when = 0;
    uint64_t used = store->getusage(dir, account, "inbox", quota, when);
    // A quota that comes with the usage figures wins; the account's configured limit counts only
    // when there is none.
    if (quota == 0)
        quota = config->getmboxlimit(account);
    return used;
}

// Returns the number of local copies plus one for the queue entry, however many remote recipients
// that holds. Two local recipients, one of them over quota, and three remote ones give 1 + 1 = 2,
// with failures at 1 and the refused recipient in errors. A full mailbox fails only its own
// recipient, whereas a failed commit undoes everything and returns 0.
int smtpsession::deliver(int& failures, refstring& errors, const refstring& mailbox, int& commitfailed)
{
    stringlist locals, remotes;
    // The recipients are taken out and the tables emptied first, so they are clear for the next
    // transaction on every way out.
    localrecipients.keys(locals);
    remoterecipients.keys(remotes);
    localrecipients.clear();
    remoterecipients.clear();

    bool hadremotes = !remotes.empty();
    // With a single local recipient and no queue entry, nobody else needs the message file, so the
    // store may move it instead of copying it. The store gets a pointer to this value, and the
    // clean-up further down goes by what it holds then.
    int moved = (locals.count() == 1 && !hadremotes) ? 1 : 0;
    int count = 0;
    failures = 0;
    commitfailed = 0;
    errors = "";

    // What is needed to undo a copy (path, directory, account) and, after the commits, to run the
    // account's filter and report.
    struct copy {
        refstring path, account, domain, directory;
    };
    std::vector<copy> delivered;

    refstring e;
    while (!commitfailed && locals.popfront(e)) {
        ++count;
        // Account names ignore case; their mailbox directory is the lower-cased
        // name, so Alice@ and alice@ reach one mailbox on a case-sensitive disk.
        refstring account = localpartof(e).replacechar('|', '@');
        account.lower();
        refstring domain = maildomain(e);
        refstring dir;
        uint64_t quota = 0;
        uint64_t used = mailboxusage(account, dir, quota);
        // A message that fills the mailbox exactly still fits: with quota 1000 and 900 used, size
        // 100 passes and 101 fails.
        bool fail = quota > 0 && used + size > quota;
        if (!fail) {
            refstring path;
            store->deliver(path, messagepath, dir, account, mailbox, 1, messageid, &moved);
            // An empty path is the store's sign that the copy was not committed. This ends the
            // loop and leads to the roll-back below.
            if (path.isempty()) {
                {
                    lockguard g(12);
                    config->log(0) << "Could not deliver to '" << e << "'\n" << std::flush;
                }
                commitfailed = 1;
                break;
            }
            delivered.push_back({path, account, domain, dir});
        } else {
            if (!errors.isempty())
                errors += ',';
            // Joined with commas, the form that failurereport takes apart again.
            errors += e;
            ++failures;
            --count;
        }
    }

    if (!commitfailed && hadremotes) {
        ++count;
        uint32_t hold = 0;
        if (!deferred.isempty()) {
            int64_t t = parsemaildate(deferred);
            // A result of zero or less means no hold. Cast directly, a negative time would become
            // a huge unsigned one: -1 would turn into 4294967295.
            hold = t > 0 ? static_cast<uint32_t>(t) : 0;
        }
        uint32_t lineflags = 0;
        if (body8bit)
            lineflags |= queue8bitmime;
        if (notifysuccess)
            lineflags |= queuenotifysuccess;
        if (retfull)
            lineflags |= queueretfull;
        if (notifynever)
            lineflags |= queuenotifynever;
        if (starttlsrequired)
            lineflags |= queuestarttls;
        // Only severaldomains without verp gives each recipient a line of its own; in the other
        // cases neighbouring recipients may share a group.
        bool grouped = verp || !severaldomains;
        // The message file was closed unsynced; its name is made durable
        // by the control file's directory sync.
        bool ok = store->syncfile(messagepath) != 0;
        // The control file is created only after the message itself is synced, so a queue entry
        // cannot outlive a crash that loses the message it names.
        storefile* control = ok ? store->createqueuecontrol(messagepath) : nullptr;
        ok = control != nullptr;
        std::vector<refstring> targets;
        std::vector<uint32_t> classes;
        refstring r;
        // Collected up front because the grouping below has to look at the class of the next
        // recipient.
        while (remotes.popfront(r)) {
            targets.push_back(r);
            // The route class, cut to 0 to 7, becomes one of the bits 24 to 31: class 2 sets bit
            // 26.
            classes.push_back(1u << (24 + (config->getrouteclass(maildomain(r)) & 7)));
        }
        // The grouped flag ties a line to the one after it. With classes 0, 0 and 2 only the first
        // line carries it, which makes one group of two and a single; the last line never has it.
        for (size_t i = 0; ok && i < targets.size(); ++i) {
            uint32_t f = lineflags | classes[i];
            if (config->isroute(maildomain(targets[i])))
                f |= queuerouted;
            // A group is handed to one runner: it never spans two route classes,
            // or a print recipient's runner would take an SMTP recipient too.
            if (grouped && i + 1 < targets.size() && classes[i + 1] == classes[i])
                f |= queuegrouped;
            if (!store->writequeueline(control, hold, f, static_cast<uint32_t>(size), sender, targets[i], messageid,
                                       envid, orcpt))
                ok = false;
        }
        // The file is closed even after a failed line, and a failing close counts as a failed
        // commit.
        if (control && !store->close(control))
            ok = false;
        if (!ok) {
            debuglog("Could not write queue entry '" + messagepath + "'");
            commitfailed = 1;
        }
    }

    if (commitfailed) {
        // Take back what was delivered: the sender will send it again.
        for (const copy& c : delivered) {
            store->remove(c.path);
            // The conversion to double comes before the minus sign, so the correction is truly
            // negative even if size is unsigned.
            store->addusage(c.directory, c.account, "inbox", -static_cast<double>(size), 1, 0);
        }
        // A moved file is itself the delivered copy, which the loop has just removed; otherwise it
        // still lies at messagepath.
        if (!(moved && !delivered.empty()))
            store->remove(messagepath);
        messagepath = "";
        return 0;
    }

    for (const copy& c : delivered) {
        clearcache(c.account + "\\" + mailbox);
        runaccountfilter(c.account, c.domain, c.path);
        if (notifysuccess)
            successreport(c.path, messageid, sender, c.account);
    }

    // No queue entry holds the file and no mailbox took it over.
    if (!hadremotes && !(moved && !delivered.empty()))
        store->remove(messagepath);
    // The file now belongs to the mailbox or the queue, or is gone, so the session must not reach
    // it by this name again.
    messagepath = "";
    return count;
}

namespace {

// The port of the local SMTP service that reports are handed to.
refstring reportport(configfile* config)
{
    std::lock_guard<std::mutex> g(reportportmutex);
    if (!reportportoverride.isempty())
        return reportportoverride;
    refstring p = config->setting(&configsettings::SMTP_PORT);
    return p.isempty() ? refstring("25") : p;
}

// A short write counts as a failure, so a cut-off report is not taken for a complete one.
bool sendtext(smtpclient& client, const std::string& text)
{
    return client.write(text.data(), static_cast<int>(text.size())) == static_cast<int>(text.size());
}

// Connects to the local service and sends the report's envelope to `to`;
// false (logged, and the client quit) when either fails.
bool startreport(configfile* config, smtpclient& client, const refstring& to, const refstring& original)
{
    client.verbose = config->VERBOSE;
    if (client.open("127.0.0.1", reportport(config), nullptr) <= 0) {
        lockguard g(12);
        config->log(0) << "Could not connect to 'localhost' to send report\n" << std::flush;
        return false;
    }
    // The empty sender marks the mail as a report. Should it bounce in turn, failurereport stops
    // at the empty sender, so no loop of reports can start.
    if (client.sendenvelope("", to, 0) <= 0) {
        {
            // Scoped so that lock 12 is released before quit talks to the server.
            lockguard g(12);
            config->log(0) << "Could not send report -> '" << to << "' (original message to '" << original
                           << "')\n" << std::flush;
        }
        client.quit();
        return false;
    }
    return true;
}

// The report's header and the opening of its first part; `outcome` is
// "success" or "failure".
std::string reporthead(configfile* config, const std::string& now, const std::string& b, const char* subject,
                       const refstring& to, const char* outcome)
{
    std::string t;
    t += "Date: " + now + "\r\n";
    t += std::string("From: Mail Delivery Subsystem <MAILER-DAEMON@") +
         config->setting(&configsettings::DEFAULT).c_str() + ">\r\n";
    t += "Message-Id: " + b + "\r\n";
    t += std::string("Subject: ") + subject + "\r\n";
    t += std::string("To: ") + to.c_str() + "\r\n";
    t += "MIME-Version: 1.0\r\n";
    t += "Content-Type: multipart/report; report-type=delivery-status; boundary=\"" + b + "\"\r\n";
    t += std::string("Auto-Submitted: auto-generated (") + outcome + ")\r\n";
    // The head ends inside the text of the first part. The callers add to that text, open each
    // further part with the same b and must close with it, or the parts fall apart for the reader.
    t += "\r\n--" + b + "\r\n\r\n";
    t += "The original message was received at " + now + " from " + to.c_str() + "\r\n\r\n";
    return t;
}

} // namespace

// Returns what readreply gives for the finished report, or 0 when there is no address to report
// to, the connection or envelope fails, or a write falls short.
int smtpsession::successreport(const refstring& deliveredfile, const refstring& id, const refstring& reportaddress,
                               const refstring& account)
{
    if (reportaddress.isempty())
        return 0;
    smtpclient client(*config);
    if (!startreport(config, client, reportaddress, account))
        return 0;
    std::string now = rfc1123date(time(nullptr)).c_str();
    std::string b = id.c_str();
    std::string t = reporthead(config, now, b, "Message has been delivered", reportaddress, "success");
    t += " ---- The following address was delivered to ----\r\n";
    t += std::string("  <") + account.c_str() + "> (recipent address accepted)\r\n\r\n";
    t += "Message was delivered to intended recipient\r\n\r\n";
    t += "--" + b + "\r\nContent-Type: message/delivery-status\r\n\r\n";
    t += std::string("Final-Recipient: RFC822; ") + account.c_str() + "\r\n";
    t += "Action: success\r\nStatus: 2.0.0\r\n";
    t += "Diagnostic-Code: smtp; 999 unknown\r\n";
    t += "Last-Attempt-Date: " + now + "\r\n\r\n";
    t += "--" + b + "\r\nContent-Type: message/rfc822\r\n\r\n";
    bool ok = sendtext(client, t);

    // The report is completed even when the file cannot be opened; its last part is then empty.
    storefile* f = store->openfile(deliveredfile, 1);
    if (f && store->good(f)) {
        // A value of 2 returns the whole message; other values return only the header, which ends
        // at the first blank line.
        if (notifysuccess == 2) {
            char block[1024];
            int n;
            while (ok && (n = store->read(f, block, sizeof block)) > 0)
                ok = client.write(block, n) == n;
        } else {
            char row[1024];
            int n;
            while (ok && (n = store->readline(f, row, sizeof row, '\n', 0)) > 0) {
                if (row[0] == '\r' || row[0] == '\n')
                    break;
                ok = client.write(row, n) == n;
            }
        }
    }
    if (f)
        store->close(f);
    ok = ok && sendtext(client, "\r\n--" + b + "--\r\n\r\n.\r\n");
    // Read only after everything was written: without the closing dot line the server is still
    // waiting for text and would send no answer.
    int answer = ok ? client.readreply() : 0;
    client.quit();
    return answer;
}

// An empty sender means the message was itself a report, and answering it could set two servers
// bouncing mail at each other.
void smtpsession::failurereport(const refstring& failed, const refstring& reason)
{
    if (sender.isempty() || notifynever)
        return;
    smtpclient client(*config);
    if (!startreport(config, client, sender, failed))
        return;
    std::string now = rfc1123date(time(nullptr)).c_str();
    std::string b = messageid.c_str();
    std::string t = reporthead(config, now, b, "Returned mail: Cannot send message - undeliverable", sender, "failure");
    t += " ---- The following addresses had delivery problems ----\r\n";
    refstring one;
    stringlist list;
    {
        // Splits at commas: "a,b" gives two entries, an empty string none, and a comma at the end
        // adds no empty entry.
        const char* p = failed.c_str();
        while (*p) {
            const char* comma = std::strchr(p, ',');
            std::string a = comma ? std::string(p, static_cast<size_t>(comma - p)) : std::string(p);
            list.pushback(a.c_str());
            p = comma ? comma + 1 : p + std::strlen(p);
        }
    }
    stringlistiter it(list);
    while (it.next(one))
        t += std::string("  <") + one.c_str() + "> (" + reason.c_str() + ")\r\n";
    t += "\r\nMessage could not be delivered to these recipients\r\n\r\n";
    t += "--" + b + "\r\nContent-Type: message/delivery-status\r\n\r\n";
    // The addresses are listed twice, once for people and once for programs; without the reset the
    // second loop would find the iterator at its end.
    it.reset();
    while (it.next(one)) {
        t += std::string("Final-Recipient: RFC822; ") + one.c_str() + "\r\n";
        // The codes are fixed to mailbox full, the one failure that deliver collects in errors.
        // The caller's reason appears only in the readable part.
        t += "Action: failed\r\nStatus: 5.2.2\r\n";
        t += "Diagnostic-Code: smtp; 552 mailbox full\r\n";
        t += "Last-Attempt-Date: " + now + "\r\n\r\n";
    }
    t += "--" + b + "--\r\n\r\n.\r\n";
    if (sendtext(client, t))
        client.readreply();
    client.quit();
}
