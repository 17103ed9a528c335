/*
 * Joins an accepted client connection to a configured target and copies bytes between them.
 * onstart() finds the target, checks the client's permission, takes a place in the listener's
 * count and connects; oninput() then runs the whole relay in one call and closes both sides.
 * cancel() may come from another thread, so it reaches the outgoing side through remotehandle,
 * which remoteguard protects.
 */
#include "webnews/proxy/proxysession.h"

#include <cstdio>
#include <sys/socket.h>

#include "core/configfile.h"
#include "core/listener.h"
#include "store/mailstore.h"
#include "webnews/http/sitepermit.h"
#include "webnews/proxy/byterelay.h"

proxysession::proxysession(mailstore* liststore, configfile* configuration, uint32_t socketflags,
                           char terminatorbyte)
    : session(liststore, configuration, socketflags, terminatorbyte), remote(socketflags, terminatorbyte)
{
    // Known by their addresses, as web peers are: PERMIT and EXCLUDE decide.
    nolookup = 1;
}

proxysession::~proxysession()
{
    closeremote();
}

int proxysession::onstart()
{
    session::onstart();
    char portnumber[16];
    std::snprintf(portnumber, sizeof portnumber, "%d", localport());
    refstring key = refstring("_proxy_") + portnumber;
    char targethost[256] = "", targetport[256] = "";
    // getsymbol() replaces the key with its value, so _proxy_8080 set to mail:25 gives targethost
    // mail and targetport 25. The width 255 leaves room for the terminating null in each buffer.
    if (!config || !config->getsymbol(key) || std::sscanf(key.c_str(), "%255[^:]:%255s", targethost, targetport) != 2) {
        close();
        return 0;
    }
    // The target sees every forwarded client as this host: only clients the
    // web server itself would serve get through.
    static const std::string global[1] = {""};
    if (!sitepermits(*this, global, 1)) {
        if (config->VERBOSE > 1)
            debuglog(peeraddress + " Forwarding refused");
        close();
        return 0;
    }
    if (owner) {
        // fetch_add returns the count before this connection: with a limit of 10, an old value of
        // 9 gets in, while 10 is undone and refused.
        if (owner->connections.fetch_add(1) >= owner->maxconnections) {
            owner->connections.fetch_sub(1);
            std::snprintf(portnumber, sizeof portnumber, "%d", owner->maxconnections);
            debuglog(refstring("Ignore forwarded connection, max connections = ") + portnumber);
            close();
            return 0;
        }
        remotecounted = 1;
    }
    if (config->TIMEOUT > 0)
        remote.timeout = config->TIMEOUT;
    int r = remote.connect(targethost, targetport);
    if (r > 0) {
        std::lock_guard<std::mutex> g(remoteguard);
        remotehandle = remote.handle;
    }
    if (r <= 0) {
        if (config->VERBOSE > 1)
            debuglog(peerhostname + " Cannot forward to " + refstring(targethost) + ":" + targetport);
        closeremote();
        close();
        return 0;
    }
    return 1;
}

int proxysession::oninput()
{
    activitytime = now();
    if (!connected || !remote.connected) {
        closeremote();
        close();
        return 0;
    }
    // Client to target counts as read, target to client as sent.
    relaycounts counts{&bytesread, &bytessent};
    relaybytes(handle, remote.handle, counts, [this] { return isrunning() != 0; });
    closeremote();
    close();
    return 0;
}

void proxysession::cancel()
{
    std::lock_guard<std::mutex> g(remoteguard);
    if (remotehandle != -1)
        ::shutdown(remotehandle, SHUT_RDWR);
}

void proxysession::closeremote()
{
    {
        std::lock_guard<std::mutex> g(remoteguard);
        // Cleared under the lock before the disconnect, so cancel() cannot shut down a descriptor
        // number that the system has since reused.
        remotehandle = -1;
        if (remote.connected)
            remote.disconnect();
    }
    // The destructor calls this again after oninput() has; clearing the flag makes sure the place
    // is given back once.
    if (remotecounted && owner) {
        remotecounted = 0;
        owner->connections.fetch_sub(1);
    }
}
