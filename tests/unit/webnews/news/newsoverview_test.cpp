// The per-group overview and Message-ID index: fields taken from an article
// in pieces of any size, the rebuild from the articles, and the repair of an
// overview file a crash left behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <string>
#include <vector>

#include "store/mailstore.h"
#include "testsupport/scratchdir.h"
#include "webnews/news/newshistory.h"
#include "webnews/news/newsoverview.h"

namespace {

// Holds a folded subject and two body lines, and no Date or References, so those two overview
// fields stay empty. As an array its sizeof counts the closing zero byte, hence the - 1 wherever
// the article's size is meant.
const char article1[] = "Subject: one\r\n\tfolded\r\nFrom: a@x\r\nMessage-ID: <one@x>\r\n\r\nb1\r\nb2\r\n";
const char article2[] = "Subject: two\r\nMessage-ID: <two@x>\r\nReferences: <one@x>\r\n\r\n";

class OverviewStore : public ::testing::Test {
protected:
    // The overview and history state is static and would outlive a test, while each test has a
    // scratch directory of its own. It is dropped before and after each one.
    void SetUp() override { newsoverview::reset(); }
    void TearDown() override { newsoverview::reset(); }

    // Stores an article in the group the way the news server does.
    uint32_t deliver(const std::string& folder, const std::string& text, const char* id)
    {
        // The text is complete and closed in a temporary file before the store moves it into the
        // folder, and the article's number is read from the final path. The overview is not told:
        // a test must call newsoverview::added itself, or count on the group or the history not
        // being loaded yet.
        refstring temp;
        storefile* f = store.newtempfile(temp, dir.path.c_str());
        store.write(f, text.data(), static_cast<int>(text.size()));
        store.close(f);
        refstring path;
        int moved = 1;
        store.deliver(path, temp, root, "#news", folder.c_str(), 6, id, &moved);
        return store.uidofpath(path);
    }
    std::string overviewfile(const std::string& group) { return dir.path + "/#news/" + group + "/overview.dat"; }
    // Asks for 0 to 4294967295, every number a uint32_t can hold, so this is the whole group. The
    // lines come back with their CR LF.
    std::vector<std::string> overlines(const char* folder)
    {
        std::vector<std::string> out;
        newsoverview::lines(&store, root, folder, 0, 4294967295u, [&](const std::string& line) {
            out.push_back(line);
            return true;
        });
        return out;
    }

    // Must stay ahead of root, which takes its path from it: members are initialised in the order
    // they are declared. In reverse, the store is also gone before the directory object is.
    testsupport::scratchdir dir;
    mailstore store;
    refstring root = dir.path.c_str();
};

} // namespace

TEST(OverviewFields, SameLineWhateverThePieces)
{
    std::string text = article1;
    // The fields are number, subject, from, date, id, references, bytes and lines. The fold, CR LF
    // and a tab, has become one space. 99 is simply the size passed to line(), while 2 is counted
    // from the body lines b1 and b2.
    const std::string expected = "7\tone folded\ta@x\t\t<one@x>\t\t99\t2";
    // Piece 1 parts every CR from its LF and splits header names; the largest piece hands over the
    // whole article at once.
    for (size_t piece = 1; piece <= text.size(); ++piece) {
        SCOPED_TRACE(piece);
        overviewfields fields;
        for (size_t i = 0; i < text.size(); i += piece)
            fields.feed(text.data() + i, std::min(piece, text.size() - i));
        EXPECT_EQ(fields.line(7, 99, ""), expected);
        EXPECT_EQ(fields.headerid(), "one@x");
    }
    overviewfields fields;
    fields.feed(article1, sizeof article1 - 1);
    // The id the store holds stands for the header's.
    EXPECT_EQ(fields.line(7, 99, "given@x"), "7\tone folded\ta@x\t\t<given@x>\t\t99\t2");
}

