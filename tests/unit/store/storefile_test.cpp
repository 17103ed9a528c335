/*
 * Exercises mailstore's file operations on real files: creating, opening, reading, writing and
 * removing them. Results are checked both by return value and by what is then on disk. Failures
 * come back in two ways: the creating calls return a null pointer, while openfile returns an
 * object whose good is 0 and which is still closed. The line reader is tested through a helper
 * that writes a text, reads it back line by line and returns the pieces.
 */
#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "store/mailstore.h"
#include "store/storetestdir.h"

namespace {

TEST(storefile, tempfilesareuniqueexistingandempty)
{
    storetestdir t;
    mailstore store;
    std::vector<std::string> names(16);
    std::vector<std::thread> threads;
    for (int i = 0; i < 16; i++)
        threads.emplace_back([&, i] {
            // A store per thread means the names must be unique across store objects, not just
            // within one.
            mailstore own;
            refstring name;
            storefile* f = own.newtempfile(name, t.path.c_str());
            // This assertion leaves only the lambda; the name slot then stays empty and fails the
            // prefix check below.
            ASSERT_NE(f, nullptr);
            EXPECT_EQ(own.close(f), 1);
            // The vector already has its full size and each thread writes its own element, so no
            // lock is needed.
            names[static_cast<size_t>(i)] = name.c_str();
        });
    for (auto& th : threads)
        th.join();
    for (size_t i = 0; i < names.size(); i++) {
        EXPECT_EQ(names[i].rfind(t.path + "/WD", 0), 0u) << names[i];
        EXPECT_TRUE(exists(names[i]));
        EXPECT_EQ(readfile(names[i]), "");
        for (size_t j = 0; j < i; j++)
            EXPECT_NE(names[i], names[j]);
    }
    refstring name;
    EXPECT_EQ(store.newtempfile(name, (t.path + "/missing").c_str()), nullptr);
}

TEST(storefile, numberedfiles)
{
    storetestdir t;
    mailstore store;
    refstring name;
    storefile* f = store.newnumberedfile(name, t.path.c_str(), 0);
    ASSERT_NE(f, nullptr);
    store.close(f);
    // Number 0 is not used as a file name; the store picks another.
    EXPECT_NE(std::string(name.c_str()), t.path + "/0000000000");

    f = store.newnumberedfile(name, t.path.c_str(), 42);
    ASSERT_NE(f, nullptr);
    EXPECT_STREQ(name.c_str(), (t.path + "/0000000042").c_str());
    EXPECT_EQ(store.write(f, "hello", 5), 5);
    EXPECT_EQ(store.filesize(f), 5u);
    EXPECT_EQ(store.close(f), 1);

    // A number already in use is refused, and the check below shows that the existing content
    // survives.
    EXPECT_EQ(store.newnumberedfile(name, t.path.c_str(), 42), nullptr);
    EXPECT_EQ(readfile(t.path + "/0000000042"), "hello");
}

TEST(storefile, openfilereadwriteandfailure)
{
    storetestdir t;
    mailstore store;
    writefile(t.sub("m"), "abcdef");
    // With 1 the file is opened for reading; with 0, further down, it is written from empty, so
    // "xy" replaces all of "abcdef".
    storefile* f = store.openfile(t.sub("m").c_str(), 1);
    EXPECT_EQ(store.filesize(f), 6u);
    EXPECT_EQ(store.good(f), 1);
    char buf[8];
    EXPECT_EQ(store.read(f, buf, 4), 4);
    // Four of the six bytes are gone, so a request for eight returns the remaining two.
    EXPECT_EQ(store.read(f, buf, 8), 2);
    EXPECT_EQ(store.read(f, buf, 8), 0);
    EXPECT_EQ(store.good(f), 0);
    // Reading at the end turned good to 0; rewind has to make the file readable again from its
    // first byte.
    EXPECT_EQ(store.rewind(f), 1);
    EXPECT_EQ(store.read(f, buf, 3), 3);
    EXPECT_EQ(store.close(f), 1);

    f = store.openfile(t.sub("m").c_str(), 0);
    EXPECT_EQ(store.write(f, "xy", 2), 2);
    EXPECT_EQ(store.close(f), 1);
    EXPECT_EQ(readfile(t.sub("m")), "xy");

    f = store.openfile(t.sub("absent").c_str(), 1);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(store.good(f), 0);
    EXPECT_EQ(store.read(f, buf, 4), 0);
    EXPECT_EQ(store.close(f), 0);

    // Null files are accepted everywhere.
    EXPECT_EQ(store.write(nullptr, "x", 1), 0);
    EXPECT_EQ(store.readline(nullptr, buf, 8, '\n', 0), 0);
    EXPECT_EQ(store.close(nullptr), 0);
}

TEST(storefile, fulldiskisreported)
{
    // Writes to this device fail as on a full disk; systems without it skip the test.
    if (!exists("/dev/full"))
        GTEST_SKIP();
    mailstore store;
    storefile* f = store.openfile("/dev/full", 0);
    std::string block(1 << 16, 'x');
    int total = 0;
    for (int i = 0; i < 4; i++)
        total += store.write(f, block.data(), static_cast<int>(block.size()));
    // Four blocks of 65536 bytes make 262144, so a smaller total shows that at least one write
    // reported the shortage itself, before close does.
    EXPECT_LT(total, 4 << 16);
    EXPECT_EQ(store.close(f), 0);
}

std::vector<std::string> lines(const std::string& content, int max, int unfold)
{
    storetestdir t;
    writefile(t.sub("f"), content);
    mailstore store;
    storefile* f = store.openfile(t.sub("f").c_str(), 1);
    std::vector<std::string> out;
    std::vector<char> buf(static_cast<size_t>(max));
    int n;
    // The count includes the delimiter, and 0 ends the loop, so an empty line still counts because
    // its LF is part of it.
    while ((n = store.readline(f, buf.data(), max, '\n', unfold)) > 0) {
        // The terminator sits right after the counted bytes, so a result must stay below max to
        // fit the buffer.
        EXPECT_EQ(buf[static_cast<size_t>(n)], 0);
        out.emplace_back(buf.data(), static_cast<size_t>(n));
    }
    store.close(f);
    return out;
}

TEST(storefile, readline)
{
    using v = std::vector<std::string>;
    // With unfold set, a line end followed by a blank or tab becomes one space: "A: 1", CR LF,
    // tab, "x" reads as "A: 1 x". A piece without LF tells the caller that the line goes on, and
    // so a last line lacking its delimiter is given one.
    struct row {
        const char* name;
        std::string content;
        int max;
        int unfold;
        v expected;
    } rows[] = {
        {"plain lines keep their CR", "a\r\nb\r\n", 100, 0, v{"a\r\n", "b\r\n"}},
        {"last line gets a delimiter", "a\r\nb", 100, 0, v{"a\r\n", "b\n"}},
        {"folded header joins", "A: 1\r\n\tx\r\nB: 2\r\n", 100, 1, v{"A: 1 x\r\n", "B: 2\r\n"}},
        {"blank continuation", "A: 1\r\n x\r\nB: 2\r\n", 100, 1, v{"A: 1 x\r\n", "B: 2\r\n"}},
        {"LF-only fold keeps the last character", "A: 1\n\tx\n", 100, 1, v{"A: 1 x\n"}},
        {"empty line then blank joins", "\r\n x\r\n", 100, 1, v{" x\r\n"}},
        {"no unfold keeps folds", "A\r\n\tx\r\n", 100, 0, v{"A\r\n", "\tx\r\n"}},
        // max 8: pieces of 5 bytes, nothing dropped, only the end carries LF
        {"long line comes in pieces", "abcdefghijk\n", 8, 0, v{"abcde", "fghij", "k\n"}},
        {"delimiter right after a full piece", "abcde\nz\n", 8, 0, v{"abcde\n", "z\n"}},
        {"empty file", "", 100, 0, v{}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(lines(r.content, r.max, r.unfold), r.expected);
    }
}

TEST(storefile, removedeletesbaseandcompanions)
{
    storetestdir t;
    mailstore store;
    writefile(t.sub("e.ctl"), "x");
    writefile(t.sub("keep"), "x");
    // Only the companion exists here; the missing base file must not keep it from being deleted.
    store.remove(t.sub("e").c_str());
    EXPECT_FALSE(exists(t.sub("e.ctl")));
    EXPECT_TRUE(exists(t.sub("keep")));
    for (const char* ext : {"", ".ctl", ".tmp", ".rmq"})
        writefile(t.sub(std::string("m") + ext), "x");
    store.remove(t.sub("m").c_str());
    for (const char* ext : {"", ".ctl", ".tmp", ".rmq"})
        EXPECT_FALSE(exists(t.sub(std::string("m") + ext)));
}

TEST(storefile, removemessagetellswhoremovedit)
{
    storetestdir t;
    mailstore store;
    writefile(t.sub("0000000001"), "message");
    writefile(t.sub("0000000001.ctl"), "status");
    // The result is 1 when this call removed the message, 0 when it was already gone and -1 when
    // it could not be removed.
    EXPECT_EQ(store.removemessage(t.sub("0000000001").c_str()), 1);
    EXPECT_FALSE(exists(t.sub("0000000001")));
    EXPECT_FALSE(exists(t.sub("0000000001.ctl")));
    // A second remover finds it gone: not a failure, and not its removal.
    EXPECT_EQ(store.removemessage(t.sub("0000000001").c_str()), 0);
    // A message that cannot be unlinked (here a non-empty directory).
    ASSERT_EQ(::mkdir(t.sub("0000000002").c_str(), 0700), 0);
    // The entry inside matters: a removal call that also accepts empty directories would otherwise
    // succeed.
    writefile(t.sub("0000000002/inside"), "x");
    EXPECT_EQ(store.removemessage(t.sub("0000000002").c_str()), -1);
}

TEST(storefile, clonestartswithoutsharedfs)
{
    mailstore store;
    // Set before cloning, so that a clone copying the flag would show 1.
    store.sharedfs = 1;
    mailstorebase* c = store.clone();
    EXPECT_EQ(c->sharedfs, 0);
    EXPECT_NE(dynamic_cast<mailstore*>(c), nullptr);
    // The caller owns the clone and deletes it through the base pointer.
    delete c;
}

} // namespace
