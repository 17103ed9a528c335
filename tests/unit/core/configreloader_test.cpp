// The reloader publishes; readers pin one snapshot per request or command.
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/configreloader.h"
#include "core/configtesthelp.h"

using namespace configtest;

namespace {

// Two versions of one file whose settings and symbols belong together.
const char* versions[2] = {"MAILBOX one\nMAXHOPS 11\nSYMBOL /=COLOUR red\n",
                           "MAILBOX two/longer\nMAXHOPS 22\nSYMBOL /=COLOUR blue\n"};

// The two versions differ in size, so every rewrite is seen as a change.
void rewrite(scratch& s, int version)
{
    s.write("wdnews.txt", versions[version]);
}

class reloading : public scratch {};

} // namespace

// A request reads one version throughout, however often the reloader
// publishes meanwhile; its next request reads the newest.
TEST_F(reloading, APinnedRequestKeepsItsSnapshot)
{
    std::string path = write("wdnews.txt", versions[0]);
    configfile cf(refstring(path.c_str()));
    configreloader reloader;
    reloader.add(&cf, 4, 1);
    reloader.checknow();
    {
        configpin request(&cf);
        EXPECT_STREQ(cf.setting(&configsettings::MAILBOX).c_str(), "one");
        rewrite(*this, 1);
        std::thread other([&] { reloader.checknow(); });
        other.join();
        EXPECT_STREQ(cf.setting(&configsettings::MAILBOX).c_str(), "one");
        EXPECT_EQ(symbol(cf, "/=COLOUR"), "red");
        {
            configpin nested(&cf);
            EXPECT_EQ(symbol(cf, "/=COLOUR"), "red");
        }
        EXPECT_STREQ(cf.setting(&configsettings::MAILBOX).c_str(), "one");
    }
    configpin next(&cf);
    EXPECT_STREQ(cf.setting(&configsettings::MAILBOX).c_str(), "two/longer");
    EXPECT_EQ(symbol(cf, "/=COLOUR"), "blue");
}

// The reloader's own thread sees an edit within its interval; nobody else
// calls load.
TEST_F(reloading, TheReloaderThreadPicksUpAnEdit)
{
    std::string path = write("wdnews.txt", versions[0]);
    configfile cf(refstring(path.c_str()));
    cf.load(4, 1);
    configreloader reloader;
    reloader.add(&cf, 4, 1);
    reloader.start();
    rewrite(*this, 1);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (symbol(cf, "/=COLOUR") != "blue" && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(symbol(cf, "/=COLOUR"), "blue");
    EXPECT_EQ(cf.MAXHOPS, 22);
    reloader.stop();
}

// Readers on several threads, each request pinned, while the reloader
// publishes one version after the other: a request never mixes two
// versions, and string texts are never read after they were freed (run
// under the sanitizers, and under ThreadSanitizer once).
TEST_F(reloading, ReadersNeverMixVersionsWhileTheReloaderPublishes)
{
    std::string path = write("wdnews.txt", versions[0]);
    configfile cf(refstring(path.c_str()));
    configreloader reloader;
    reloader.add(&cf, 4, 1);
    reloader.checknow();

    std::atomic<bool> stop{false};
    std::atomic<int> mixed{0}, requests{0};
    std::vector<std::thread> readers;
    for (int n = 0; n < 4; n++)
        readers.emplace_back([&] {
            while (!stop) {
                configpin request(&cf);
                refstring box = cf.setting(&configsettings::MAILBOX);
                std::string colour = symbol(cf, "/=COLOUR");
                int hops = cf.MAXHOPS;
                bool first = box.equals("one") && colour == "red";
                bool second = box.equals("two/longer") && colour == "blue";
                if (!first && !second)
                    mixed++;
                if (hops != 11 && hops != 22)
                    mixed++;
                requests++;
            }
        });
    for (int i = 1; i <= 100; i++) {
        rewrite(*this, i % 2);
        reloader.checknow();
    }
    while (requests < 2000)
        std::this_thread::yield();
    stop = true;
    for (auto& r : readers)
        r.join();
    EXPECT_EQ(mixed, 0);
    EXPECT_EQ(reloader.passes(), 101u);
}

// A reload asked for (SIGHUP) parses every object again though no file
// changed, in a pass that begins at once.
TEST_F(reloading, ReloadNowParsesUnchangedFiles)
{
    std::string path = write("wdnews.txt", versions[0]);
    configfile cf(refstring(path.c_str()));
    configreloader reloader;
    reloader.add(&cf, 4, 1);
    reloader.checknow();
    uint64_t published = configfile::lookupversion();
    reloader.checknow();
    EXPECT_EQ(configfile::lookupversion(), published); // unchanged: nothing parsed

    reloader.start();
    uint64_t passes = reloader.passes();
    reloader.reloadnow();
    // A pass publishes before it counts itself: wait for both.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while ((configfile::lookupversion() == published || reloader.passes() == passes) &&
           std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_GT(configfile::lookupversion(), published);
    EXPECT_GT(reloader.passes(), passes);
    EXPECT_EQ(symbol(cf, "/=COLOUR"), "red");
    reloader.stop();
}
