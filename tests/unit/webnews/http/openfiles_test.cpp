// Files a thread keeps open: given back only while the path still names the
// same file, never for paths that could climb out of the root, and the
// descriptor in use is never let go for room.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "testsupport/scratchdir.h"
#include "webnews/http/openfiles.h"

namespace {

struct openfiles : ::testing::Test {
    void SetUp() override
    {
        dir = testsupport::makescratchdir("wdopenfiles");
        ASSERT_FALSE(dir.empty());
        ASSERT_EQ(::mkdir((dir + "/www").c_str(), 0755), 0);
        ASSERT_EQ(::mkdir((dir + "/www/sub").c_str(), 0755), 0);
        root = threadrootdir(dir + "/www");
        ASSERT_TRUE(root);
    }

    void write(const std::string& rel, const char* text) { std::ofstream(dir + "/www/" + rel) << text; }

    // Opens and offers a file to the thread; the descriptor when it was kept.
    int offer(const std::string& rel, int inuse = -1)
    {
        int fd = ::openat(root->fd, rel.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat sb;
        if (fd < 0 || ::fstat(fd, &sb) != 0)
            return -1;
        if (keepfile(root, rel, fd, sb, inuse))
            return fd;
        ::close(fd);
        return -1;
    }

    std::string dir;
    std::shared_ptr<const rootdir> root;
};

bool isopen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

} // namespace

TEST_F(openfiles, KeptWhileThePathNamesTheSameFile)
{
    write("a.txt", "one");
    int fd = offer("a.txt");
    ASSERT_NE(fd, -1);
    struct stat sb;
    EXPECT_EQ(keptfile(root, "a.txt", sb), fd);
    EXPECT_EQ(sb.st_size, 3);

    // Rewritten in place: the same file, its new size seen.
    write("a.txt", "three");
    EXPECT_EQ(keptfile(root, "a.txt", sb), fd);
    EXPECT_EQ(sb.st_size, 5);

    // Renamed over: no longer the same file, and the old one is let go.
    write("b.txt", "other");
    ASSERT_EQ(::rename((dir + "/www/b.txt").c_str(), (dir + "/www/a.txt").c_str()), 0);
    EXPECT_EQ(keptfile(root, "a.txt", sb), -1);
    EXPECT_FALSE(isopen(fd));

    // A changed mode, a deleted file, a link put in its place: given up.
    for (int change = 0; change < 3; change++) {
        SCOPED_TRACE(change);
        write("c.txt", "c");
        int kept = offer("c.txt");
        ASSERT_NE(kept, -1);
        std::string path = dir + "/www/c.txt";
        if (change == 0) {
            ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
        } else {
            ASSERT_EQ(::unlink(path.c_str()), 0);
            if (change == 2) {
                ASSERT_EQ(::symlink((dir + "/www/sub").c_str(), path.c_str()), 0);
            }
        }
        EXPECT_EQ(keptfile(root, "c.txt", sb), -1);
        ::unlink(path.c_str());
    }
}

TEST_F(openfiles, OnlyPlainPathsAndNeverTheOneInUse)
{
    write("sub/x.txt", "x");
    for (const char* rel : {"/sub/x.txt", "sub/../sub/x.txt", "./sub/x.txt", "sub//x.txt", ""})
        EXPECT_EQ(offer(rel), -1) << rel;
    int inuse = offer("sub/x.txt");
    ASSERT_NE(inuse, -1);
    // Many more files than are kept: the one in use stays.
    for (int i = 0; i < 40; i++) {
        std::string name = "f" + std::to_string(i);
        write(name, "f");
        offer(name, inuse);
    }
    struct stat sb;
    EXPECT_EQ(keptfile(root, "sub/x.txt", sb), inuse);
    EXPECT_TRUE(isopen(inuse));

    // An idle worker lets every file go.
    releasekeptfiles();
    EXPECT_FALSE(isopen(inuse));
    EXPECT_EQ(keptfile(root, "sub/x.txt", sb), -1);
}
