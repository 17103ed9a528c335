// APPEND: a message from the client stored into a folder. The size is
// judged before the client is asked for the literal; the message is read
// into a temporary file and enters the folder whole (synced, renamed) only
// once every byte has arrived.
#include <cstdio>
#include <cstring>
#include <sys/stat.h>

#include "core/configfile.h"
#include "mail/imap/imapflagwords.h"
#include "mail/imap/imapsession.h"
#include "mail/imap/imaptext.h"
#include "store/mailstore.h"

namespace {

// Largest message APPEND takes whatever the settings say.
constexpr uint64_t maxappend = 256ull * 1024 * 1024;

} // namespace

bool imapsession::cmdappend()
{
    // The message's literal; one sent without waiting for a "+" is consumed
    // when the command is refused, so its bytes never run as commands.
    uint64_t length = 0;
    bool synchronizing = true;
    size_t at = 0;
    bool literal = imapliteral(command, length, synchronizing, at);
    auto refuse = [&](const char* text) {
        tagged(text);
        if (literal && !synchronizing)
            skipliterals(length);
        return true;
    };
    std::string args;
    if (!argumenttext(args))
        return refuse("BAD argument too long");
    refstring name;
    const char* p = args.c_str();
    int got = takemailbox(name, p);
    if (got <= 0) {
        refusedargument(got, "APPEND");
        if (literal && !synchronizing)
            skipliterals(length);
        return true;
    }
    if (readonlyname(name))
        return refuse("NO APPEND read-only directory");
    std::string rest = p;
    uint32_t flags_ = 0;
    if (!rest.empty() && rest[0] == '(') {
        size_t close_ = rest.find(')');
        flags_ = imapflagbits(rest.substr(0, close_));
        rest = close_ == std::string::npos ? "" : rest.substr(close_ + 1);
    }
    if (!literal)
        return refuse("BAD APPEND invalid literal");
    refstring root = mailboxroot(name), dir;
    struct stat st;
    if (!store->folderpath(dir, root, user, name, 0) || ::stat(dir.c_str(), &st) != 0)
        return refuse("NO [TRYCREATE] APPEND failed");
    // Judged before the "+": a client never sends bytes that cannot be kept.
    bool own = name.c_str()[0] != '#';
    uint64_t quota = 0;
    uint64_t used = own ? readusage(mailboxdir, quota) : 0;
    if (own && quota == 0)
        quota = config->getmboxlimit(user);
    if ((config->SIZELIMIT > 0 && length > config->SIZELIMIT) || length > maxappend)
        return refuse("NO [TOOBIG] APPEND failed - message too large");
    if (own && quota > 0 && used + length > quota)
        return refuse("NO [OVERQUOTA] APPEND failed - exceeded quota");

    char line[128];
    if (synchronizing) {
        std::snprintf(line, sizeof line, "+ Ready for %llu bytes of literal data\r\n",
                      static_cast<unsigned long long>(length));
        reply(line);
    }

    refstring temp;
    storefile* f = store->newtempfile(temp, dir);
    // The stored form keeps SMTP's transparency: a line that begins with
    // '.' gets one more.
    bool linestart = true, writefailed = f == nullptr;
    std::string out;
    bool complete = readliteral(length, [&](const char* in, int n) {
        out.clear();
        for (int i = 0; i < n; i++) {
            if (linestart && in[i] == '.')
                out += '.';
            out += in[i];
            linestart = in[i] == '\n';
        }
        if (!writefailed && store->write(f, out.data(), static_cast<int>(out.size())) != static_cast<int>(out.size()))
            writefailed = true;
    });
    int closed = f ? store->close(f) : 0;
    if (!complete) {
        // The connection broke off: nothing of the message stays.
        if (!temp.isempty())
            store->remove(temp);
        hangup();
        return true;
    }
    // Only the line end of the command follows the literal.
    int n = readrawline(config->TIMEOUT);
    if (n <= 0 || std::strspn(linebuffer, "\r\n") != static_cast<size_t>(n)) {
        if (!temp.isempty())
            store->remove(temp);
        if (n <= 0) {
            hangup();
            return true;
        }
        // A literal the rest announces is dropped too: its bytes must never
        // run as commands.
        tagged("BAD APPEND takes one message");
        uint64_t next = 0;
        if (imapliteral(linebuffer, next, synchronizing, at) && !synchronizing)
            skipliterals(next);
        return true;
    }
    if (writefailed || !closed) {
        if (!temp.isempty())
            store->remove(temp);
        tagged("NO APPEND failed");
        return true;
    }
    char messageid[128];
    std::snprintf(messageid, sizeof messageid, "%08lX.%08lX@%s", static_cast<unsigned long>(now()),
                  static_cast<unsigned long>(sessionnumber), localhostname.c_str());
    refstring path;
    int moved = 1;
    store->deliver(path, temp, root, user, name, 0, messageid, &moved);
    if (!moved || path.isempty())
        store->remove(temp);
    if (path.isempty()) {
        tagged("NO APPEND failed");
        return true;
    }
    storefile* status = store->openstatus(path, 0);
    uint32_t word = 0, arrival = 0, size = 0, uid = 0;
    refstring id;
    if (store->readstatusheader(status, word, arrival, size, uid, id)) {
        if ((flags_ & 2) && name.c_str()[0] == '#')
            store->adduserflags(status, user);
        store->setstatusword(status, flags_ | (word & 1));
    }
    // The store's delivery counted the message into the usage.
    store->close(status);
    uint32_t validity = 0;
    store->readuidstate(validity, root, user, name);
    std::snprintf(line, sizeof line, "OK [APPENDUID %lu %lu] APPEND completed", static_cast<unsigned long>(validity),
                  static_cast<unsigned long>(store->uidofpath(path)));
    clearcache(ownerkey(name));
    // Into the selected mailbox: the client hears of it at once.
    std::string news;
    if (selected && name == mailbox) {
        listedgeneration = changecount(ownerkey(mailbox));
        news = mailboxstatus(1);
    }
    reply(news + tag + " " + line + "\r\n");
    return true;
}
