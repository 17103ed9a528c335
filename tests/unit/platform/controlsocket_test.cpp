/*
 * Runs both ends of a local control socket in one process, then checks the escaping of text and a
 * lock file that admits one holder. A server opens a path, a client connects to it, and the
 * descriptors from connecting and accepting are each wrapped in a channel that exchanges lines.
 * The socket, its messages and its closing are checked in sequence on the same pair, so later
 * steps depend on what earlier ones left behind.
 */
#include "platform/controlsocket.h"
#include "platform/instancelock.h"

#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "testsupport/processes.h"

namespace {

// Gives a test its own directory and removes it with its contents at the end of the scope, also
// when an ASSERT returns early.
struct tempdir {
    std::string path;
    tempdir()
    {
        char t[] = "/tmp/wdctlXXXXXX";
        path = mkdtemp(t);
    }
    ~tempdir()
    {
        // With an error code remove_all reports a failed removal here instead of throwing out of
        // the destructor.
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

} // namespace

TEST(ControlSocket, PrivateSocketAndLineExchange)
{
    tempdir d;
    std::string path = d.path + "/tray.sock";
    // A stale file of an earlier run is replaced.
    {
        controlserver stale;
        ASSERT_EQ(stale.open(path.c_str()), 1);
    }
    controlserver server;
    ASSERT_EQ(server.open(path.c_str()), 1);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    EXPECT_EQ(server.accept(), -1); // nobody waiting
    int c = controlconnect(path.c_str());
    ASSERT_GE(c, 0);
    controlchannel client(c);
    int s = -1;
    // As accept returns -1 at once when nobody waits, it is polled: 100 tries of 10 ms give the
    // connection about a second.
    for (int i = 0; i < 100 && s < 0; ++i) {
        s = server.accept();
        if (s < 0)
            usleep(10000);
    }
    ASSERT_GE(s, 0);
    EXPECT_EQ(controlserver::peeruid(s), static_cast<long>(geteuid()));
    controlchannel side(s);

    EXPECT_TRUE(client.writeline("MENU about"));
    // The carriage return is sent but does not come back: readline yields "second".
    EXPECT_TRUE(client.writeline("second\r"));
    std::string line;
    EXPECT_EQ(side.readline(line, 1000), 1);
    EXPECT_EQ(line, "MENU about");
    EXPECT_EQ(side.readline(line, 1000), 1);
    EXPECT_EQ(line, "second");
    EXPECT_EQ(side.readline(line, 100), -1); // time limit
    EXPECT_FALSE(side.peerclosed());

    // An over-long line is refused.
    EXPECT_TRUE(client.writeline(std::string(5000, 'a')));
    // 5000 characters exceed the limit of 4096 passed here; the result is -1, the same as for a
    // time limit.
    EXPECT_EQ(side.readline(line, 1000, 4096), -1);

    client.close();
    controlchannel again(controlconnect(path.c_str()));
    (void)again;
    EXPECT_TRUE(side.peerclosed());
    server.close();
    // Closing the server also removes the socket file, so a later connect fails.
    EXPECT_NE(access(path.c_str(), F_OK), 0);
    EXPECT_EQ(controlconnect(path.c_str()), -1);
}

TEST(ControlSocket, EscapingRoundTrips)
{
    // The text with a backslash before an n must come back as those two characters, not as a
    // newline, so backslashes need escaping too.
    const std::string cases[] = {"", "plain", "a\tb", "line\r\nnext", "back\\slash\\n", "\\"};
    for (const std::string& c : cases) {
        std::string e = controlescape(c);
        EXPECT_EQ(e.find_first_of("\t\r\n"), std::string::npos) << c;
        EXPECT_EQ(controlunescape(e), c);
    }
}

TEST(InstanceLock, SecondHolderIsRefusedUntilRelease)
{
    tempdir d;
    std::string path = d.path + "/tray.lock";
    instancelock first;
    ASSERT_EQ(first.acquire(path.c_str()), 1);
    // Another process (flock locks belong to open files, so a fork shows it).
    pid_t pid = fork();
    if (pid == 0) {
        instancelock second;
        // The child reports through its exit status: 0 means the lock was refused as held. _exit
        // skips the exit handlers and buffered output copied from the parent.
        _exit(second.acquire(path.c_str()) == 0 ? 0 : 1);
    }
    EXPECT_TRUE(testsupport::exitedcleanly(pid));
    first.release();
    instancelock third;
    EXPECT_EQ(third.acquire(path.c_str()), 1);
    instancelock missing;
    // A lock file that cannot be created gives -1, distinct from the 0 of a lock held elsewhere.
    EXPECT_EQ(missing.acquire((d.path + "/no/such/dir/lock").c_str()), -1);
}