TEST(OverviewFields, MessageIdSyntax)
{
    for (const char* good : {"a@b", "a.b-c$d@[1.2.3.4]", "x+y/z=@host.example"})
        EXPECT_TRUE(validmessageid(good)) << good;
    for (const char* bad : {"", "a\tb c@y", "a b@y", "a\x01@y", "noat", "@y", "a@", "a<b@y", "a>b@y", "\xc3\xa9@y"})
        EXPECT_FALSE(validmessageid(bad)) << bad;
    // 247 characters and "@y" make 249 and are refused; 248 are accepted, which with the angle
    // brackets around them makes 250, the longest id NNTP allows.
    EXPECT_FALSE(validmessageid(std::string(247, 'a') + "@y"));
    EXPECT_TRUE(validmessageid(std::string(246, 'a') + "@y"));
    // A space is not valid in an id, so the host name given here cannot go in as it is. Two calls
    // in a row must differ even for one host.
    std::string a = newmessageid("host name"), b = newmessageid("host name");
    EXPECT_NE(a, b);
    EXPECT_TRUE(validmessageid(a)) << a;
}

TEST_F(OverviewStore, RebuiltFromTheArticlesAndKeptOnDelivery)
{
    const char* group = "#news/local/general";
    ASSERT_TRUE(store.createfolder(root, "#news", group));
    ASSERT_EQ(deliver(group, article1, "one@x"), 1u);
    ASSERT_EQ(deliver(group, article2, "two@x"), 2u);

    // No overview file yet: the group is read from its articles.
    uint32_t count = 0, low = 0, high = 0;
    // This first question loads the group, and loading also writes the overview file that is
    // compared with the lines further down.
    ASSERT_EQ(newsoverview::summary(&store, root, group, count, low, high), 1);
    EXPECT_EQ(std::vector<uint32_t>({count, low, high}), std::vector<uint32_t>({2, 1, 2}));
    std::vector<std::string> lines = overlines(group);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "1\tone folded\ta@x\t\t<one@x>\t\t" + std::to_string(sizeof article1 - 1) + "\t2\r\n");
    // article2 has no From line and no body, so its from field is empty and its line count is 0.
    EXPECT_EQ(lines[1], "2\ttwo\t\t\t<two@x>\t<one@x>\t" + std::to_string(sizeof article2 - 1) + "\t0\r\n");
    EXPECT_EQ(testsupport::readfile(overviewfile("local/general")), lines[0] + lines[1]);
    EXPECT_EQ(newsoverview::numberof(&store, root, group, "two@x"), 2u);
    EXPECT_EQ(newsoverview::idof(&store, root, group, 2), "two@x");
    // A number without an article gives an empty id and is no error.
    EXPECT_EQ(newsoverview::idof(&store, root, group, 5), "");

    // A third article, told to the index as the session does.
    uint32_t third = deliver(group, "Subject: three\r\n\r\n", "three@x");
    refstring path = (dir.path + "/#news/local/general/0000000003").c_str();
    // The line is passed with 0 as its number; the real one comes from the path, so 0000000003 is
    // listed as 3.
    newsoverview::added(&store, root, group, path, "0\tthree\t\t\t<three@x>\t\t18\t0");
    EXPECT_EQ(third, 3u);
    EXPECT_EQ(overlines(group).back(), "3\tthree\t\t\t<three@x>\t\t18\t0\r\n");
    EXPECT_EQ(newshistory::known(&store, root, "three@x"), 1);

    // Expiry takes articles out of the overview and the index.
    newsoverview::removed(&store, root, group, {1});
    EXPECT_EQ(newshistory::known(&store, root, "one@x"), 0);
    ASSERT_EQ(newsoverview::summary(&store, root, group, count, low, high), 1);
    EXPECT_EQ(std::vector<uint32_t>({count, low, high}), std::vector<uint32_t>({2, 2, 3}));
    // A folder that does not exist gives 0, unlike an empty group, which gives 1 and a count of 0.
    EXPECT_EQ(newsoverview::summary(&store, root, "#news/no/such", count, low, high), 0);
}

