// Service logs: file names, rotation across day and month boundaries, whole
// lines from many threads, escaped peer text.
#include <atomic>
#include <optional>
#include <sstream>
#include <sys/stat.h>
#include <thread>

#include "core/configtesthelp.h"
#include "testsupport/timezone.h"

using namespace configtest;
using testsupport::settz;
using testsupport::utc;

namespace {

// Drives the service logs with a fake clock and compares the files they leave. A test sets now,
// loads a configuration through config, which opens the log at its key, then writes through log
// and reads the files back with slurp and lines. Moving now is what brings on rotation, since file
// names are built from the clock's date. Logs are kept by service number outside the configfile,
// so a test that wants another path for the same service resets that log first.
std::atomic<time_t> now{0};
time_t fakeclock() { return now.load(); }

std::string slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Splits at LF and keeps a CR, so a stray one shows in the comparison. A last piece without LF
// still counts as a line.
std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    std::stringstream s(text);
    for (std::string l; std::getline(s, l);)
        out.push_back(l);
    return out;
}

bool exists(const std::string& path)
{
    struct stat sb;
    return stat(path.c_str(), &sb) == 0;
}

class servicelogs : public scratch {
public:
    void SetUp() override
    {
        scratch::SetUp();
        // The expected stamps and file dates are in UTC; another zone would shift them and, near
        // midnight, change the file name.
        settz("UTC");
        setlogclock(fakeclock);
        ASSERT_EQ(mkdir((dir + "/logs").c_str(), 0755), 0);
    }

    // Set now before calling this, because loading opens the files and stamps their Started line.
    // A second call overwrites the same wd.txt.
    std::unique_ptr<configfile> config(const std::string& text, int service = 0)
    {
        auto cf = std::make_unique<configfile>(refstring(write("wd.txt", text).c_str()));
        cf->load(service, 1);
        return cf;
    }
};

} // namespace

TEST(servicelognames, FileNamesAndSuffixes)
{
    struct {
        const char* logpath;
        const char* sfx;
        const char* main;
        const char* debug;
    } rows[] = {
        {"logs\\mail.log", "2412", "logs/mail2412.log", "logs/mail2412-debug.log"},
        {"mail.log", "2503", "mail2503.log", "mail2503-debug.log"},
        {"", "2503", "2503", "2503-debug"},
        {"../data/maillog", "250305", "../data/maillog250305", "../data/maillog250305-debug"},
    };
    for (auto& r : rows) {
        // The suffix goes in front of .log or, without that ending, at the end of the name, and
        // backslashes become slashes.
        EXPECT_EQ(servicelog::filename(refstring(r.logpath), r.sfx, false), r.main);
        EXPECT_EQ(servicelog::filename(refstring(r.logpath), r.sfx, true), r.debug);
    }
    struct tm march5 = {};
    march5.tm_year = 125;
    march5.tm_mon = 2;
    march5.tm_mday = 5;
    // Counted from 0: 31 + 28 + 4 = 63. It is set by hand because nothing here calls mktime to
    // derive it.
    march5.tm_yday = 63;
    EXPECT_EQ(servicelog::suffix(1, march5), "250305");
    EXPECT_EQ(servicelog::suffix(31, march5), "2503");
    // Year 25 and week 10, where period 1 gives year, month and day.
    EXPECT_EQ(servicelog::suffix(7, march5), "2510");
    EXPECT_EQ(servicelog::suffix(0, march5), "");
}

TEST_F(servicelogs, DailyRotationAcrossDayAndMonth)
{
    now = utc(2025, 3, 31, 23, 59, 58);
    auto cf = config("ROTATELOGS d\nLOGD logs/mail.log\n");
    cf->log(0) << "last of March\n";
    // Nothing but the clock changes; the next line logged finds a new date and moves to new files.
    now = utc(2025, 4, 1, 0, 0, 1);
    cf->log(0) << "first of April\n";
    cf->log(1) << "detail\n";

    auto march = lines(slurp(dir + "/logs/mail250331.log"));
    ASSERT_EQ(march.size(), 1u);
    EXPECT_EQ(march[0], "Mon Mar 31 23:59:58 2025 last of March");
    EXPECT_EQ(lines(slurp(dir + "/logs/mail250331-debug.log")),
              (std::vector<std::string>{"Mon Mar 31 23:59:58 2025 Started"}));
    EXPECT_EQ(lines(slurp(dir + "/logs/mail250401.log")),
              (std::vector<std::string>{"Tue Apr  1 00:00:01 2025 first of April"}));
    EXPECT_EQ(lines(slurp(dir + "/logs/mail250401-debug.log")),
              (std::vector<std::string>{"Tue Apr  1 00:00:01 2025 detail"}));
}

