// The document roots a thread keeps open: a root replaced by a rename is
// followed within about a second, and a root still held stays readable.
#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "testsupport/scratchdir.h"
#include "webnews/http/rootdirs.h"

namespace {

// Reads through the root's own descriptor, so the answer depends on the directory held open and
// not on the path it was found by. A file that cannot be opened, an empty one and a failed read
// all give "".
std::string readbelow(const std::shared_ptr<const rootdir>& root, const char* name)
{
    int fd = ::openat(root->fd, name, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return "";
    char buf[64];
    ssize_t n = ::read(fd, buf, sizeof buf);
    ::close(fd);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

void makeroot(const std::string& path, const char* text)
{
    ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
    std::ofstream(path + "/page.txt") << text;
}

} // namespace

TEST(rootdirs, AReplacedRootIsFollowedAndAHeldOneStaysOpen)
{
    std::string dir = testsupport::makescratchdir("wdrootdirs");
    ASSERT_FALSE(dir.empty());
    std::string root = dir + "/www";
    makeroot(root, "one");
    auto first = threadrootdir(root);
    ASSERT_TRUE(first);
    EXPECT_EQ(readbelow(first, "page.txt"), "one");
    // Shared pointers compare by address: this asks for the very same object, not for an equal
    // one.
    EXPECT_EQ(threadrootdir(root), first); // kept

    ASSERT_EQ(::rename(root.c_str(), (dir + "/www.old").c_str()), 0);
    makeroot(root, "two");
    // Ten seconds is only the ceiling; the loop leaves at the first "two". Until then the thread
    // may still be given the old root, which reads "one".
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::shared_ptr<const rootdir> now;
    while (std::chrono::steady_clock::now() < deadline) {
        now = threadrootdir(root);
        if (now && readbelow(now, "page.txt") == "two")
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(now);
    EXPECT_EQ(readbelow(now, "page.txt"), "two");
    EXPECT_EQ(readbelow(first, "page.txt"), "one"); // still held, still the old directory

    // A missing path and a path that is a plain file both give a null pointer.
    EXPECT_FALSE(threadrootdir(dir + "/absent"));
    std::ofstream(dir + "/plain") << "x";
    EXPECT_FALSE(threadrootdir(dir + "/plain"));
    testsupport::removescratchdir(dir);
}