TEST_F(OverviewStore, FileACrashLeftIsRepaired)
{
    const char* group = "#news/g";
    ASSERT_TRUE(store.createfolder(root, "#news", group));
    deliver(group, article1, "one@x");
    deliver(group, article2, "two@x");
    // Line 1 twice, line 2 missing, a line for an article that is gone and a cut last line.
    std::string one = "1\tkept\t\t\t<one@x>\t\t5\t0\r\n";
    {
        // The stream lives in its own block so that it is flushed and closed before the overview
        // reads the file.
        std::ofstream out(overviewfile("g"), std::ios::binary);
        out << one << one << "9\tgone\t\t\t<gone@x>\t\t5\t0\r\n" << "2\tcu";
    }
    std::vector<std::string> lines = overlines(group);
    ASSERT_EQ(lines.size(), 2u);
    // The good line is used as it stands and its double dropped. Only article 2, whose line was
    // cut, is read again, and the file is rewritten with just these two lines.
    EXPECT_EQ(lines[0], one);
    EXPECT_EQ(lines[1].substr(0, 6), "2\ttwo\t");
    EXPECT_EQ(testsupport::readfile(overviewfile("g")), lines[0] + lines[1]);
    EXPECT_EQ(newshistory::known(&store, root, "gone@x"), 0);
}

TEST_F(OverviewStore, ClaimsAcrossGroupsAndPosts)
{
    ASSERT_TRUE(store.createfolder(root, "#news", "#news/a/b"));
    deliver("#news/a/b", article1, "one@x");
    // Known from a group never used before in this process.
    EXPECT_EQ(newshistory::claim(&store, root, "one@x"), 0);
    EXPECT_EQ(newshistory::claim(&store, root, "new@x"), 1);
    EXPECT_EQ(newshistory::claim(&store, root, "new@x"), 0); // a second post of it while the first is stored
    newshistory::release(root, "new@x");
    EXPECT_EQ(newshistory::claim(&store, root, "new@x"), 1);
    newshistory::release(root, "new@x");
}

TEST_F(OverviewStore, HistoryKnowsIdsAfterARestartWithoutReadingGroups)
{
    ASSERT_TRUE(store.createfolder(root, "#news", "#news/a"));
    ASSERT_TRUE(store.createfolder(root, "#news", "#news/b"));
    deliver("#news/a", article1, "one@x");
    uint32_t two = deliver("#news/b", article2, "two@x");
    // No history yet: made once from the groups.
    EXPECT_EQ(newshistory::known(&store, root, "one@x"), 1);
    // The history exists by now, so delivery alone would not bring this id into it; the call to
    // added does. Numbers run per folder, which makes this article 2 of group b.
    deliver("#news/b", "Subject: three\r\n\r\n", "three@x");
    newsoverview::added(&store, root, "#news/b", (dir.path + "/#news/b/0000000002").c_str(),
                        "0\tthree\t\t\t<three@x>\t\t18\t0");
    ASSERT_EQ(two, 1u);

    // A fresh process: the history answers without a group being read
    // (a group read would write its overview file again).
    newsoverview::reset();
    // With the overview files gone, finding one again after the questions below would show that a
    // group had been read.
    std::remove(overviewfile("a").c_str());
    std::remove(overviewfile("b").c_str());
    EXPECT_EQ(newshistory::claim(&store, root, "one@x"), 0);
    EXPECT_EQ(newshistory::claim(&store, root, "three@x"), 0);
    EXPECT_EQ(newshistory::known(&store, root, "never@x"), 0);
    EXPECT_FALSE(std::filesystem::exists(overviewfile("a")));
    EXPECT_FALSE(std::filesystem::exists(overviewfile("b")));
    auto copies = newshistory::where(&store, root, "two@x");
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(copies[0], std::make_pair(std::string("#news/b"), 1u));
    // Asked only after the two checks for absent files, since a question to the overview may load
    // the group and write its file.
    EXPECT_EQ(newsoverview::numberof(&store, root, "#news/b", "two@x"), 1u);

    // A cut line the header does not account for (an append a crash cut): cut off.
    newsoverview::reset();
    std::string history = testsupport::readfile(dir.path + "/history.dat");
    // The added text has no line end, and history.idx is left as it was. The tail must go from the
    // file itself, not just be passed over, or the next line appended would run on from it.
    testsupport::writefile(dir.path + "/history.dat", history + "cut@x\t1\t#news/a");
    EXPECT_EQ(newshistory::known(&store, root, "two@x"), 1);
    EXPECT_EQ(newshistory::known(&store, root, "cut@x"), 0);
    EXPECT_EQ(testsupport::readfile(dir.path + "/history.dat").find("cut@x"), std::string::npos);
    newsoverview::reset();
    // An index file that cannot be read as one must not lose ids: one@x is still known afterwards.
    testsupport::writefile(dir.path + "/history.idx", "junk");
    EXPECT_EQ(newshistory::known(&store, root, "one@x"), 1);
}

