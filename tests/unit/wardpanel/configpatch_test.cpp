// Writing one setting back into configuration files: each case a file (and
// its include) before and after, the live file and its backup byte for byte.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "testsupport/scratchdir.h"
#include "wardpanel/configpatch.h"

namespace {

using testsupport::readfile;
using testsupport::writefile;

TEST(configpatch, beforeandafter)
{
    struct row {
        const char* label;
        const char* name;
        const char* value;
        bool openssl;
        std::string before;
        std::string after;
    } rows[] = {
        {"first in place, later dropped", "nosmtp", "0", false, "NOSMTP 1\r\nSMTP_PORT 25\r\nNOSMTP 1\r\n",
         "nosmtp 0\r\nSMTP_PORT 25\r\n"},
        {"absent: appended; comments, unknown lines and a last line without end kept", "SEARCHINTERVAL", "5", false,
         "# comment\nWHATEVER x\nDEFAULT a.example", "# comment\r\nWHATEVER x\r\nDEFAULT a.example\r\nSEARCHINTERVAL 5\r\n"},
        {"multi-line key: a line each", "DOMAIN", "b.example\r\na.example", false,
         "DOMAIN x.example\r\nBIND 1\r\nDOMAIN y.example\r\n", "DOMAIN b.example\r\nDOMAIN a.example\r\nBIND 1\r\n"},
        {"other keys join lines with ','", "GATEWAY", "b.example\r\na.example", false, "",
         "GATEWAY b.example,a.example\r\n"},
        {"legacy lines, whatever key", "BIND", "1.2.3.4", false,
         "#NOSMTP\r\nPOPS_PORT 995\r\n#NEWSfeed\r\n#NOHTTPS x\r\nBIND 0\r\n",
         "NOSMTP 0\r\nNONEWS 0\r\nNOHTTPS 0\r\nBIND 1.2.3.4\r\n"},
        {"openssl.conf lines", "commonName_default", "mail.example", true,
         "[req]\r\ncommonName_default = old\r\n", "[req]\r\ncommonName_default = mail.example\r\n"},
        {"a long line stays whole", "BIND", "x", false, "FILTER " + std::string(9000, 'f') + "\r\n",
         "FILTER " + std::string(9000, 'f') + "\r\nBIND x\r\n"},
    };
    testsupport::scratchdir dir("wdpatch.");
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        std::string live = dir.path + "/live.txt", backup = dir.path + "/live.bak";
        writefile(live, r.before);
        configpatchrequest request{r.name, r.value, false, r.openssl};
        ASSERT_EQ(patchconfig(live, backup, request), 1);
        EXPECT_EQ(readfile(live), r.after);
        EXPECT_EQ(readfile(backup), r.after);
    }
}

TEST(configpatch, includes)
{
    testsupport::scratchdir dir("wdpatch.");
    std::string live = dir.path + "/main.txt", inc = dir.path + "/inc.txt";
    // A key inside an include is replaced there and not appended; an include
    // naming a file open in the chain is not followed again.
    writefile(live, "INCLUDE \"" + inc + "\"\r\nDEFAULT a\r\n");
    writefile(inc, "MAXSERVERS 1\r\nINCLUDE " + live + "\r\nMAXSERVERS 2\r\n");
    ::chmod(inc.c_str(), 0640);
    ASSERT_EQ(patchconfig(live, dir.path + "/main.bak", {"MAXSERVERS", "9", false, false}), 1);
    EXPECT_EQ(readfile(inc), "MAXSERVERS 9\r\nINCLUDE " + live + "\r\n");
    EXPECT_EQ(readfile(dir.path + "/inc.bak"), readfile(inc));
    EXPECT_EQ(readfile(live), "INCLUDE \"" + inc + "\"\r\nDEFAULT a\r\n");
    struct stat st;
    ASSERT_EQ(::stat(inc.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    // An absent key goes to the main file, never into the include.
    ASSERT_EQ(patchconfig(live, dir.path + "/main.bak", {"BIND", "x", false, false}), 1);
    EXPECT_EQ(readfile(live), "INCLUDE \"" + inc + "\"\r\nDEFAULT a\r\nBIND x\r\n");
    EXPECT_EQ(readfile(inc), "MAXSERVERS 9\r\nINCLUDE " + live + "\r\n");
}

TEST(configpatch, refusedvalueschangenothing)
{
    testsupport::scratchdir dir("wdpatch.");
    std::string live = dir.path + "/main.txt";
    writefile(live, "BIND 1\r\n");
    for (const char* value : {"a\nRELAY 1", "a\rb", "a\tb", "a\x01", ""}) {
        SCOPED_TRACE(value);
        EXPECT_EQ(patchconfig(live, dir.path + "/main.bak", {"BIND", value, false, false}), 0);
        EXPECT_EQ(readfile(live), "BIND 1\r\n");
    }
}

} // namespace
