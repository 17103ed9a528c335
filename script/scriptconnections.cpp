// Connection actions: a script's own TCP and UDP connections and listening
// sockets, reads and writes on the current connection, and the Basic
// authorization check of a page. Every wait ends at the run's deadline.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/configbase.h"
#include "core/netsocket.h"
#include "core/session.h"
#include "platform/neterrno.h"
#include "script/argpattern.h"
#include "script/scriptactions.h"
#include "script/scriptengine.h"

namespace {

// Seconds a connection made by an action waits for its peer.
constexpr int connectiontimeout = 300;
// Waits are cut into slices so that a cancel is seen soon.
constexpr int64_t slicems = 200;

refstring firstfield(const char* text, const char* pattern)
{
    std::vector<refstring> f;
    argpattern(text, pattern, f);
    return f[0];
}

// Milliseconds a wait may last: `seconds` (negative: no bound of its own)
// cut to what is left of the run; -1 when neither bounds it.
int64_t allowance(scriptengine& e, int seconds)
{
    int64_t left = e.millisecondsleft();
    if (seconds < 0)
        return left;
    int64_t own = int64_t{seconds} * 1000;
    return left < 0 ? own : std::min(left, own);
}

// Calls wait(seconds, microseconds) in slices until it answers non-zero:
// true then (also for an error, which the following operation reports);
// false when the allowance ran out or the run ended.
bool waitready(scriptengine& e, int64_t allowancems, const std::function<int(int, int)>& wait)
{
    auto start = std::chrono::steady_clock::now();
    int64_t runleft = e.millisecondsleft();
    bool runbound = runleft >= 0 && allowancems >= 0 && runleft <= allowancems;
    for (;;) {
        if (e.expired())
            return false;
        int64_t slice = slicems;
        if (allowancems >= 0) {
            int64_t spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
            slice = std::clamp<int64_t>(allowancems - spent, 0, slicems);
        }
        if (wait((int)(slice / 1000), (int)(slice % 1000) * 1000) != 0)
            return true;
        if (allowancems >= 0 && slice < slicems) {
            // The run's own limit ended the wait: the script's next line
            // must find it passed (it may be a millisecond off).
            while (runbound && !e.expired())
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            return false;
        }
    }
}

void seterrno(scriptengine& e, double value)
{
    e.setvar("_ERRNO", formatnumber(value == 0 ? 0.0 : value)); // never "-0"
}

// A socket's time-out for an operation that should end with the run: at
// most `seconds`, at least 1.
int boundedseconds(scriptengine& e, int seconds)
{
    int64_t left = e.millisecondsleft();
    if (left < 0)
        return seconds;
    return (int)std::clamp<int64_t>((left + 999) / 1000, 1, seconds);
}

int connectwith(scriptengine& e, const char* text, const char* pattern, uint32_t flags)
{
    std::vector<refstring> f;
    argpattern(text, pattern, f);
    e.replaceconnection(nullptr);
    clientsocket* s = new clientsocket(flags, '\n');
    s->timeout = boundedseconds(e, connectiontimeout);
    int r = s->connect(e.prepared(f[0]), e.prepared(f[1]));
    s->timeout = connectiontimeout;
    e.replaceconnection(s);
    if (r > 0) {
        seterrno(e, 0);
    } else {
        seterrno(e, -(double)r);
        e.exitstatus = 1;
    }
    return 0;
}

int serverwith(scriptengine& e, const char* text, const char* pattern, uint32_t flags)
{
    e.replaceconnection(nullptr);
    refstring port = e.prepared(firstfield(text, pattern));
    delete e.listener;
    e.listener = new listensocket(port.c_str(), flags, '\n');
    seterrno(e, 0);
    return 0;
}

} // namespace

void scriptengine::replaceconnection(netsocket* next)
{
    if (ownconnection) {
        ownconnection->close();
        delete ownconnection;
    }
    ownconnection = next;
    connection = next;
    replacedsession = 1;
}

void scriptengine::releaseconnections()
{
    if (ownconnection) {
        ownconnection->close();
        delete ownconnection;
        ownconnection = nullptr;
    }
    delete listener;
    listener = nullptr;
    if (replacedsession) {
        connection = boundsession;
        replacedsession = 0;
    }
}

// Writes a value to the current connection (`out`); a failure closes it.
// An empty value on a connection the script made counts as a failed write
// of 0 bytes; on the session's page connection it is left as nothing to do.
void writeconnection(scriptengine& e, scriptoutput* out, const refstring& value)
{
    int written;
    if (value.isempty())
        written = e.connection && e.connection == e.ownconnection ? 0 : 1;
    else
        written = out->write(value.c_str(), (int)value.length());
    seterrno(e, written > 0 ? 0 : -(double)written);
    if (written <= 0 && e.connection)
        e.connection->close();
}

