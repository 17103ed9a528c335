/*
 * Runs a loop of pauses and passes on one thread; a pass walks the account list and moves each
 * account's messages from the remote mailbox to a local listener. The account's imap flag picks
 * both ends, the IMAP client with the APPEND sender or the POP3 client with the SMTP sender, and
 * pull drives them through their base types. These connections are members reused from account to
 * account, so pull leaves them disconnected when it returns. The stop flag is tested between
 * messages and between accounts, while stop also interrupts the connections.
 */
#include "mail/grabber/grabber.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <strings.h>

#include "core/configfile.h"
#include "core/listener.h"
#include "core/locks.h"
#include "script/scriptengine.h"
#include "store/crashpoint.h"

namespace {

// The tail of a longer list line is dropped, not read as another account.
constexpr size_t maxlistline = 1023;

// A folder name runs to the end of the options, so spaces inside it survive and only trailing
// blanks go.
std::string rest(const char* at)
{
    std::string v = at;
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t'))
        v.pop_back();
    return v;
}

} // namespace

grabber::grabber(mailstore* liststore, configfile* configuration, const refstring& port)
    : store(liststore), config(configuration), smtpport(port)
{
    auto tracer = [this](const refstring& line) { debug(std::string("GRABBER ") + line.c_str()); };
    for (protocolclient* c : std::initializer_list<protocolclient*>{&smtp, &append, &pop3, &imap})
        c->tracesink = tracer;
}

grabber::~grabber()
{
    // The thread works on the members, so it must have ended before they are destroyed.
    stop();
    join();
}

void grabber::stop()
{
    {
        // Setting the flag under the mutex keeps it from changing between pause's test and its
        // wait, where the notification would be lost.
        std::lock_guard<std::mutex> g(guard);
        stopflag.store(1);
    }
    wake.notify_all();
    for (protocolclient* c : std::initializer_list<protocolclient*>{&smtp, &append, &pop3, &imap})
        c->interrupt();
}

bool grabber::stopping() const
{
    return stopflag.load() != 0 || listener::shuttingdown();
}

bool grabber::pause(unsigned seconds)
{
    std::unique_lock<std::mutex> g(guard);
    // A fixed deadline on the steady clock: early wakeups do not lengthen the pause, and neither
    // do changes of the system time.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    // In steps: a program shutdown sets a flag without notifying us.
    while (!stopping()) {
        auto now = std::chrono::steady_clock::now();
        if (now >= until)
            return true;
        wake.wait_for(g, std::min<std::chrono::steady_clock::duration>(until - now, std::chrono::seconds(1)));
    }
    return false;
}

void grabber::debug(const std::string& line)
{
    config->log(1) << line << "\n";
}

bool grabber::parseline(const std::string& text, account& a)
{
    std::string line = text.substr(0, maxlistline);
    if (line.empty() || line[0] == '#' || std::isspace(static_cast<unsigned char>(line[0])))
        return false;
    char host[256] = "", user[256] = "", password[256] = "", recipient[256] = "", options[256] = "";
    if (std::sscanf(line.c_str(), "%255s %255s %255s %255s %255[^\r\n]", host, user, password, recipient, options) <
        4)
        return false;
    // Reset only once the four fields are present, so a refused line leaves the caller's account
    // as it was.
    a = account();
    // "host:port" reaches a server on another port than the protocol's own.
    std::string h = host;
    size_t colon = h.rfind(':');
    // Only digits after the last colon count as a port: "mail.example:1100" is split, while
    // "mail.example:" and "mail.example:abc" stay whole as host names.
    if (colon != std::string::npos && colon + 1 < h.size() &&
        h.find_first_not_of("0123456789", colon + 1) == std::string::npos) {
        a.port = h.substr(colon + 1).c_str();
        h.erase(colon);
    }
    a.host = h.c_str();
    a.user = user;
    a.password = password;
    a.recipient = recipient;
    a.imap = std::strstr(options, "-imap") != nullptr;
    a.keep = std::strstr(options, "-norm") != nullptr;
    if (const char* d = std::strstr(options, "-domain:")) {
        std::string v;
        for (d += 8; *d && *d != ' ' && *d != '\t'; d++)
            v += *d;
        a.domain = v.c_str();
    }
    const char* m = std::strstr(options, "-mbox:");
    const char* r = std::strstr(options, "-rmbox:");
    const char* l = std::strstr(options, "-lmbox:");
    // Just one of the three takes effect, in this order, because each value swallows the rest of
    // the line: "-rmbox:Work -lmbox:Old" asks for a remote folder named "Work -lmbox:Old". A
    // folder option therefore belongs last.
    if (m)
        a.remotefolder = rest(m + 6).c_str();
    else if (r)
        a.remotefolder = rest(r + 7).c_str();
    else if (l)
        a.localfolder = rest(l + 7).c_str();
    if (a.remotefolder.isempty())
        a.remotefolder = "INBOX";
    if (a.localfolder.isempty())
        a.localfolder = "INBOX";
    if (a.port.isempty())
        a.port = a.imap ? "143" : "110";
    return true;
}

