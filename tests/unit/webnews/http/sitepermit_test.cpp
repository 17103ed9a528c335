// The PERMIT and EXCLUDE decision for a session's peer, and that it follows
// every change of the configuration on the same thread.
#include <gtest/gtest.h>

#include <string>
#include <fcntl.h>
#include <sys/stat.h>

#include "core/configtesthelp.h"
#include "core/session.h"
#include "testsupport/keptanswers.h"
#include "webnews/http/sitepermit.h"

using namespace configtest;

namespace {

class sitepermit : public scratch {
public:
    // A newer modification time than the file had, so a load sees a change
    // whatever its size.
    void rewrite(const std::string& name, const std::string& text)
    {
        std::string path = dir + "/" + name;
        struct stat sb;
        ASSERT_EQ(stat(path.c_str(), &sb), 0);
        write(name, text);
        timespec times[2] = {{sb.st_mtim.tv_sec + 1, 0}, {sb.st_mtim.tv_sec + 1, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }
};

int askfrom(configfile& cf, const char* address)
{
    session s(nullptr, &cf, 0, '\n');
    s.peeraddress = address;
    s.peerhostname = address;
    const std::string forms[4] = {"", "/docs", "site.example", "site.example/docs"};
    return sitepermits(s, forms, 4);
}

} // namespace

TEST_F(sitepermit, AnswersFollowEveryChange)
{
    std::string path = write("wdweb.txt", "PERMIT 127.0.0.1\nPERMIT 10.*\nEXCLUDE 10.0.0.9\n");
    configfile cf(refstring(path.c_str()));
    cf.load(2, 1);
    struct row {
        const char* address;
        int permitted;
    };
    auto check = [&cf](const std::vector<row>& rows) {
        testsupport::askeachtwice(rows, [&cf](const row& r) {
            SCOPED_TRACE(r.address);
            EXPECT_EQ(askfrom(cf, r.address), r.permitted);
        });
    };
    check({{"127.0.0.1", 1}, {"10.1.2.3", 1}, {"10.0.0.9", 0}, {"192.0.2.1", 0}});

    rewrite("wdweb.txt", "PERMIT 192.0.2.1\nPERMIT 10.*\nEXCLUDE 10.0.0.9\n");
    cf.load(2, 1);
    check({{"127.0.0.1", 0}, {"192.0.2.1", 1}, {"10.0.0.9", 0}});

    rewrite("wdweb.txt", "PERMIT *\n");
    cf.load(2, 1);
    check({{"127.0.0.1", 1}, {"10.0.0.9", 1}});
}