// One line of at most 1023 bytes from the connection into the variable.
int readconnection(scriptengine& e, const refstring& name)
{
    netsocket* c = e.connection;
    auto fail = [&](double number) {
        seterrno(e, number);
        if (c)
            c->close();
        e.setvar(name, "");
        return 0;
    };
    if (!c)
        return fail(-1);
    if (!c->connected)
        return fail(wsaenotconn);
    int64_t allowed = allowance(e, c->timeout);
    auto start = std::chrono::steady_clock::now();
    if (!waitready(e, allowed, [c](int s, int us) { return c->waitinput(s, us); }))
        return fail(-1);

    // The rest of the line may take what is left of the wait, no more.
    int savedtimeout = c->timeout;
    int64_t saveddeadline = c->deadline;
    if (allowed >= 0) {
        int64_t spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        c->timeout = (int)std::max<int64_t>((allowed - spent + 999) / 1000, 1);
        c->startdeadline();
    }
    char line[1023];
    int r = c->readline(line, (int)sizeof line);
    if (r == 0 && c->linetoolong)
        r = (int)sizeof line;
    c->timeout = savedtimeout;
    c->deadline = saveddeadline;
    if (r == -1)
        return fail(-1);
    if (r <= 0)
        return fail(-(double)r);
    seterrno(e, 0);
    e.setvar(name, refstring(line, (unsigned)r));
    return 0;
}

int isconnectedaction(scriptengine& e, const char* text)
{
    refstring name = firstfield(text, "isconnected($%255[^)])");
    bool open = e.connection ? e.connection->connected != 0 : e.connectionoutput() != nullptr;
    e.setvar(name, open ? "1" : "0");
    return 0;
}

int disconnectaction(scriptengine& e, const char*)
{
    if (e.connection)
        e.connection->close();
    return 0;
}

int tcpconnectaction(scriptengine& e, const char* text)
{
    return connectwith(e, text, "tcpconnect(%255[^,], %255[^)]", 0);
}

int udpconnectaction(scriptengine& e, const char* text)
{
    return connectwith(e, text, "udpconnect(%255[^,], %255[^)]", netsocket::datagramflag);
}

int tcpserveraction(scriptengine& e, const char* text)
{
    return serverwith(e, text, "tcpserver(%255[^)]", 0);
}

int udpserveraction(scriptengine& e, const char* text)
{
    return serverwith(e, text, "udpserver(%255[^)]", netsocket::datagramflag);
}

// Waits for the next peer, at most until the run's deadline.
int acceptaction(scriptengine& e, const char*)
{
    e.replaceconnection(nullptr);
    listensocket* l = e.listener;
    netsocket* peer = nullptr;
    if (l->accepthandle != -1 &&
        waitready(e, allowance(e, -1), [l](int s, int us) { return waitsocket(l->accepthandle, netsocket::waitread, s, us); }))
        peer = l->accept();
    if (!peer) {
        seterrno(e, -1);
        e.exitstatus = 1;
        return 0;
    }
    peer->timeout = connectiontimeout;
    e.replaceconnection(peer);
    seterrno(e, 0);
    return 0;
}

int timeoutaction(scriptengine& e, const char* text)
{
    int seconds = leadinginteger(e.prepared(firstfield(text, "timeout(%1023[^)]")).c_str());
    if (e.connection)
        e.connection->timeout = seconds;
    return 0;
}

// The Basic authorization check of a page whose script writes its own
// status line: the request's user and password against the accounts.
int authaction(scriptengine& e, const char*)
{
    bool accepted = !e.user.isempty() && e.config && e.config->checkpassword(e.user, e.password);
    refstring reply;
    if (accepted) {
        reply = "HTTP/1.1 200 OK\r\n";
        e.status = 200;
    } else {
        // The realm is the request's host: nothing in it may end the quoted text or the line.
        std::string realm;
        for (const char* p = e.realm.c_str(); *p; p++)
            if ((unsigned char)*p >= 0x20 && *p != 0x7f && *p != '"' && *p != '\\')
                realm += *p;
        reply = refstring("HTTP/1.0 401 AUTHORIZATION NEEDED\r\nConnection: close\r\nWWW-Authenticate: Basic realm=\"") +
                realm.c_str() + "\"\r\nContent-Type: text/html\n\n401 AUTHORIZATION NEEDED\n";
        e.status = 401;
    }
    if (scriptoutput* out = e.connectionoutput())
        out->write(reply.c_str(), (int)reply.length());
    if (e.config && e.config->VERBOSE != 0)
        e.debuglog(reply);
    e.bytecount += reply.length();
    return accepted ? 0 : 1;
}
