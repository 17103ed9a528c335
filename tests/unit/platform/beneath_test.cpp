// Names opened beneath a root never lead out of it.
#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/beneath.h"
#include "testsupport/scratchdir.h"

namespace {

TEST(beneath, opensonlywhatliesbeneaththeroot)
{
    // The scratch directory holds root and, beside it, secret.txt, so a name that escapes reaches
    // a real file and cannot fail merely because nothing is there.
    testsupport::scratchdir dir("wdbeneath");
    ASSERT_FALSE(dir.path.empty());
    std::string root = dir.sub("root");
    ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((root + "/sub").c_str(), 0755), 0);
    testsupport::writefile(root + "/sub/in.txt", "in");
    testsupport::writefile(dir.sub("secret.txt"), "secret");
    // The name "out" has no dots in it, so only following the link shows that it leaves root.
    ASSERT_EQ(symlink("../secret.txt", (root + "/out").c_str()), 0);
    ASSERT_EQ(symlink(dir.sub("secret.txt").c_str(), (root + "/abs").c_str()), 0);
    ASSERT_EQ(symlink("sub/in.txt", (root + "/inside").c_str()), 0);
    // From sub this link leads to root itself, so sub/up/sub/in.txt ends at the same file as
    // sub/in.txt.
    ASSERT_EQ(symlink("..", (root + "/sub/up").c_str()), 0);

    // A leading slash counts from root, and the empty name opens root itself.
    struct {
        const char* name;
        bool opens;
    } rows[] = {
        {"sub/in.txt", true}, {"/sub/in.txt", true}, {"inside", true}, {"", true},
        {"sub/up/sub/in.txt", true}, // a link that stays beneath
        {"out", false}, {"abs", false}, {"../secret.txt", false}, {"sub/../../secret.txt", false},
        {"sub/up/up/secret.txt", false}, {"missing", false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        int fd = openbeneath(root, r.name, O_RDONLY);
        EXPECT_EQ(fd >= 0, r.opens);
        if (fd >= 0)
            close(fd);
    }
    EXPECT_LT(openbeneath("", "sub/in.txt", O_RDONLY), 0);
    // The length 12 keeps the NUL and the x after the ten characters of sub/in.txt; cut at the
    // NUL, the name would be a file that opens.
    EXPECT_LT(openbeneath(root, std::string("sub/in.txt\0x", 12), O_RDONLY), 0);

    int rootfd = open(root.c_str(), O_PATH | O_DIRECTORY);
    ASSERT_GE(rootfd, 0);
    std::string leaf;
    // Only the directory sub has to exist; new.txt is handed back as a name and is not there yet.
    int parent = openparentbeneath(rootfd, "sub/new.txt", leaf);
    EXPECT_GE(parent, 0);
    EXPECT_EQ(leaf, "new.txt");
    close(parent);
    // A name ending in ".." leaves no usable last component to create or replace.
    EXPECT_LT(openparentbeneath(rootfd, "sub/..", leaf), 0);
    EXPECT_LT(openparentbeneath(rootfd, "out/x", leaf), 0);
    close(rootfd);
}

} // namespace
