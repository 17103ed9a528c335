// The CONNECT tunnel of the web session.
#include <atomic>
#include <string>
#include <unistd.h>

#include "core/configfile.h"
#include "core/listener.h"
#include "core/netsocket.h"
#include "webnews/proxy/byterelay.h"
#include "webnews/http/httpsession.h"
#include "webnews/proxy/proxypermission.h"
#include "webnews/proxy/proxytarget.h"

int httpsession::tunnel()
{
    // Only admitted clients get an answer at all; a TLS connection's bytes
    // cannot be relayed as they are.
    if (tlson || !proxyclientadmitted(config, peeraddress, peerhostname)) {
        endconnection();
        return 0;
    }
    busy = 1;
    status = 403;
    // The address checked is the one connected to.
    refstring dotted = resolvehost(refstring(connecthost.c_str()));
    if (!connectportallowed(config, refstring(connectport.c_str())) || dotted.equals("0.0.0.0") ||
        !proxytargetallowed(config, refstring(connecthost.c_str()), dotted))
        return refuse(403);

    // The outgoing side holds a place in the listener's count too.
    struct place {
        listener* owner = nullptr;
        ~place()
        {
            if (owner)
                owner->connections.fetch_sub(1);
        }
    } held;
    int r = 1;
    if (owner) {
        if (owner->connections.fetch_add(1) >= owner->maxconnections) {
            owner->connections.fetch_sub(1);
            r = 0;
        } else
            held.owner = owner;
    }
    clientsocket remote(0, '\n');
    if (config->TIMEOUT > 0)
        remote.timeout = config->TIMEOUT;
    if (r > 0)
        r = remote.connect(dotted, refstring(connectport.c_str()));
    if (r < 1) {
        debuglog(refstring(("Tunnel connect failed " + connecthost + ":" + connectport + ", " + std::to_string(r))
                               .c_str()));
        static const char failed[] =
            "HTTP/1.0 500\r\nConnection: close\r\n\r\n"
            "<html><head><title>500 SERVER ERROR</title></head><body><b>500 SERVER ERROR</b></body></html>";
        status = 500;
        keepalive = 0;
        sendall(failed, sizeof failed - 1);
        endrequest();
        endconnection();
        return 0;
    }
    status = 200;
    // In the pool the answer goes to the loop, which sends it before it
    // relays a byte.
    std::string open = version + " 200 OK\r\nConnection: Keep-Alive\r\nContent-Length: 0\r\n\r\n";
    if (!sendall(open)) {
        endconnection();
        return 0;
    }
    if (tracelevel > 2)
        debuglog(refstring(("Connected " + connecthost + ":" + connectport).c_str()));

    std::atomic<uint32_t> in{0}, out{0};
    // Bytes the client sent right behind its head go first.
    int early = static_cast<int>(inend - inbegin);
    if (early > 0) {
        if (remote.netsocket::write(inbuf.data() + inbegin, early) == early)
            in += static_cast<uint32_t>(early);
        else
            remote.disconnect();
        inbegin = inend = 0;
    }
    if (remote.connected && loopowner && plainsocket()) {
        // The loop relays it from here on; its place is held until then.
        tunnelfd = remote.handle;
        remote.handle = -1;
        remote.connected = 0;
        tunnelin = in.load();
        tunnelplace = held.owner;
        held.owner = nullptr;
        return 1;
    }
    if (remote.connected)
        relaybytes(handle, remote.handle, relaycounts{&in, &out}, [this] { return isrunning() != 0; });
    remote.disconnect();
    // Client to remote is in, remote to client out.
    bytesin += in.load();
    bytesout += out.load();
    bytesread += in.load();
    bytessent += out.load();
    keepalive = 0;
    endrequest();
    endconnection();
    return 0;
}

void httpsession::endtunnel(uint64_t in, uint64_t out)
{
    if (tunnelfd != -1)
        ::close(tunnelfd);
    tunnelfd = -1;
    if (tunnelplace)
        static_cast<listener*>(tunnelplace)->connections.fetch_sub(1);
    tunnelplace = nullptr;
    in += tunnelin;
    tunnelin = 0;
    // Client to remote is in, remote to client out.
    bytesin += in;
    bytesout += out;
    keepalive = 0;
    endrequest();
}
