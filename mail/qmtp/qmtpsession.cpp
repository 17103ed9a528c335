// The QMTP session: netstring framing, storing the message and delivering
// it to local inboxes.
#include "mail/qmtp/qmtpsession.h"

#include <algorithm>
#include <cstdio>
#include <ostream>

#include "core/configfile.h"
#include "core/listener.h"
#include "core/locks.h"
#include "core/wirenumber.h"
#include "store/mailstore.h"

namespace {

// A length field: up to 10 digits and the ':'.
constexpr int maxlengthfield = 11;

} // namespace

// The terminator passed in is ignored: the base gets ':' so that readline ends on the colon
// readlength looks for.
qmtpsession::qmtpsession(mailstore* liststore, configfile* configuration, uint32_t socketflags,
                         char /*terminatorbyte*/)
    : session(liststore, configuration, socketflags, ':')
{
    if (store && config)
        store->sharedfs = config->SHAREDFS;
}

// Covers a session destroyed without onclose; after onclose it finds nothing left to drop.
qmtpsession::~qmtpsession()
{
    dropmessage();
}

int qmtpsession::onstart()
{
    session::onstart();
    return 1;
}

int qmtpsession::onclose()
{
    recipients.clear();
    dropmessage();
    session::onclose();
    return 1;
}

// Closes the temporary file before removing it, and clears handle and path so that a second call
// does nothing. readmessage clears the handle and deliver the path when they are done, so what is
// left here belongs to an unfinished message.
void qmtpsession::dropmessage()
{
    if (message) {
        store->close(message);
        message = nullptr;
    }
    if (!messagepath.isempty()) {
        store->remove(messagepath);
        messagepath = "";
    }
}

// After a broken netstring the start of the next one is unknown, so the session closes instead of
// answering. oninput passes the -1 straight on.
int qmtpsession::framingerror(const char* what)
{
    if (config->VERBOSE > 0)
        debuglog("QMTP " + peerhostname + ": " + what + ", connection closed");
    close();
    return -1;
}

// Reads one length field: "12:" gives value 12 and consumed 3. The colon is counted because a
// recipient list's length covers the framing of the netstrings inside it.
int qmtpsession::readlength(uint64_t& value, uint32_t& consumed)
{
    char field[maxlengthfield + 1];
    // 0: the peer closed, or eleven bytes held no ':'.
    int n = readline(field, maxlengthfield);
    if (n <= 0 || field[n - 1] != ':')
        return 0;
    // The cap of 4294967295 lets callers narrow the length to 32 bits without loss.
    if (!readdecimal(field, static_cast<size_t>(n - 1), 0xFFFFFFFFu, 10, value))
        return 0;
    consumed = static_cast<uint32_t>(n);
    return 1;
}

// Loops because one read may bring fewer bytes than asked for. A count of 0 succeeds without
// reading, which is how an empty sender or recipient passes.
bool qmtpsession::readexact(char* buffer, uint32_t count)
{
    uint32_t got = 0;
    while (got < count) {
        activitytime = now();
        int n = read(buffer + got, static_cast<int>(count - got));
        if (n <= 0)
            return false;
        got += static_cast<uint32_t>(n);
    }
    return true;
}

bool qmtpsession::readcomma()
{
    char c = 0;
    return readexact(&c, 1) && c == ',';
}