TEST_F(OverviewStore, AnIdHeldTwiceStaysKnownUntilItsLastCopyGoes)
{
    const char* group = "#news/g";
    ASSERT_TRUE(store.createfolder(root, "#news", group));
    uint32_t first = deliver(group, article1, "one@x");
    // The store itself does not refuse a second article with the same id; the two become numbers 1
    // and 2, and the history lists both copies.
    uint32_t second = deliver(group, article1, "one@x");
    EXPECT_EQ(newshistory::where(&store, root, "one@x").size(), 2u);
    // The file goes first and the index is told after. One copy is left then, so the id stays
    // known; once the second has gone the same way, the id can be claimed again.
    std::remove((dir.path + "/#news/g/0000000001").c_str());
    newsoverview::removed(&store, root, group, {first});
    EXPECT_EQ(newshistory::known(&store, root, "one@x"), 1);
    std::remove((dir.path + "/#news/g/0000000002").c_str());
    newsoverview::removed(&store, root, group, {second});
    EXPECT_EQ(newshistory::known(&store, root, "one@x"), 0);
    EXPECT_EQ(newshistory::claim(&store, root, "one@x"), 1);
    newshistory::release(root, "one@x");
}

TEST_F(OverviewStore, HistoryIsNotBelievedOverTheArticles)
{
    ASSERT_TRUE(store.createfolder(root, "#news", "#news/g"));
    deliver("#news/g", article1, "one@x");
    EXPECT_EQ(newshistory::known(&store, root, "one@x"), 1);
    // The article went without the server being told.
    std::remove((dir.path + "/#news/g/0000000001").c_str());
    // The claim is granted although the history still lists a copy: an entry counts only while its
    // article is there. Otherwise a lost article could never be posted again.
    EXPECT_EQ(newshistory::claim(&store, root, "one@x"), 1);
    newshistory::release(root, "one@x");
}

TEST_F(OverviewStore, AClaimIsReleasedWhateverEndsItsScope)
{
    try {
        messageidclaim claim(&store, root, "a@x");
        ASSERT_TRUE(claim.held());
        // A refused claim is an object like any other, and it is destroyed first when the
        // exception leaves the block. The claim after the block can only be held if the first one
        // gave its id back while unwinding.
        messageidclaim again(&store, root, "a@x");
        EXPECT_FALSE(again.held());
        throw std::runtime_error("delivery failed");
    } catch (const std::runtime_error&) {
    }
    messageidclaim after(&store, root, "a@x");
    EXPECT_TRUE(after.held());
}

