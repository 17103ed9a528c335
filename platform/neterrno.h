// Windows Sockets error numbers on top of errno. Callers that hand a socket
// error to their own callers (and the script engine's _ERRNO) use the
// Windows numbers, negated, so one table maps errno to them.
#pragma once

// The Windows Sockets numbers this system hands out (positive form).
enum wsaerrorcode {
    wsaeintr = 10004,
    wsaebadf = 10009,
    wsaeacces = 10013,
    wsaefault = 10014,
    wsaeinval = 10022,
    wsaemfile = 10024,
    wsaewouldblock = 10035,
    wsaeinprogress = 10036,
    wsaealready = 10037,
    wsaenotsock = 10038,
    wsaedestaddrreq = 10039,
    wsaemsgsize = 10040,
    wsaeprototype = 10041,
    wsaenoprotoopt = 10042,
    wsaeprotonosupport = 10043,
    wsaesocktnosupport = 10044,
    wsaeopnotsupp = 10045,
    wsaepfnosupport = 10046,
    wsaeafnosupport = 10047,
    wsaeaddrinuse = 10048,
    wsaeaddrnotavail = 10049,
    wsaenetdown = 10050,
    wsaenetunreach = 10051,
    wsaenetreset = 10052,
    wsaeconnaborted = 10053,
    wsaeconnreset = 10054,
    wsaenobufs = 10055,
    wsaeisconn = 10056,
    wsaenotconn = 10057,
    wsaeshutdown = 10058,
    wsaetimedout = 10060,
    wsaeconnrefused = 10061,
    wsaeloop = 10062,
    wsaenametoolong = 10063,
    wsaehostdown = 10064,
    wsaehostunreach = 10065,
    wsahost_not_found = 11001,
    wsatry_again = 11002,
    wsano_recovery = 11003,
    wsano_data = 11004,
};

// The Windows Sockets number for an errno value (positive). An errno without
// a counterpart maps to 10022 (WSAEINVAL); 0 maps to 0.
int wsaerrorfromerrno(int err);

// The Windows Sockets number for a getaddrinfo/getnameinfo result (EAI_*);
// EAI_SYSTEM takes errno through the table above; 0 maps to 0.
int wsaerrorfromgai(int gaierr);

// -wsaerrorfromerrno(errno): the form socket operations answer.
int negativewsaerror();
