// The durable write: whole or not at all, never a temp file left behind,
// and never outside the directory it was given.
#include "platform/durablefile.h"
#include "platform/beneath.h"

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <unistd.h>

#include "testsupport/scratchdir.h"

namespace {

// Counts the names directly in dir; the iterator leaves out "." and "..", so a forgotten temporary
// file shows up as one more.
int entries(const std::string& dir)
{
    int n = 0;
    for (auto& e : std::filesystem::directory_iterator(dir)) {
        (void)e;
        n++;
    }
    return n;
}

TEST(DurableWriter, CommitReplacesAbandonKeeps)
{
    testsupport::scratchdir dir;
    testsupport::writefile(dir.path + "/f", "old");
    // The writer gets the directory as a descriptor and the file as a name within it; the
    // descriptor must stay open while the writers below use it.
    int dirfd = ::open(dir.path.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(dirfd, 0);
    {
        durablewriter w;
        ASSERT_TRUE(w.open(dirfd, "f", 0644));
        ASSERT_TRUE(w.write("new", 3));
        EXPECT_EQ(testsupport::readfile(dir.path + "/f"), "old");  // not visible before the commit
        // The two entries are the old f and the uncommitted file of the writer.
        EXPECT_EQ(entries(dir.path), 2);
        w.abandon();
    }
    EXPECT_EQ(testsupport::readfile(dir.path + "/f"), "old");
    // Abandoning took the uncommitted file away and left f alone.
    EXPECT_EQ(entries(dir.path), 1);
    {
        durablewriter w;
        ASSERT_TRUE(w.open(dirfd, "f", 0644));
        ASSERT_TRUE(w.write("new", 3));
        ASSERT_TRUE(w.commit());
    }
    // The scope has ended by now, so this also shows that destroying a writer after its commit
    // leaves the new content in place.
    EXPECT_EQ(testsupport::readfile(dir.path + "/f"), "new");
    {
        durablewriter w;   // dropped without a commit
        ASSERT_TRUE(w.open(dirfd, "g", 0644));
        ASSERT_TRUE(w.write("x", 1));
    }
    // Still just f: the destructor dropped the data, and neither g nor a temporary file remains.
    EXPECT_EQ(entries(dir.path), 1);
    ::close(dirfd);
    // The one-call form takes a full path instead of a directory descriptor; f and h then make two
    // entries.
    ASSERT_TRUE(writefiledurably(dir.path + "/h", "whole", 0600));
    EXPECT_EQ(testsupport::readfile(dir.path + "/h"), "whole");
    EXPECT_EQ(entries(dir.path), 2);
}

// Here root is passed as an open descriptor, not as a path.
TEST(OpenBeneath, NoWayOut)
{
    testsupport::scratchdir dir;
    std::filesystem::create_directories(dir.path + "/root/sub");
    testsupport::writefile(dir.path + "/root/sub/in.txt", "in");
    testsupport::writefile(dir.path + "/out.txt", "out");
    ::symlink("../out.txt", (dir.path + "/root/up").c_str());
    ::symlink((dir.path + "/out.txt").c_str(), (dir.path + "/root/absolute").c_str());
    ::symlink("sub/in.txt", (dir.path + "/root/inside").c_str());
    int root = ::open((dir.path + "/root").c_str(), O_PATH | O_DIRECTORY);
    ASSERT_GE(root, 0);
    // Dots alone are no reason to refuse: sub/../sub/in.txt stays beneath root and opens. In
    // sub/../../out.txt the first ".." returns to root and the second would leave it, so it fails
    // although out.txt exists there.
    struct {
        const char* name;
        bool opens;
    } rows[] = {
        {"sub/in.txt", true}, {"inside", true}, {"", true},        {"sub/../sub/in.txt", true},
        {"../out.txt", false}, {"up", false},   {"absolute", false}, {"/etc/passwd", false},
        {"sub/../../out.txt", false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        int fd = openbeneath(root, r.name, O_RDONLY);
        EXPECT_EQ(fd >= 0, r.opens);
        if (fd >= 0)
            ::close(fd);
    }
    ::close(root);
}

} // namespace
