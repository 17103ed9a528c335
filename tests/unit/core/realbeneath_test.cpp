// A real file under its root: symlinks followed, a sibling whose name only
// begins with the root's name stays outside.
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <unistd.h>

#include "core/pathcheck.h"
#include "testsupport/scratchdir.h"

// An accepted path comes back fully resolved, and a refused or missing one as an empty string.
TEST(realbeneath, OnlyFilesReallyUnderTheRoot)
{
    testsupport::scratchdir dir;
    std::string root = dir.sub("cgi");
    std::filesystem::create_directories(dir.sub("cgi/sub"));
    std::filesystem::create_directories(dir.sub("cgi-evil"));
    testsupport::writefile(dir.sub("cgi/sub/a.so"), "a");
    testsupport::writefile(dir.sub("cgi-evil/b.so"), "b");
    // Link targets are relative to the link's own directory, cgi: this one climbs out to the
    // sibling, the next stays below the root.
    ASSERT_EQ(::symlink("../cgi-evil/b.so", dir.sub("cgi/out.so").c_str()), 0);
    ASSERT_EQ(::symlink("sub/a.so", dir.sub("cgi/in.so").c_str()), 0);
    // The expected text comes from realpath because the scratch directory may itself lie behind a
    // symlink.
    char real[PATH_MAX];
    ASSERT_NE(::realpath(dir.sub("cgi/sub/a.so").c_str(), real), nullptr);
    const struct {
        std::string path;
        std::string expected;
    } cases[] = {
        {root + "/sub/a.so", real},
        {root + "/in.so", real},
        {root + "/../cgi/sub/a.so", real},
        {root + "/out.so", ""},
        {dir.sub("cgi-evil/b.so"), ""},
        {root + "/missing.so", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(realbeneath(root, c.path), c.expected);
    }
    // An empty root holds nothing, so even an existing file is refused.
    EXPECT_EQ(realbeneath("", root + "/sub/a.so"), "");
}