TEST_F(servicelogs, MonthlyRotationAndDefaultPeriodAtTheLogKey)
{
    // ROTATELOGS stands after the log key: the first files carry the monthly suffix.
    now = utc(2025, 3, 1, 0, 0, 0);
    // The log opens as soon as LOGQ is read, while the period is still the default month. The
    // later ROTATELOGS d leaves the open files alone and takes effect at the next change of day.
    auto cf = config("LOGQ logs/queue.log\nROTATELOGS d\n", 1);
    EXPECT_TRUE(exists(dir + "/logs/queue2503-debug.log"));
    now = utc(2025, 3, 1, 0, 0, 5);
    cf->log(0, 1) << "no stamp\n"; // same day: still the first files
    EXPECT_EQ(slurp(dir + "/logs/queue2503.log"), "no stamp\n");
    now = utc(2025, 3, 2, 0, 0, 0);
    cf->log(0) << "next day\n";
    EXPECT_TRUE(exists(dir + "/logs/queue250302.log"));

    // Monthly: the first line of a new month opens new files.
    servicelog::of(1).reset();
    now = utc(2025, 1, 31, 12, 0, 0);
    auto monthly = config("LOGQ logs/m.log\n", 1);
    monthly->log(0) << "january\n";
    now = utc(2025, 2, 1, 0, 0, 0);
    monthly->log(0) << "february\n";
    EXPECT_EQ(lines(slurp(dir + "/logs/m2501.log")).size(), 1u);
    EXPECT_EQ(lines(slurp(dir + "/logs/m2502.log")).size(), 1u);
}

TEST_F(servicelogs, NoFilesWithoutAPeriodAndSuffixOnlyWithoutKey)
{
    now = utc(2025, 3, 5, 10, 0, 0);
    // ROTATELOGS comes first here, so the 0 already holds when LOGW is read.
    auto off = config("ROTATELOGS 0\nLOGW logs/web.log\n", 2);
    off->log(0) << "to standard error\n";
    EXPECT_FALSE(exists(dir + "/logs/web2503.log"));
    EXPECT_FALSE(servicelog::of(2).isopen());

    // Without a log key (or with an empty one) there are no log files: the
    // lines go to standard error, never to files named by the suffix alone.
    for (const char* text : {"VERBOSE 1\n", "VERBOSE 1\nLOGF \n"}) {
        auto nokey = config(text, 3);
        // Started after loading, so nothing printed by load lands in err. One capture must end
        // before the next begins, hence the pair inside the loop.
        testing::internal::CaptureStderr();
        nokey->log(1) << "no key debug\n";
        nokey->log(0) << "no key main\n";
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("no key debug"), std::string::npos) << text;
        EXPECT_NE(err.find("no key main"), std::string::npos) << text;
        EXPECT_FALSE(exists(dir + "/2503")) << text;
        EXPECT_FALSE(exists(dir + "/2503-debug")) << text;
        EXPECT_FALSE(servicelog::of(3).isopen());
    }
}

TEST_F(servicelogs, LogKeyIsReadOnlyOnce)
{
    now = utc(2025, 3, 5, 10, 0, 0);
    std::string path = write("wd.txt", "LOGN logs/news.log\n");
    configfile cf(refstring(path.c_str()));
    cf.load(4, 1);
    write("wd.txt", "LOGN logs/other.log\nVERBOSE 2\n");
    // The second load takes the new VERBOSE but leaves the log where the first load put it.
    cf.load(4, 1);
    EXPECT_EQ(cf.VERBOSE, 2);
    cf.log(0) << "still news\n";
    EXPECT_FALSE(exists(dir + "/logs/other2503.log"));
    EXPECT_EQ(lines(slurp(dir + "/logs/news2503.log")).size(), 1u);
}

TEST_F(servicelogs, LogKeyValueIsCleanedAsAPath)
{
    now = utc(2025, 3, 5, 10, 0, 0);
    struct {
        const char* line;
        const char* logpath;
        const char* mainfile;
    } rows[] = {
        {"LOGW logs/web.log  \n", "logs/web.log", "logs/web2503.log"},
        {"LOGW \"logs/quoted.log\" \n", "logs/quoted.log", "logs/quoted2503.log"},
        {"LOGW logs\\back.log\n", "logs/back.log", "logs/back2503.log"},
    };
    for (auto& r : rows) {
        SCOPED_TRACE(r.line);
        servicelog::of(2).reset();
        auto cf = config(r.line, 2);
        EXPECT_STREQ(cf->logpath.c_str(), r.logpath);
        // The suffix is inserted into the cleaned path; a blank or quote left after .log would
        // keep it from being the ending.
        EXPECT_EQ(servicelog::of(2).mainpath(), r.mainfile);
        EXPECT_TRUE(exists(dir + "/" + r.mainfile));
    }
}