TEST_F(OverviewStore, ManyIdsGrowTheIndex)
{
    ASSERT_TRUE(store.createfolder(root, "#news", "#news/g"));
    // First use, with an empty group: the history is made here, so the adds below go into one that
    // already exists.
    EXPECT_EQ(newshistory::known(&store, root, "none@x"), 0);
    // More ids than the first table holds at half load; no article files,
    // so where() is what answers.
    for (uint32_t i = 1; i <= 40000; ++i)
        newshistory::add(&store, root, "id" + std::to_string(i) + "@x", "#news/g", i);
    // Dropping the state in memory makes the answers below come from the files. The ids asked for
    // are the first, a middle one and the last; 40001 was never added.
    newsoverview::reset();
    for (uint32_t i : {1u, 20000u, 40000u}) {
        auto copies = newshistory::where(&store, root, "id" + std::to_string(i) + "@x");
        ASSERT_EQ(copies.size(), 1u) << i;
        EXPECT_EQ(copies[0].second, i);
    }
    EXPECT_TRUE(newshistory::where(&store, root, "id40001@x").empty());
}

TEST_F(OverviewStore, CompactionKeepsLiveIdsAndForgetsGoneOnesAfterTheirPeriod)
{
    // Each change appends one line to history.dat, so the number of line ends tells whether a
    // compaction has taken place.
    auto lines = [&] {
        std::string text = testsupport::readfile(dir.path + "/history.dat");
        return std::count(text.begin(), text.end(), '\n');
    };
    ASSERT_EQ(newshistory::maintain(&store, root), 1);
    for (uint32_t i = 1; i <= 100; ++i) {
        newshistory::add(&store, root, "gone" + std::to_string(i) + "@x", "#news/g", i);
        newshistory::remove(&store, root, "gone" + std::to_string(i) + "@x", "#news/g", i);
    }
    for (uint32_t i = 1; i <= 5; ++i)
        newshistory::add(&store, root, "kept" + std::to_string(i) + "@x", "#news/g", 100 + i);
    newshistory::add(&store, root, "kept1@x", "#news/h", 1);
    // 100 ids added and removed make 200 lines, the five kept ids 5 more, and the second copy of
    // kept1 one more: 206.
    EXPECT_EQ(lines(), 206);

    // Within the remember period: one line an id.
    uint32_t now = static_cast<uint32_t>(std::time(nullptr));
    ASSERT_EQ(newshistory::maintain(&store, root, now, true), 1);
    // 100 gone ids and 5 kept ones. The two copies of kept1 now share a line.
    EXPECT_EQ(lines(), 105);
    // After it: only the ids with copies.
    ASSERT_EQ(newshistory::maintain(&store, root, now + newshistory::rememberseconds + 1, true), 1);
    EXPECT_EQ(lines(), 5);
    EXPECT_EQ(newshistory::where(&store, root, "kept1@x").size(), 2u);
    EXPECT_TRUE(newshistory::where(&store, root, "gone7@x").empty());
    // A fresh process reads the compacted files as whole.
    newsoverview::reset();
    EXPECT_EQ(newshistory::where(&store, root, "kept5@x").size(), 1u);
    EXPECT_EQ(lines(), 5);
}

namespace {

// A store whose reading of one folder's articles waits until the test lets
// it go: a group that takes long to read.
class slowreadstore : public mailstore {
public:
    // Reports that a read has begun, then holds it until letgo is set. The wait gives m up
    // meanwhile, so the test can take it, and once letgo is true later reads pass straight
    // through.
    storefile* openfile(const refstring& path, int forreading) override
    {
        if (std::string(path.c_str()).find("/big/") != std::string::npos) {
            std::unique_lock<std::mutex> hold(m);
            inside = true;
            changed.notify_all();
            changed.wait(hold, [&] { return letgo; });
        }
        return mailstore::openfile(path, forreading);
    }
    // Guards inside and letgo; both are changed and tested only with it held, so no wake-up can be
    // missed.
    std::mutex m;
    std::condition_variable changed;
    bool inside = false, letgo = false;
};

} // namespace

