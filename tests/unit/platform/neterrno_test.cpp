/*
 * Pins the numbers that errno values and getaddrinfo failures are translated to, which are Winsock
 * error codes. Zero stays zero in both tables, and an errno without a counterpart falls back to a
 * general code.
 */
#include "platform/neterrno.h"

#include <cerrno>
#include <gtest/gtest.h>
#include <netdb.h>

TEST(neterrno, errnotable)
{
    EXPECT_EQ(wsaerrorfromerrno(0), 0);
    EXPECT_EQ(wsaerrorfromerrno(ECONNRESET), 10054);
    // A broken pipe and a reset connection give the same code, so callers cannot tell them apart.
    EXPECT_EQ(wsaerrorfromerrno(EPIPE), 10054);
    EXPECT_EQ(wsaerrorfromerrno(EAGAIN), 10035);
    EXPECT_EQ(wsaerrorfromerrno(EINTR), 10004);
    EXPECT_EQ(wsaerrorfromerrno(ECONNREFUSED), 10061);
    EXPECT_EQ(wsaerrorfromerrno(ETIMEDOUT), 10060);
    EXPECT_EQ(wsaerrorfromerrno(EADDRINUSE), 10048);
    EXPECT_EQ(wsaerrorfromerrno(ENOTSOCK), 10038);
    EXPECT_EQ(wsaerrorfromerrno(EBADF), 10009);
    EXPECT_EQ(wsaerrorfromerrno(EHOSTUNREACH), 10065);
    // No counterpart: WSAEINVAL.
    EXPECT_EQ(wsaerrorfromerrno(ENOENT), 10022);
}

TEST(neterrno, negativeformfromerrno)
{
    // The function takes no argument and reads errno, so nothing that could change errno may come
    // between these two lines.
    errno = ECONNRESET;
    EXPECT_EQ(negativewsaerror(), -10054);
}

TEST(neterrno, lookupfailures)
{
    EXPECT_EQ(wsaerrorfromgai(0), 0);
    EXPECT_EQ(wsaerrorfromgai(EAI_NONAME), 11001);
    EXPECT_EQ(wsaerrorfromgai(EAI_AGAIN), 11002);
    EXPECT_EQ(wsaerrorfromgai(EAI_FAIL), 11003);
}