TEST_F(servicelogs, PeerTextCannotForgeLines)
{
    now = utc(2025, 3, 5, 10, 0, 0);
    auto cf = config("LOGD logs/mail.log\n");
    // logescape turns the CR LF inside the peer's text into visible characters, so it stays one
    // line. The real CR LF at the end closes the line and leaves no CR behind.
    cf->log(0) << "HELO " << logescape(refstring("evil\r\nMon Mar  5 10:00:00 2025 forged")) << "\r\n";
    // Not passed through logescape: the log itself escapes a CR that stands inside a line.
    cf->log(0) << "bare\rcr\n";
    // No newline here, so the log closes the line itself; otherwise the next text would be glued
    // to it and three lines would come out, not four.
    cf->log(0) << "unfinished";
    cf->log(0) << "next\n";
    auto got = lines(slurp(dir + "/logs/mail2503.log"));
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0], "Wed Mar  5 10:00:00 2025 HELO evil\\r\\nMon Mar  5 10:00:00 2025 forged");
    EXPECT_EQ(got[1], "Wed Mar  5 10:00:00 2025 bare\\rcr");
    EXPECT_EQ(got[2], "Wed Mar  5 10:00:00 2025 unfinished");
    struct stat sb;
    ASSERT_EQ(stat((dir + "/logs/mail2503.log").c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 0777, 0640u);
}

TEST_F(servicelogs, HeldLinesLeaveTogetherWhenTheLastHolderEnds)
{
    now = utc(2025, 3, 5, 10, 0, 0);
    auto cf = config("LOGD logs/mail.log\n");
    std::string path = dir + "/logs/mail2503.log";
    {
        heldlogs outer;
        {
            heldlogs inner;
            // The end of inner writes nothing while outer still holds, so the file stays empty
            // until outer ends.
            cf->log(0) << "first " << 1 << "\n";
        }
        cf->log(0) << "bare\rcr\r\n";
        cf->log(0) << "in " << "pieces" << '\n';
        EXPECT_EQ(slurp(path), "");
    }
    EXPECT_EQ(lines(slurp(path)),
              (std::vector<std::string>{"Wed Mar  5 10:00:00 2025 first 1", "Wed Mar  5 10:00:00 2025 bare\\rcr",
                                        "Wed Mar  5 10:00:00 2025 in pieces"}));
    cf->log(0) << "unheld\n";
    EXPECT_EQ(lines(slurp(path)).back(), "Wed Mar  5 10:00:00 2025 unheld");
}

TEST_F(servicelogs, ErrorStreamFollowsTheLastDebugLog)
{
    now = utc(2025, 3, 5, 10, 0, 0);
    auto cf = config("LOGF logs/ftp.log\n", 3);
    // errlog adds no time stamp; its text lands in the debug file that loading this configuration
    // opened.
    errlog() << "Exception handled, terminating connection\n";
    EXPECT_EQ(lines(slurp(dir + "/logs/ftp2503-debug.log")).back(), "Exception handled, terminating connection");
}

TEST_F(servicelogs, LinesFromManyThreadsStayWhole)
{
    now = utc(2025, 3, 5, 10, 0, 0);
    auto cf = config("ROTATELOGS d\nLOGD logs/mail.log\n");
    const int threads = 8, each = 300;
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; t++)
        pool.emplace_back([&, t] {
            std::string payload(200, static_cast<char>('a' + t));
            // Half the threads hold their lines back and send them in runs.
            std::optional<heldlogs> held;
            // Odd threads hold. held dies with the lambda, so its lines are written before join
            // returns and the files are read.
            if (t % 2)
                held.emplace();
            for (int i = 0; i < each; i++) {
                if (t == 0 && i == each / 2)
                    now = utc(2025, 3, 6, 0, 0, 0); // rotates while the others write
                cf->log(0) << "thread " << t << " line " << i << " " << payload << "\n";
            }
        });
    for (auto& th : pool)
        th.join();
    auto all = lines(slurp(dir + "/logs/mail250305.log"));
    auto more = lines(slurp(dir + "/logs/mail250306.log"));
    // Which file a line lands in depends on timing, so the count is taken over both: 8 * 300 =
    // 2400.
    all.insert(all.end(), more.begin(), more.end());
    ASSERT_EQ(all.size(), static_cast<size_t>(threads * each));
    for (const std::string& l : all) {
        int t = -1, i = -1;
        char rest[512] = {};
        // The stamp is 24 characters and a blank, so the text starts at 25. %511s leaves room for
        // the NUL in rest.
        ASSERT_EQ(sscanf(l.c_str() + 25, "thread %d line %d %511s", &t, &i, rest), 3) << l;
        EXPECT_EQ(std::string(rest), std::string(200, static_cast<char>('a' + t))) << l;
    }
}
