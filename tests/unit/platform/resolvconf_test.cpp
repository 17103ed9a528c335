/*
 * Feeds small resolver configurations through a temporary file and checks which two name servers
 * are picked. The first two valid IPv4 addresses count, in file order; the rest is skipped without
 * failing the read.
 */
#include "platform/resolvconf.h"

#include <cstdio>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

namespace {

// Returns the path of a new file holding text; the caller has to unlink it.
std::string writetemp(const std::string& text)
{
    char name[] = "/tmp/resolvconfXXXXXX";
    int fd = mkstemp(name);
    EXPECT_GE(fd, 0);
    ::close(fd);
    // The unnamed stream is destroyed at the end of this statement, which flushes the text before
    // anyone reads the file.
    std::ofstream(name) << text;
    return name;
}

struct row {
    const char* text;
    const char* primary;
    const char* alternate;
};

// In the last row a bare keyword, an invalid address and a longer keyword are all passed over, and
// the final line counts without a newline.
const row rows[] = {
    {"nameserver 10.0.0.1\nnameserver 10.0.0.2\nnameserver 10.0.0.3\n", "10.0.0.1", "10.0.0.2"},
    {"nameserver 10.0.0.1\n", "10.0.0.1", ""},
    {"", "", ""},
    {"# nameserver 1.1.1.1\nsearch example.test\noptions ndots:2\n", "", ""},
    {"nameserver ::1\nnameserver fe80::1%eth0\nnameserver 192.0.2.7\n", "192.0.2.7", ""},
    {"  nameserver\t192.0.2.1  \r\nnameserver 192.0.2.2 # comment\n", "192.0.2.1", "192.0.2.2"},
    {"nameserver\nnameserver 999.1.1.1\nnameserverx 1.2.3.4\nnameserver 192.0.2.9", "192.0.2.9", ""},
};

} // namespace

TEST(resolvconf, table)
{
    for (const row& r : rows) {
        SCOPED_TRACE(r.text);
        std::string path = writetemp(r.text);
        // The preset values show that a readable file clears an output it has no server for,
        // rather than leaving it.
        std::string primary = "old", alternate = "old";
        EXPECT_TRUE(readnameservers(path, primary, alternate));
        EXPECT_EQ(primary, r.primary);
        EXPECT_EQ(alternate, r.alternate);
        unlink(path.c_str());
    }
}

TEST(resolvconf, missingfileleavesoutputs)
{
    std::string primary = "p", alternate = "a";
    EXPECT_FALSE(readnameservers("/nonexistent/resolv.conf", primary, alternate));
    EXPECT_EQ(primary, "p");
    EXPECT_EQ(alternate, "a");
}
