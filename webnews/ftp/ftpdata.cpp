// FTP data connections: the address commands (PORT, LPRT, EPRT), the
// passive commands (PASV, LPSV, EPSV) and the connection of a transfer.
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "core/configfile.h"
#include "core/locks.h"
#include "core/netsocket.h"
#include "core/wirenumber.h"
#include "core/servicelog.h"
#include "core/tlsconnection.h"
#include "webnews/ftp/ftpsession.h"

namespace {

// A data connection waits this long for its peer (reads and writes).
constexpr int datatimeout = 300;
// A passive port waits this long for the client to connect.
constexpr int passivewait = 60;

// The comma-separated numbers of an argument, each at most `maximum`;
// false on anything else.
bool numberlist(const std::string& text, std::vector<unsigned>& out, unsigned maximum)
{
    out.clear();
    size_t pos = 0;
    // The bound is inclusive, so the empty piece after a trailing comma, or an empty argument,
    // still goes through parsedecimal instead of being skipped. After the last number pos becomes
    // size + 1 and the loop ends.
    while (pos <= text.size()) {
        size_t comma = text.find(',', pos);
        if (comma == std::string::npos)
            comma = text.size();
        uint64_t v;
        if (!parsedecimal(text.data() + pos, comma - pos, v, maximum))
            return false;
        out.push_back(static_cast<unsigned>(v));
        pos = comma + 1;
    }
    return true;
}

// Reads four elements starting at `from` without a bounds check: the caller must have verified the
// length first, as cmdport does with 6 numbers from 0 and cmdlprt with 9 from 2.
std::string dotted(const std::vector<unsigned>& n, size_t from)
{
    return std::to_string(n[from]) + "." + std::to_string(n[from + 1]) + "." + std::to_string(n[from + 2]) + "." +
           std::to_string(n[from + 3]);
}

// LOW-HIGH of the PASVPORTS setting; false when unset or malformed.
bool passiverange(const refstring& text, unsigned& low, unsigned& high)
{
    std::string s = text.c_str();
    // "50000-50100" gives low 50000 and high 50100. Equal ends are allowed and mean a single port;
    // a low end of 0 is refused. The outputs are written only on success.
    size_t dash = s.find('-');
    uint64_t a, b;
    if (dash == std::string::npos || !parsedecimal(s.data(), dash, a, 65535) ||
        !parsedecimal(s.data() + dash + 1, s.size() - dash - 1, b, 65535) || a == 0 || a > b)
        return false;
    low = static_cast<unsigned>(a);
    high = static_cast<unsigned>(b);
    return true;
}

} // namespace

// Common end of PORT, LPRT and EPRT. It sends the reply itself, good or bad, so the callers ignore
// its result. A refused address leaves the earlier address, port and passive state as they were.
bool ftpsession::setdataaddress(const std::string& address, unsigned number)
{
    // Data goes only to the client itself: no bounce to a third host.
    if (number == 0 || number > 65535 || !(refstring(address.c_str()) == peeraddress)) {
        reply("500 Illegal data address: only the client's own address is taken\r\n");
        return false;
    }
    dataaddress = address.c_str();
    dataport = static_cast<int>(number);
    // An address command asks for an active connection from now on.
    passive = 0;
    closepassive();
    reply("200 ok\r\n");
    return true;
}

bool ftpsession::cmdport()
{
    std::vector<unsigned> n;
    if (!numberlist(argumentof(linebuffer), n, 255) || n.size() != 6) {
        reply("501 Syntax error in PORT\r\n");
        return true;
    }
    setdataaddress(dotted(n, 0), n[4] * 256 + n[5]);
    return true;
}