refstring grabber::localhost() const
{
    refstring bind = config->setting(&configsettings::BIND);
    if (bind.isempty() || bind.equals("0.0.0.0"))
        return "127.0.0.1";
    return bind;
}

refstring grabber::route(const account& a, const refstring& to)
{
    refstring address = extractaddress(to);
    config->getalias(address);
    const char* s = address.c_str();
    const char* at = std::strrchr(s, '@');
    if (at && !a.domain.isempty()) {
        std::string domain = at + 1;
        if (!domain.empty() && domain.front() == '[')
            domain.erase(0, 1);
        if (!domain.empty() && domain.back() == ']')
            domain.pop_back();
        refstring local(s, static_cast<unsigned>(at - s));
        if (strcasecmp(domain.c_str(), a.domain.c_str()) == 0 && !local.isempty() && config->userexists(local))
            return address;
    }
    return a.recipient;
}

int grabber::connectremote(const account& a, remotemailbox& client)
{
    int verbose = config->VERBOSE;
    client.trace = verbose > 1;
    // TLS whenever the remote offers it; its certificate must verify.
    client.starttlsflag = 1;
    // Both stay off through connecting, login and folder selection, and go on only when the
    // mailbox is ready for fetching. They are reset here because the same client object serves
    // later sessions.
    client.raw = 0;
    client.keepcr = 0;
    if (client.open(a.host, a.port, refstring(), 0) <= 0) {
        if (verbose > 1)
            debug(std::string("GRABBER: couldn't connect to '") + a.host.c_str() + ":" + a.port.c_str() + "'");
        client.disconnect();
        return -1;
    }
    if (client.login(a.user, a.password) <= 0) {
        debug(std::string("GRABBER: couldn't login to '") + a.host.c_str() + "' as '" + a.user.c_str() + "'");
        client.disconnect();
        return 0;
    }
    if (a.imap && client.selectfolder(a.remotefolder) <= 0) {
        debug(std::string("GRABBER: couldn't select '") + a.remotefolder.c_str() + "' at '" + a.host.c_str() + "'");
        client.disconnect();
        return 0;
    }
    client.raw = 1;
    client.keepcr = 1;
    return 1;
}

