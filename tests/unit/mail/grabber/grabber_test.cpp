// The grabber's list lines and its stop: Exit must not wait for a pause or
// a silent remote server.
#include <gtest/gtest.h>

#include <chrono>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "core/configfile.h"
#include "mail/grabber/grabber.h"
#include "testsupport/scratchdir.h"

namespace {

// A line holds host with optional port, user, password and recipient, then options. A refused line
// is one that is empty, starts with '#' or a blank, or has fewer than four words.
TEST(grabber, listlines)
{
    struct row {
        std::string line;
        bool ok;
        // The port defaults to 110, or to 143 with -imap. A port that is not a number stays part
        // of the host. The folder options take the rest of the line, blanks included, so
        // "-rmbox:Archive -lmbox:Ignored" names one remote folder and the local one stays INBOX.
        std::string host, port, user, recipient, domain, remote, local;
        // -norm is the option that sets keep.
        bool imap, keep;
    } rows[] = {
        {"# comment", false, "", "", "", "", "", "", "", false, false},
        {" pop.example.org u p r@x", false, "", "", "", "", "", "", "", false, false},
        {"", false, "", "", "", "", "", "", "", false, false},
        {"pop.example.org u p", false, "", "", "", "", "", "", "", false, false},
        {"pop.example.org u p r@x", true, "pop.example.org", "110", "u", "r@x", "", "INBOX", "INBOX", false, false},
        {"h:2110 u p r@x -norm -domain:example.org", true, "h", "2110", "u", "r@x", "example.org", "INBOX", "INBOX",
         false, true},
        {"h u p r@x -imap -lmbox:Saved Mail", true, "h", "143", "u", "r@x", "", "INBOX", "Saved Mail", true, false},
        {"h u p r@x -imap -rmbox:Archive -lmbox:Ignored", true, "h", "143", "u", "r@x", "", "Archive -lmbox:Ignored",
         "INBOX", true, false},
        {"h u p r@x -imap -mbox:Lists -domain:d", true, "h", "143", "u", "r@x", "d", "Lists -domain:d", "INBOX", true,
         false},
        {"h:notaport u p r@x", true, "h:notaport", "110", "u", "r@x", "", "INBOX", "INBOX", false, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.line);
        grabber::account a;
        ASSERT_EQ(grabber::parseline(r.line, a), r.ok);
        // For a refused line only the return value counts; the account's fields are not looked at.
        if (!r.ok)
            continue;
        EXPECT_EQ(std::string(a.host.c_str()), r.host);
        EXPECT_EQ(std::string(a.port.c_str()), r.port);
        EXPECT_EQ(std::string(a.user.c_str()), r.user);
        EXPECT_EQ(std::string(a.recipient.c_str()), r.recipient);
        EXPECT_EQ(std::string(a.domain.c_str()), r.domain);
        EXPECT_EQ(std::string(a.remotefolder.c_str()), r.remote);
        EXPECT_EQ(std::string(a.localfolder.c_str()), r.local);
        EXPECT_EQ(a.imap, r.imap);
        EXPECT_EQ(a.keep, r.keep);
    }
}

TEST(grabber, stopendspausesandsilentservers)
{
    testsupport::scratchdir dir("wdgrab");
    ASSERT_EQ(::mkdir(dir.sub("server").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(dir.sub("data").c_str(), 0700), 0);
    // A POP3 server that accepts and never says a word.
    int silent = ::socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed address leaves the port at 0, so the system picks a free one. getsockname then
    // stores it in a, from where it goes into the list line.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // The system completes connections for a listening socket by itself, so the grabber can
    // connect before accept is called.
    ASSERT_EQ(::listen(silent, 4), 0);
    socklen_t len = sizeof a;
    ::getsockname(silent, reinterpret_cast<sockaddr*>(&a), &len);
    testsupport::writefile(dir.sub("data/replicate.txt"),
                           "127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + " u p r@localhost\n");
    testsupport::writefile(dir.sub("data/wdmail.txt"), "VERBOSE 3\n");
    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    // The configuration is named relative to the working directory, so the test has to run inside
    // "server". The old directory is restored at the end because it applies to the whole process.
    ASSERT_EQ(::chdir(dir.sub("server").c_str()), 0);
    configfile config("../data/wdmail.txt");
    config.load(0, 0);
    {
        // Stopped in its first pause.
        grabber g(nullptr, &config, "25");
        ASSERT_TRUE(g.start());
        auto t = std::chrono::steady_clock::now();
        g.stop();
        // The join lies inside the measured time, so the limit covers the end of the thread and
        // not just the request to stop.
        g.join();
        EXPECT_LT(std::chrono::steady_clock::now() - t, std::chrono::seconds(3));
    }
    {
        // Stopped while it waits for the silent server's greeting.
        grabber g(nullptr, &config, "25");
        // Without the first pause the grabber connects at once. This must be set before start.
        g.initialpause = 0;
        ASSERT_TRUE(g.start());
        // accept returns once the grabber has connected, so the stop below meets a live
        // connection. The peer stays open until after the join, because closing it earlier would
        // end the wait by itself.
        int peer = ::accept(silent, nullptr, nullptr);
        ASSERT_GE(peer, 0);
        auto t = std::chrono::steady_clock::now();
        g.stop();
        g.join();
        EXPECT_LT(std::chrono::steady_clock::now() - t, std::chrono::seconds(3));
        ::close(peer);
    }
    ::close(silent);
    ASSERT_EQ(::chdir(cwd), 0);
}

} // namespace