bool ftpsession::cmdlprt()
{
    std::vector<unsigned> n;
    std::string arg = argumentof(linebuffer);
    if (!numberlist(arg, n, 255) || n.size() < 2) {
        reply("501 Syntax error in LPRT\r\n");
        return true;
    }
    // The fixed numbers are the address family (4), the address length (4) and the port length
    // (2), as in 4,4,10,0,0,5,2,195,80. The size is tested before n[6] is read. A well-formed list
    // of another kind gets 522 rather than 501.
    if (n[0] != 4 || n.size() != 9 || n[1] != 4 || n[6] != 2) {
        reply("522 Long port failure\r\n");
        return true;
    }
    setdataaddress(dotted(n, 2), n[7] * 256 + n[8]);
    return true;
}

bool ftpsession::cmdeprt()
{
    // RFC 2428: <d>proto<d>address<d>port<d>, any printable delimiter; the
    // form without the leading delimiter is taken too.
    std::string arg = argumentof(linebuffer);
    std::string body = arg;
    char d = '|';
    if (!arg.empty() && !std::isdigit(static_cast<unsigned char>(arg[0]))) {
        d = arg[0];
        body = arg.substr(1);
    }
    std::vector<std::string> f;
    size_t pos = 0;
    while (pos <= body.size() && f.size() < 4) {
        size_t e = body.find(d, pos);
        if (e == std::string::npos)
            e = body.size();
        f.push_back(body.substr(pos, e - pos));
        pos = e + 1;
    }
    uint64_t proto, number;
    if (f.empty() || !parsedecimal(f[0].data(), f[0].size(), proto, 255)) {
        reply("501 Syntax error in EPRT\r\n");
        return true;
    }
    // The protocol is judged before the address and port, so a client asking for anything but 1
    // (IPv4) gets 522 even when the rest is unusable.
    if (proto != 1) {
        reply("522 Extended port failure - unknown network protocol\r\n");
        return true;
    }
    if (f.size() < 3 || !parsedecimal(f[2].data(), f[2].size(), number, 65535)) {
        reply("501 Syntax error in EPRT\r\n");
        return true;
    }
    setdataaddress(f[1], static_cast<unsigned>(number));
    return true;
}

// Returns the listening port, or 0 after it has sent the 425 itself, so the callers only add their
// reply on success. The old data connection and listener go first: a session holds at most one of
// each.
int ftpsession::openpassive()
{
    closedata();
    closepassive();
    refstring local = localip();
    unsigned low, high;
    if (passiverange(config->setting(&configsettings::PASVPORTS), low, high)) {
        unsigned span = high - low + 1;
        // Starts at a random port and wraps round, trying each port of the range once. With
        // 50000-50003 the span is 4, and a start of 2 tries 50002, 50003, 50000, 50001.
        unsigned start = static_cast<unsigned>(std::rand()) % span;
        for (unsigned i = 0; i < span; i++) {
            std::string text = std::to_string(low + (start + i) % span);
            tlslistener* l = new tlslistener(local.c_str(), text.c_str(), 0, '\n');
            if (l->handle != -1) {
                pasvlistener = l;
                break;
            }
            delete l;
        }
    } else {
        // Without a usable range, port 0 lets the system pick a free one; the real number is read
        // back from the listener at the end.
        tlslistener* l = new tlslistener(local.c_str(), "0", 0, '\n');
        if (l->handle != -1)
            pasvlistener = l;
        else
            delete l;
    }
    if (!pasvlistener) {
        reply("425 Can't open passive connection\r\n");
        return 0;
    }
    passive = 1;
    return pasvlistener->port;
}

bool ftpsession::cmdpasv()
{
    int passiveport = openpassive();
    if (passiveport) {
        std::string a = localip().c_str();
        for (char& c : a)
            if (c == '.')
                c = ',';
        char line[128];
        // The reverse of the sum in cmdport: port 50000 is sent as 195,80.
        std::snprintf(line, sizeof line, "227 Entering passive mode (%s,%u,%u)\r\n", a.c_str(),
                      static_cast<unsigned>(passiveport) >> 8, static_cast<unsigned>(passiveport) & 0xff);
        reply(line);
    }
    return true;
}

