// The Message-ID history's own work: compaction in bounded memory, a full
// index left to the ticker's upkeep, and a rebuild that throws.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

#include "store/mailstore.h"
#include "testsupport/scratchdir.h"
#include "webnews/news/historycompact.h"
#include "webnews/news/newshistory.h"
#include "webnews/news/newsoverview.h"

namespace {

size_t linecount(const std::string& path)
{
    std::string text = testsupport::readfile(path);
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

// A store whose reading of one folder's articles throws while `failing`.
class throwingstore : public mailstore {
public:
    storefile* openfile(const refstring& path, int forreading) override
    {
        if (failing && std::string(path.c_str()).find("/#news/b/") != std::string::npos)
            throw std::runtime_error("read failed");
        return mailstore::openfile(path, forreading);
    }
    bool failing = false;
};

class HistoryStore : public ::testing::Test {
protected:
    void SetUp() override { newsoverview::reset(); }
    void TearDown() override { newsoverview::reset(); }

    void deliver(const std::string& folder, const std::string& id)
    {
        ASSERT_TRUE(store.createfolder(root, "#news", folder.c_str()));
        std::string text = "Subject: s\r\nMessage-ID: <" + id + ">\r\n\r\n";
        refstring temp, path;
        storefile* f = store.newtempfile(temp, dir.path.c_str());
        store.write(f, text.data(), static_cast<int>(text.size()));
        store.close(f);
        int moved = 1;
        store.deliver(path, temp, root, "#news", folder.c_str(), 6, id.c_str(), &moved);
        ASSERT_FALSE(path.isempty());
    }

    testsupport::scratchdir dir;
    throwingstore store;
    refstring root = dir.path.c_str();
};

} // namespace

TEST(HistoryCompaction, SameLinesInBoundedMemory)
{
    testsupport::scratchdir dir;
    // 200 ids of three lines each (the last line of the last id names no
    // copy: remembered), one id changed 100 times, and one whose last copy
    // went long ago (dropped).
    uint32_t now = static_cast<uint32_t>(std::time(nullptr));
    std::string text;
    uint64_t sum = 0;
    auto line = [&](const std::string& id, uint32_t time, uint32_t number) {
        historyrecord r;
        r.id = id;
        r.time = time;
        if (number)
            r.copies.emplace_back("#news/g", number);
        std::string l = formathistoryline(r);
        sum += historylinesum(text.size(), l.data(), l.size() - 1);
        text += l;
    };
    for (int round = 1; round <= 3; ++round)
        for (uint32_t i = 1; i <= 200; ++i)
            line("id" + std::to_string(i) + "@x", now, i == 200 && round == 3 ? 0 : round * 1000 + i);
    for (uint32_t i = 1; i <= 100; ++i)
        line("hot@x", now, i);
    line("gone@x", now - newshistory::rememberseconds - 1, 0);
    testsupport::writefile(dir.sub("history.dat"), text);
    int fd = ::open(dir.sub("history.dat").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);

    auto compacted = [&](size_t held, size_t& most) {
        historyindex aside;
        aside.aside = true;
        std::string name = dir.sub("aside" + std::to_string(held));
        historysurvey s;
        bool ok = compacthistory(
            fd, text.size(), sum, now,
            [&](uint64_t) { return aside.create(name + ".dat", name + ".idx", historyindex::firstslots); }, aside, s,
            held);
        EXPECT_TRUE(ok) << held;
        EXPECT_TRUE(aside.flush());
        most = s.heldmost;
        EXPECT_EQ(s.highest["#news/g"], 3199u);
        std::string out = testsupport::readfile(name + ".dat");
        std::multiset<std::string> lines;
        for (size_t at = 0, nl; (nl = out.find('\n', at)) != std::string::npos; at = nl + 1)
            lines.insert(out.substr(at, nl - at));
        return lines;
    };
    size_t most = 0;
    std::multiset<std::string> whole = compacted(historycompactheld, most);
    EXPECT_EQ(whole.size(), 201u);
    EXPECT_EQ(whole.count("hot@x\t" + std::to_string(now) + "\t#news/g\t100"), 1u);
    EXPECT_EQ(whole.count("id5@x\t" + std::to_string(now) + "\t#news/g\t3005"), 1u);
    EXPECT_EQ(whole.count("id200@x\t" + std::to_string(now)), 1u);
    for (size_t held : {64u, 8u}) {
        SCOPED_TRACE(held);
        EXPECT_EQ(compacted(held, most), whole);
        EXPECT_LE(most, held);
    }
    ::close(fd);
}

TEST_F(HistoryStore, AFullIndexIsCompactedByTheUpkeepNotByThePostThatFilledIt)
{
    ASSERT_EQ(newshistory::maintain(&store, root), 1);
    // Past half of the first table's slots, each id added and taken back:
    // two lines an id until a compaction keeps one.
    const uint32_t ids = historyindex::firstslots / 2 + 8;
    for (uint32_t i = 1; i <= ids; ++i) {
        newshistory::add(&store, root, "id" + std::to_string(i) + "@x", "#news/g", i);
        newshistory::remove(&store, root, "id" + std::to_string(i) + "@x", "#news/g", i);
    }
    EXPECT_EQ(linecount(dir.sub("history.dat")), 2u * ids);
    ASSERT_EQ(newshistory::maintain(&store, root), 1);
    EXPECT_EQ(linecount(dir.sub("history.dat")), ids);
    EXPECT_EQ(newshistory::where(&store, root, "id7@x").size(), 0u);
}

TEST_F(HistoryStore, ARebuildThatThrowsLeavesLaterChangesRecorded)
{
    deliver("#news/a", "one@x");
    deliver("#news/b", "two@x");
    // No history yet: the first use rebuilds it, and reading group b fails.
    store.failing = true;
    EXPECT_THROW(newshistory::known(&store, root, "one@x"), std::runtime_error);
    store.failing = false;
    std::filesystem::remove_all(dir.sub("#news/b"));

    // The same thread's changes are recorded afterwards.
    newshistory::add(&store, root, "late@x", "#news/a", 7);
    ASSERT_EQ(newshistory::where(&store, root, "late@x").size(), 1u);
    EXPECT_EQ(newshistory::known(&store, root, "one@x"), 1);
    // And the group whose reading failed is read again at its next use.
    deliver("#news/b", "three@x");
    uint32_t count = 0, low = 0, high = 0;
    ASSERT_EQ(newsoverview::summary(&store, root, "#news/b", count, low, high), 1);
    EXPECT_EQ(count, 1u);
}
