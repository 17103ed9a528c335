/*
 * Runs directory scans over small trees built on disk and compares what they list, count and add
 * up. A scan takes a path ending in a pattern, a mode (files, or directories before or after their
 * contents) and a depth; its results are then fetched one at a time through next. The time window
 * is set on the object before scanning, while literal matching is chosen at construction. Expected
 * paths are relative to the temporary directory.
 */
#include "core/dirscanner.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <string>
#include <vector>

#include "store/storetestdir.h"

namespace {

// An mtime of 0 leaves the time of writing. The time is set last because writing the content would
// change it again.
void touch(const std::string& path, const std::string& content = "", time_t mtime = 0)
{
    writefile(path, content);
    if (mtime) {
        struct utimbuf t = {mtime, mtime};
        utime(path.c_str(), &t);
    }
}

// Fetches results until next answers 0. strip must be a prefix of each path, including the final
// slash; substr throws if a path is shorter.
std::vector<std::string> drain(dirscan& s, const std::string& strip)
{
    std::vector<std::string> out;
    dirscanresult r;
    while (s.next(r))
        out.push_back(std::string(r.path.c_str()).substr(strip.size()));
    return out;
}

TEST(dirscan, filesbypatternwithtotalsandsortedorder)
{
    storetestdir t;
    touch(t.sub("b.ctl"), "12345");
    touch(t.sub("a.ctl"), "1");
    touch(t.sub("c.txt"), "1234567");
    mkdir(t.sub("d.ctl").c_str(), 0700);
    touch(t.sub("d.ctl/inner.ctl"), "99");
    dirscan s;
    s.scan((t.path + "/*.ctl").c_str(), dirscan::files, 1);
    EXPECT_EQ(s.count(), 2u);
    EXPECT_EQ(s.totalfiles, 3u);
    // 5 + 1 + 7 bytes: the totals include c.txt, which the pattern leaves out, but not inner.ctl
    // in the subdirectory.
    EXPECT_EQ(s.totalbytes, 13u);
    EXPECT_EQ(drain(s, t.path + "/"), (std::vector<std::string>{"a.ctl", "b.ctl"}));
}

TEST(dirscan, timewindowisexclusive)
{
    storetestdir t;
    touch(t.sub("from"), "", 1000);
    touch(t.sub("inside"), "", 1500);
    touch(t.sub("to"), "", 2000);
    dirscan s;
    s.from = 1000;
    s.to = 2000;
    // Files dated exactly 1000 or 2000 fall outside the window; only 1500 lies between.
    s.scan((t.path + "/*").c_str(), dirscan::files, 0);
    EXPECT_EQ(drain(s, t.path + "/"), (std::vector<std::string>{"inside"}));
}

TEST(dirscan, literalflag)
{
    storetestdir t;
    touch(t.sub("a?b"));
    touch(t.sub("axb"));
    dirscan plain(0);
    plain.scan((t.path + "/a?b").c_str(), dirscan::files, 0);
    // As a pattern, a?b matches both its own name and axb.
    EXPECT_EQ(plain.count(), 2u);
    dirscan literal(1);
    literal.scan((t.path + "/a?b").c_str(), dirscan::files, 0);
    EXPECT_EQ(drain(literal, t.path + "/"), (std::vector<std::string>{"a?b"}));
}

TEST(dirscan, directorymodesanddepth)
{
    storetestdir t;
    for (const char* d : {"a", "a/b", "a/b/c", "x", "y."})
        mkdir(t.sub(d).c_str(), 0700);
    touch(t.sub("a/file"), "123");
    // A link to a directory is neither listed nor entered.
    symlink(t.sub("a").c_str(), t.sub("link").c_str());

    dirscan zero;
    zero.scan((t.path + "/*").c_str(), dirscan::dirsbefore, 0);
    EXPECT_EQ(drain(zero, t.path + "/"), (std::vector<std::string>{"a", "x", "y."}));

    dirscan one;
    // Depth -1 goes one level down: a/b is listed, a/b/c is not. The 3 bytes are those of a/file,
    // counted although only directories are listed.
    one.scan((t.path + "/*").c_str(), dirscan::dirsbefore, -1);
    EXPECT_EQ(drain(one, t.path + "/"), (std::vector<std::string>{"a", "a/b", "x", "y."}));
    EXPECT_EQ(one.totalbytes, 3u);

    dirscan deepestfirst;
    // Here a directory follows its subdirectories, so a/b/c comes before a/b and a.
    deepestfirst.scan((t.path + "/*").c_str(), dirscan::dirsafter, 5);
    EXPECT_EQ(drain(deepestfirst, t.path + "/"), (std::vector<std::string>{"a/b/c", "a/b", "a", "x", "y."}));

    dirscan filesonly;
    filesonly.scan((t.path + "/*").c_str(), dirscan::files, 5);
    // Even with depth 5, a/file is not listed: the files mode stays in the top directory.
    EXPECT_EQ(filesonly.count(), 0u);
}

TEST(dirscan, missingdirectoryaddsnothing)
{
    dirscan s;
    s.scan("/nonexistent-dir-for-wd-test/*", dirscan::files, 0);
    EXPECT_EQ(s.count(), 0u);
    EXPECT_EQ(s.nesting, 0);
}

// Splits at the last slash or backslash. Unlike POSIX, a name without one has an empty directory,
// not ".", and "a/" has an empty base name.
TEST(dirscan, dirnameandbasename)
{
    struct row {
        const char* path;
        const char* dir;
        const char* base;
    } rows[] = {
        {"name", "", "name"},
        {"c:\\x\\y", "c:\\x", "y"},
        {"/a/b/c", "/a/b", "c"},
        {"a/", "a", ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.path);
        EXPECT_STREQ(dirscan::dirname(r.path).c_str(), r.dir);
        EXPECT_STREQ(dirscan::basename(r.path).c_str(), r.base);
    }
}

} // namespace
