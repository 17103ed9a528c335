/*
 * Translates system and resolver errors into Windows Sockets numbers. errno values go through a
 * linear search of one table, resolver results through a switch that falls back on the table for
 * EAI_SYSTEM. Several inputs may share a number, so the translation cannot be reversed.
 */
#include "platform/neterrno.h"

#include <cerrno>
#include <netdb.h>

namespace {

// One row of the table; the first row whose err matches decides.
struct errnomapping {
    int err;
    int wsa;
};

// errno first, its Windows Sockets counterpart second.
const errnomapping table[] = {
    {EINTR, wsaeintr},
    {EBADF, wsaebadf},
    {EACCES, wsaeacces},
    {EPERM, wsaeacces},
    {EFAULT, wsaefault},
    {EINVAL, wsaeinval},
    {EMFILE, wsaemfile},
    {ENFILE, wsaemfile},
    {EAGAIN, wsaewouldblock},
#if EWOULDBLOCK != EAGAIN
    {EWOULDBLOCK, wsaewouldblock},
#endif
    {EINPROGRESS, wsaeinprogress},
    {EALREADY, wsaealready},
    {ENOTSOCK, wsaenotsock},
    {EDESTADDRREQ, wsaedestaddrreq},
    {EMSGSIZE, wsaemsgsize},
    {EPROTOTYPE, wsaeprototype},
    {ENOPROTOOPT, wsaenoprotoopt},
    {EPROTONOSUPPORT, wsaeprotonosupport},
    {ESOCKTNOSUPPORT, wsaesocktnosupport},
    {EOPNOTSUPP, wsaeopnotsupp},
    {EPFNOSUPPORT, wsaepfnosupport},
    {EAFNOSUPPORT, wsaeafnosupport},
    {EADDRINUSE, wsaeaddrinuse},
    {EADDRNOTAVAIL, wsaeaddrnotavail},
    {ENETDOWN, wsaenetdown},
    {ENETUNREACH, wsaenetunreach},
    {ENETRESET, wsaenetreset},
    {ECONNABORTED, wsaeconnaborted},
    {ECONNRESET, wsaeconnreset},
    {EPIPE, wsaeconnreset},   // a write after the peer reset
    {ENOBUFS, wsaenobufs},
    {ENOMEM, wsaenobufs},
    {EISCONN, wsaeisconn},
    {ENOTCONN, wsaenotconn},
    {ESHUTDOWN, wsaeshutdown},
    {ETIMEDOUT, wsaetimedout},
    {ECONNREFUSED, wsaeconnrefused},
    {ELOOP, wsaeloop},
    {ENAMETOOLONG, wsaenametoolong},
    {EHOSTDOWN, wsaehostdown},
    {EHOSTUNREACH, wsaehostunreach},
};

} // namespace

int wsaerrorfromerrno(int err)
{
    // Success is not in the table and would otherwise end up as wsaeinval.
    if (err == 0)
        return 0;
    for (const errnomapping& m : table)
        if (m.err == err)
            return m.wsa;
    return wsaeinval;
}

int wsaerrorfromgai(int gaierr)
{
    switch (gaierr) {
    case 0:
        return 0;
    case EAI_NONAME:
#ifdef EAI_NODATA
    // These two codes are extensions that not every netdb.h defines, hence the guards.
    case EAI_NODATA:
#endif
#ifdef EAI_ADDRFAMILY
    case EAI_ADDRFAMILY:
#endif
        return wsahost_not_found;
    case EAI_AGAIN:
        return wsatry_again;
    case EAI_FAIL:
        return wsano_recovery;
    case EAI_MEMORY:
        return wsaenobufs;
    case EAI_FAMILY:
        return wsaeafnosupport;
    case EAI_SOCKTYPE:
        return wsaesocktnosupport;
    case EAI_SERVICE:
        return wsano_data;
    case EAI_SYSTEM:
        // errno must still be the one left by the resolver call, so nothing that may change it can
        // run in between.
        return wsaerrorfromerrno(errno);
    default:
        return wsano_recovery;
    }
}

int negativewsaerror()
{
    // A refused connection gives -10061. Call it directly after the failed operation, before
    // another call can change errno; with errno 0 the answer is 0, which does not look like an
    // error.
    return -wsaerrorfromerrno(errno);
}