bool ftpsession::cmdlpsv()
{
    int passiveport = openpassive();
    if (passiveport) {
        std::string a = localip().c_str();
        for (char& c : a)
            if (c == '.')
                c = ',';
        char line[160];
        // The constants 4, 4 and 2 are the same family and length fields that cmdlprt expects, so
        // both long commands share one layout.
        std::snprintf(line, sizeof line, "228 Entering long passive mode (%d,%d,%s,%d,%u,%u)\r\n", 4, 4, a.c_str(), 2,
                      static_cast<unsigned>(passiveport) >> 8, static_cast<unsigned>(passiveport) & 0xff);
        reply(line);
    }
    return true;
}

bool ftpsession::cmdepsv()
{
    int passiveport = openpassive();
    if (passiveport) {
        char line[96];
        // Only the port is sent. The client connects to the address its control connection already
        // uses (RFC 2428).
        std::snprintf(line, sizeof line, "229 Entering extended passive mode (|||%u|)\r\n", static_cast<unsigned>(passiveport));
        reply(line);
    }
    return true;
}

// Returns 1 with `data` set, or 0 with `data` null. No reply is sent from here, so answering the
// client after a failure is left to the caller.
int ftpsession::opendata()
{
    closedata();
    if (passive) {
        if (!pasvlistener)
            return 0;
        // The deadline is fixed before the loop, so refused connections and early wake-ups use up
        // the wait instead of restarting it.
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(passivewait);
        while (!data && isrunning()) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                break;
            int ms = static_cast<int>(left.count());
            // The remaining time is split into seconds and microseconds: 59500 ms becomes 59 and
            // 500000. A timeout or an error goes round again, and the deadline ends the loop.
            if (waitsocket(pasvlistener->handle, netsocket::waitread, ms / 1000, (ms % 1000) * 1000) <= 0)
                continue;
            netsocket* c = pasvlistener->accept();
            if (!c)
                continue;
            // Only the client of this session may take its data port.
            if (!(c->peerip() == peeraddress)) {
                config->log(1) << "FTP passive connection from " << c->peerip().c_str() << " refused\n";
                delete c;
                continue;
            }
            data = static_cast<tlsconnection*>(c);
        }
        // A listener serves one transfer and closes whether or not the client came. `passive`
        // stays 1, so a second transfer without a new PASV fails at the null test above.
        closepassive();
        if (!data)
            return 0;
    } else {
        // The port is 0 from login until an address command is accepted.
        if (dataport == 0)
            return 0;
        tlsclientconnection* c = new tlsclientconnection(0, '\n');
        if (c->connect(dataaddress.c_str(), std::to_string(dataport).c_str()) <= 0) {
            delete c;
            return 0;
        }
        data = c;
    }
    data->timeout = datatimeout;
    return 1;
}

// Runs after opendata and leaves a clear connection untouched. The session takes the server side
// of the handshake even where it made the connection itself. On failure `data` is already deleted.
int ftpsession::securedata()
{
    if (!data)
        return 0;
    if (!protecteddata)
        return 1;
    data->setcapaths(config->setting(&configsettings::CAFILE), config->setting(&configsettings::CAPATH));
    refstring keyfile = config->setting(&configsettings::KEYFILE);
    refstring certfile = config->setting(&configsettings::CERTFILE);
    data->notickets = true;
    data->tlslog = config;
    int ok;
    {
        // The inner block limits the lock to the handshake; it is released before the failure path
        // runs.
        lockguard tlslock(14);
        ok = data->tlsaccept(keyfile, certfile, config->LEVEL, datatlsv1);
    }
    if (!ok) {
        debuglog("FTP data connection TLS failed");
        closedata();
        return 0;
    }
    return 1;
}

// Does nothing without an open connection, so callers need no test. Setting the pointer to null
// keeps a later call from deleting it twice.
void ftpsession::closedata()
{
    if (data) {
        data->close();
        delete data;
        data = nullptr;
    }
}

void ftpsession::closepassive()
{
    delete pasvlistener;
    pasvlistener = nullptr;
}
