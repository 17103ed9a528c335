// The POP3 and IMAP clients against scripted answers on a socket pair: what
// they send and how they read answers that Dovecot does not give.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "script/imapclient.h"
#include "script/pop3client.h"

namespace {

// A client whose connection is one end of a socket pair; the test plays the
// server on the other end with answers written ahead.
template <typename client> struct scripted {
    int fds[2] = {-1, -1};
    client c;

    scripted()
    {
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        c.handle = fds[0];
        c.connected = 1;
    }
    ~scripted() { ::close(fds[1]); }
    void answer(const std::string& s) { EXPECT_EQ(::write(fds[1], s.data(), s.size()), static_cast<ssize_t>(s.size())); }
    // What the client has written so far.
    std::string sent()
    {
        std::string out;
        char buf[4096];
        int flags = fcntl(fds[1], F_GETFL);
        fcntl(fds[1], F_SETFL, flags | O_NONBLOCK);
        ssize_t n;
        while ((n = ::read(fds[1], buf, sizeof buf)) > 0)
            out.append(buf, static_cast<size_t>(n));
        fcntl(fds[1], F_SETFL, flags);
        return out;
    }
};

TEST(pop3client, emptymailboxsendsnolist)
{
    scripted<pop3client> s;
    s.answer("+OK\r\n+OK\r\n+OK 0 0\r\n");
    EXPECT_EQ(s.c.login("u", "p"), 1);
    EXPECT_EQ(s.c.count(), 0);
    EXPECT_EQ(s.c.fetch(1), -1);
    EXPECT_EQ(s.sent(), "USER u\r\nPASS p\r\nSTAT\r\n");
    // A line end in a name never reaches the server.
    EXPECT_EQ(s.c.login("u\r\nDELE 1", "p"), -1);
    EXPECT_EQ(s.sent(), "");
}

TEST(imapclient, fetchskipsotheruntaggedlines)
{
    scripted<imapclient> s;
    s.c.messagecount = 3;
    s.c.raw = 1;
    s.answer("* 2 FETCH (FLAGS (\\Seen))\r\n"
             "* 3 FETCH (UID 9 BODY[] {3}\r\nabc)\r\n"
             "* 4 EXISTS\r\n"
             "* 1 FETCH (UID 7 FLAGS (\\Seen \\Flagged) BODY[] {7}\r\nhi\r\nyou)\r\n"
             "1 OK done\r\n");
    EXPECT_EQ(s.c.fetch(1), 1);
    EXPECT_EQ(std::string(s.c.body()), "hi\nyou");
    EXPECT_EQ(s.c.currentid(), 7u);
    refstring flags;
    s.c.flags(flags);
    EXPECT_EQ(std::string(flags.c_str()), "\\Seen \\Flagged");
    EXPECT_EQ(s.sent(), "1 FETCH 1 (UID FLAGS BODY[])\r\n");
}

TEST(imapclient, answersofanothertagandfailedcopy)
{
    scripted<imapclient> s;
    s.answer("7 OK not ours\r\n");
    EXPECT_EQ(s.c.createfolder("a \"b\"\\c"), -1);
    EXPECT_EQ(s.sent(), "1 CREATE \"a \\\"b\\\"\\\\c\"\r\n");
    // A failed COPY is not followed by the STORE of a move.
    s.answer("2 NO [TRYCREATE] no such folder\r\n");
    EXPECT_EQ(s.c.movemessage(1, "Missing"), -1);
    EXPECT_EQ(s.sent(), "2 COPY 1 \"Missing\"\r\n");
    s.answer("3 OK copied\r\n4 OK stored\r\n");
    EXPECT_EQ(s.c.movemessage(1, "There"), 1);
    EXPECT_EQ(s.sent(), "3 COPY 1 \"There\"\r\n4 STORE 1 +FLAGS (\\Deleted)\r\n");
    // Folder names with a line end are refused before the wire.
    EXPECT_EQ(s.c.selectfolder("INBOX\r\n5 DELETE x"), -1);
    EXPECT_EQ(s.sent(), "");
    // An empty folder is selected without a FETCH 1:0.
    s.answer("* 0 EXISTS\r\n* OK [UIDVALIDITY 42] ok\r\n5 OK selected\r\n");
    EXPECT_EQ(s.c.selectfolder("Empty"), 1);
    EXPECT_EQ(s.c.uidvalidity(), 42u);
    EXPECT_EQ(s.sent(), "5 SELECT \"Empty\"\r\n");
}

} // namespace