TEST(OverviewGroups, ASmallGroupAnswersWhileABigOneIsRead)
{
    newsoverview::reset();
    testsupport::scratchdir dir;
    slowreadstore store;
    refstring root = dir.path.c_str();
    ASSERT_TRUE(store.createfolder(root, "#news", "#news/big"));
    ASSERT_TRUE(store.createfolder(root, "#news", "#news/small"));
    // An article without an overview line: the big group's load reads it.
    {
        std::string base = dir.path + "/#news/big/0000000001";
        // Written straight to disk and not through the store, whose openfile would hold this very
        // thread on a path below /big/.
        testsupport::writefile(base, "Subject: big\r\n\r\n");
        testsupport::writefile(base + ".ctl", "0000000000:0000000000:0000000018:0000000001:<big@x>\r\n");
    }
    std::thread reader([&] {
        uint32_t count, low, high;
        newsoverview::summary(&store, root, "#news/big", count, low, high);
    });
    {
        std::unique_lock<std::mutex> hold(store.m);
        // Without this wait the small group might answer before the big one's read had begun, and
        // the test would show nothing.
        store.changed.wait(hold, [&] { return store.inside; });
    }
    // The big group is being read; the small one answers meanwhile.
    uint32_t count = 9, low = 9, high = 9;
    // The reader stays held until letgo is set further down, so if this call needed anything the
    // big group's load keeps locked, the test would hang here. The 9s show that count was really
    // written.
    EXPECT_EQ(newsoverview::summary(&store, root, "#news/small", count, low, high), 1);
    EXPECT_EQ(count, 0u);
    {
        std::lock_guard<std::mutex> hold(store.m);
        // Has to come before the join, since the reader cannot finish until it is let go.
        store.letgo = true;
        store.changed.notify_all();
    }
    reader.join();
    newsoverview::reset();
}

TEST_F(OverviewStore, PostsAndReadersAtOnce)
{
    const char* groups[] = {"#news/a", "#news/b"};
    for (const char* g : groups)
        ASSERT_TRUE(store.createfolder(root, "#news", g));
    constexpr int writers = 4, each = 25;
    std::atomic<int> stored{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < writers; ++w)
        threads.emplace_back([&, w] {
            // Each thread has a store object of its own, so what they share is the overview and
            // history state and the files.
            mailstore own;
            for (int i = 0; i < each; ++i) {
                std::string id = "w" + std::to_string(w) + "." + std::to_string(i) + "@x";
                // Lives to the end of the round, past the call to added, so the id is never both
                // unclaimed and unrecorded. All ids differ, so no claim should be refused; one
                // that was would leave stored short of 100.
                messageidclaim claim(&own, root, id);
                if (!claim.held())
                    continue;
                // Even writers start with group a and odd ones with b, then each alternates, so
                // both groups take posts from several threads at once. Each ends with 50 articles.
                const char* folder = groups[(w + i) % 2];
                refstring temp, path;
                storefile* f = own.newtempfile(temp, dir.path.c_str());
                std::string text = "Subject: s\r\nMessage-ID: <" + id + ">\r\n\r\n";
                own.write(f, text.data(), static_cast<int>(text.size()));
                own.close(f);
                int moved = 1;
                own.deliver(path, temp, root, "#news", folder, 6, id.c_str(), &moved);
                newsoverview::added(&own, root, folder, path, "0\ts\t\t\t<" + id + ">\t\t10\t0");
                ++stored;
            }
        });
    for (int r = 0; r < 2; ++r)
        threads.emplace_back([&, r] {
            mailstore own;
            // The results are not looked at, as they change while posts arrive. These calls are
            // here to load and list the groups during delivery.
            for (int i = 0; i < 50; ++i) {
                uint32_t count, low, high;
                newsoverview::summary(&own, root, groups[r], count, low, high);
                newsoverview::lines(&own, root, groups[r], 0, UINT32_MAX, [](const std::string&) { return true; });
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(stored.load(), writers * each);
    size_t total = overlines("#news/a").size() + overlines("#news/b").size();
    EXPECT_EQ(total, static_cast<size_t>(writers * each));
    // Read again from the files alone: the same.
    newsoverview::reset();
    EXPECT_EQ(overlines("#news/a").size() + overlines("#news/b").size(), total);
    EXPECT_EQ(newshistory::known(&store, root, "w3.24@x"), 1);
}