// Needs a length of at least 1, or `left` would wrap around; oninput refuses 0 first. False means
// the stream broke off. A message too big or a failed write only sets toobig or storefailed: the
// bytes are still consumed, so the framing stays in step and deliver can refuse each recipient.
bool qmtpsession::readmessage(uint64_t length)
{
    // The first byte is the message's line-end code (a line feed); it is not stored.
    char code;
    if (!readexact(&code, 1))
        return false;
    uint64_t left = length - 1;
    toobig = config->SIZELIMIT > 0 && left > config->SIZELIMIT;
    storefailed = 0;
    messagesize = 0;
    if (!toobig) {
        refstring queue = config->setting(&configsettings::QUEUE);
        message = store->newtempfile(messagepath, queue);
        if (!message) {
            debuglog("Could not create message file in '" + queue + "'");
            messagepath = "";
            storefailed = 1;
        }
    }
    // Store form: every line ends in CR LF and a line that begins with '.'
    // gets a second one, as the SMTP wire carries it.
    std::string out;
    // These two outlive each read, so a CR LF pair or a leading dot split between chunks is still
    // seen. The four bytes ".a", LF, "b" are stored as "..a", CR LF, "b", CR LF: messagesize 8.
    bool linestart = true;
    char previous = 0;
    while (left > 0) {
        uint32_t chunk = static_cast<uint32_t>(std::min<uint64_t>(left, sizeof data - 1));
        activitytime = now();
        int n = read(data, static_cast<int>(chunk));
        if (n <= 0)
            return false;
        left -= static_cast<uint64_t>(n);
        if (!message)
            continue;
        out.clear();
        for (int i = 0; i < n; ++i) {
            char c = data[i];
            if (linestart && c == '.')
                out += '.';
            if (c == '\n' && previous != '\r')
                out += '\r';
            out += c;
            linestart = c == '\n';
            previous = c;
        }
        if (store->write(message, out.data(), static_cast<int>(out.size())) != static_cast<int>(out.size()))
            storefailed = 1;
        messagesize += out.size();
    }
    if (message) {
        // Closes a last line that came without its line feed. An empty body leaves linestart true
        // and gets nothing added.
        if (!linestart) {
            if (store->write(message, "\r\n", 2) != 2)
                storefailed = 1;
            messagesize += 2;
        }
        // Synced to disk before any recipient is told "K".
        if (!store->close(message))
            storefailed = 1;
        // Cleared even after a failed close, so dropmessage does not close it again. The path
        // stays set for deliver.
        message = nullptr;
    }
    return true;
}

void qmtpsession::makemessageid()
{
    // Ids made within one second still differ: if the last used time is 100 and the clock still
    // says 100, this one takes 101.
    uint32_t t = now();
    if (t <= lastidtime)
        t = lastidtime + 1;
    lastidtime = t;
    char id[400];
    std::snprintf(id, sizeof id, "%08lX.%08lX@%s", static_cast<unsigned long>(t),
                  static_cast<unsigned long>(sessionnumber), localhostname.c_str());
    messageid = id;
}

// Each call takes one netstring, or the list's length alone, and moves the state on: message,
// sender, list, then a recipient per call. The call that fills the list delivers and goes back to
// statemessage, ready for another message on the same connection.
int qmtpsession::oninput()
{
    activitytime = now();
    uint64_t length = 0;
    uint32_t fieldbytes = 0;
    if (!readlength(length, fieldbytes)) {
        // Between messages the client ends the connection by closing it.
        if (state == statemessage && connected && pendingcount() == 0) {
            close();
            return -1;
        }
        return framingerror("bad netstring length");
    }
    if (owner)
        owner->countrequest();

    switch (state) {
    case statemessage:
        // The line-end code is part of the length: an empty one is no message.
        if (length == 0)
            return framingerror("empty message");
        recipients.clear();
        if (!readmessage(length) || !readcomma())
            return framingerror("message netstring broken");
        state = statesender;
        return 1;

    case statesender:
        // The length is tested before the read because the address goes into the `data` buffer.
        if (length > maxaddress || !readexact(data, static_cast<uint32_t>(length)) || !readcomma())
            return framingerror("sender netstring broken");
        sender = refstring(data, static_cast<unsigned>(length));
        state = statelist;
        return 1;

    case statelist:
        // The shortest list holds one empty recipient: "0:,".
        if (length < 3)
            return framingerror("empty recipient list");
        // Only the list's length is consumed here; its content follows as netstrings of its own,
        // one per call.
        listlength = length;
        listread = 0;
        state = staterecipient;
        return 1;

    default: {
        listread += fieldbytes + length + 1;
        if (length > maxaddress || listread > listlength || !readexact(data, static_cast<uint32_t>(length)) ||
            !readcomma())
            return framingerror("recipient netstring broken");
        if (recipients.count() >= maxrecipients)
            return framingerror("too many recipients");
        recipients.pushback(refstring(data, static_cast<unsigned>(length)));
        if (listread < listlength)
            return 1;
        // The recipients fill the list exactly; its own ',' ends it.
        if (!readcomma())
            return framingerror("recipient list not closed");
        makemessageid();
        int failures = 0;
        refstring failed;
        std::string answers;
        deliver(failures, failed, answers);
        state = statemessage;
        // Deliveries already made stand even when the answers cannot be sent.
        if (write(answers.data(), static_cast<int>(answers.size())) != static_cast<int>(answers.size())) {
            close();
            return -1;
        }
        return 1;
    }
    }
}