bool grabber::pull(const account& a)
{
    int verbose = config->VERBOSE;
    remotemailbox& client = a.imap ? static_cast<remotemailbox&>(imap) : static_cast<remotemailbox&>(pop3);
    mailsender& sender = a.imap ? static_cast<mailsender&>(append) : static_cast<mailsender&>(smtp);
    int connected = connectremote(a, client);
    // A refused login or folder counts as success here: the host answered, so pass goes on to its
    // other accounts.
    if (connected <= 0)
        return connected == 0;
    int count = client.count();
    if (count > 0 || verbose > 0)
        debug("GRABBER: There are " + std::to_string(count) + " messages waiting for " + a.host.c_str() + "/" +
              a.user.c_str());
    int batch = config->POPBATCH > 0 ? config->POPBATCH : defaultbatch;
    int left = 0;   // messages of this pass that stay remote (not posted)
    int marked = 0; // deletions that wait for the end of the remote session
    for (int n = 1; n <= count && !stopping(); n++) {
        if (client.fetch(n) < 0)
            break;
        refstring to = client.to(), from = client.from(), replyto = client.replyto(), subject = client.subject();
        if (!sender.isconnected()) {
            bool opened = a.imap ? sender.open(localhost(), config->setting(&configsettings::IMAP_PORT).isempty()
                                                                  ? refstring("143")
                                                                  : config->setting(&configsettings::IMAP_PORT),
                                               refstring(), 0) >= 1
                                 : sender.open(localhost(), smtpport, refstring(), 0) >= 1;
            if (!opened) {
                sender.disconnect();
                break;
            }
            if (a.imap) {
                // The remote account's user and password are used for the local login too, so
                // "-imap" needs the same pair on both sides.
                if (append.login(a.user, a.password) <= 0) {
                    debug(std::string("GRABBER: couldn't login to localhost as '") + a.user.c_str() + "'");
                    sender.disconnect();
                    break;
                }
                append.setfolder(a.localfolder);
            }
        }
        refstring recipient = route(a, to);
        int r = sender.send(from, replyto, recipient, subject, client.body(), client.bodylength(), refstring(),
                            refstring(), refstring(), refstring());
        // The message stays remote and is counted in left, which the renumbering after a batch
        // relies on. The next message opens a fresh local session.
        if (r <= 0) {
            debug(std::string("GRABBER: Could not post for ") + a.host.c_str() + "/" + a.user.c_str() + ", from='" +
                  from.c_str() + "', replyto='" + replyto.c_str() + "', to='" + recipient.c_str() + "'");
            sender.disconnect();
            left++;
            continue;
        }
        // The message is now accepted locally but not yet marked deleted remotely. Ending between
        // the two steps brings a duplicate on a later pass, not a loss.
        crashpoint("grab-posted");
        // Each message gets its own local session.
        sender.disconnect();
        if (verbose > 0)
            debug(std::string("GRABBER: '") + a.host.c_str() + "/" + a.user.c_str() + "' from='" + from.c_str() +
                  "', to='" + to.c_str() + " <== " + to.c_str() + "'");
        if (a.keep) {
            left++;
            continue;
        }
        if (client.deletemessage(n) <= 0)
            break;
        // After the last message no new session is needed, since the disconnect below the loop
        // commits what is still marked.
        if (++marked < batch || n == count)
            continue;
        // Deletions become final only when the remote session ends: ending
        // it every batch means a pass cut short posts again at most the
        // batch in flight, not everything it had posted.
        client.disconnect();
        marked = 0;
        if (connectremote(a, client) <= 0)
            return true;
        int remaining = client.count();
        // Nothing was removed (or as much arrived): leave the rest to the next pass.
        if (remaining < 0 || remaining >= count)
            break;
        count = remaining;
        // For example, with 50 messages, 2 left behind and 20 deleted, the new session shows 30.
        // Setting n to 2 makes the loop continue at 3, the first message not yet handled.
        n = left; // the ones that stay come first, in their order
    }
    // Every break ends up here, so deletions already marked are committed even when a later fetch
    // or post failed.
    client.disconnect();
    return true;
}

void grabber::pass()
{
    std::ifstream list(listpath, std::ios::binary);
    if (!list)
        return;
    smtp.rawmessage = 1;
    append.rawmessage = 1;
    smtp.trace = append.trace = config->VERBOSE > 1;
    std::string failedhost;
    std::string line;
    while (!stopping() && std::getline(list, line)) {
        account a;
        if (!parseline(line, a))
            continue;
        // Spares the other accounts of an unreachable host another connection attempt in this
        // pass. Only the latest failed host is remembered, so listing accounts of one host
        // together gives the most benefit.
        if (!failedhost.empty() && failedhost == a.host.c_str())
            continue;
        if (!pull(a))
            failedhost = a.host.c_str();
    }
    if (smtp.isconnected())
        smtp.disconnect();
    if (append.isconnected())
        append.disconnect();
}

uint32_t grabber::run()
{
    try {
        if (!pause(initialpause))
            return 0;
        while (!stopping()) {
            pass();
            // Read again after each pass, so a changed interval applies from the next pause on.
            int interval = config->POPINTERVAL;
            if (!pause(interval > 0 ? static_cast<unsigned>(interval) : defaultpause))
                break;
        }
    } catch (...) {
        // The handler sits outside the loop: an exception ends the thread for good, not just the
        // current pass.
        config->log(0) << "Exception handled, terminating GRABBER\n";
        leavealllocks();
    }
    return 0;
}