// Tries each recipient by itself and appends exactly one answer for each, in list order, since the
// client matches answers to recipients by position. "D" refuses for good, "Z" asks for a later
// try. Returns how many were delivered.
int qmtpsession::deliver(int& failures, refstring& failed, std::string& answers)
{
    failures = 0;
    failed = "";
    answers.clear();
    int delivered = 0;
    // Passed to the store by pointer and read back after delivery. It starts at 1 only for a
    // single recipient: moving the file would leave nothing to copy for the next one.
    int moved = recipients.count() == 1 ? 1 : 0;
    bool movedin = false;
    // One netstring per recipient: "Kok <time>", "Derr <time> <reason>", "Zerr ...".
    auto answer = [&answers](const char* code, const char* reason) {
        // The length is that of the text without the comma: "Kok 1700000000" has 14 characters and
        // goes out as "14:Kok 1700000000,".
        char text[200];
        int n = std::snprintf(text, sizeof text, "%s %lu%s%s", code, static_cast<unsigned long>(now()),
                              *reason ? " " : "", reason);
        char head[16];
        std::snprintf(head, sizeof head, "%d:", n);
        answers += head;
        answers += text;
        answers += ',';
    };
    auto refuse = [&failures, &failed](const refstring& recipient) {
        if (!failed.isempty())
            failed += ',';
        failed += recipient;
        ++failures;
    };

    stringlistiter it(recipients);
    refstring recipient;
    while (it.next(recipient)) {
        if (toobig) {
            refuse(recipient);
            answer("Derr", "message too big");
            continue;
        }
        if (storefailed || messagepath.isempty()) {
            refuse(recipient);
            answer("Zerr", "could not store the message");
            continue;
        }
        // Account names ignore case; their directories carry the lower-cased name.
        refstring account = localpartof(recipient).replacechar('|', '@');
        account.lower();
        if (account.isempty() || config->userexists(account) <= 0) {
            {
                // The inner block releases the log lock before the loop goes on.
                lockguard g(12);
                config->log(0) << "Could not deliver to '" << recipient << "'\n" << std::flush;
            }
            refuse(recipient);
            answer("Derr", "could not deliver");
            continue;
        }
        refstring dir;
        config->getmailboxdir(dir, account);
        uint64_t quota = 0;
        uint32_t when = 0;
        uint64_t used = store->getusage(dir, account, "inbox", quota, when);
        // The mailbox's own quota wins, then the account's limit; 0 from both means no limit. With
        // 900 bytes used and a limit of 1000, a stored size of 100 still fits and 101 is refused.
        if (quota == 0)
            quota = config->getmboxlimit(account);
        if (quota != 0 && messagesize + used > quota) {
            {
                lockguard g(12);
                config->log(0) << "Mailbox full '" << account << "'\n" << std::flush;
            }
            refuse(recipient);
            answer("Derr", "mailbox full");
            continue;
        }
        refstring path;
        store->deliver(path, messagepath, dir, account, "inbox", 1, messageid, &moved);
        if (path.isempty()) {
            {
                lockguard g(12);
                config->log(0) << "Could not deliver to '" << recipient << "'\n" << std::flush;
            }
            refuse(recipient);
            // Not committed: the client keeps the message and tries again.
            answer("Zerr", "could not deliver");
            continue;
        }
        if (moved)
            movedin = true;
        ++delivered;
        clearcache(account + "\\" + "inbox");
        answer("Kok", "");
    }
    // The file went into the one inbox, or it is still ours to remove.
    if (!messagepath.isempty() && !movedin)
        store->remove(messagepath);
    // With the path empty, dropmessage has nothing to remove when the session closes.
    messagepath = "";
    return delivered;
}
