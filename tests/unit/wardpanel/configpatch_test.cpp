// Writing one setting back into configuration files: each case a file (and
// its include) before and after, the live file and its backup byte for byte.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

#include "testsupport/processes.h"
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
        {"openssl.conf: what its syntax treats specially is escaped", "O", "$5 #1 \"q\" 'a' b\\s", true, "",
         "O = \\$5 \\#1 \\\"q\\\" \\'a\\' b\\\\s\r\n"},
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

// Every regular file below `dir` by its relative path, with its bytes; the
// writers' side lock files aside.
std::map<std::string, std::string> treeof(const std::string& dir)
{
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir))
        if (entry.is_regular_file() && entry.path().extension() != ".lock")
            files[std::filesystem::relative(entry.path(), dir).string()] = readfile(entry.path().string());
    return files;
}

// Whole files from fixtures/<case>/before, patched by one post in a scratch
// copy (as the working directory, so relative INCLUDEs resolve in it), must
// equal fixtures/<case>/after byte for byte: live files, a .bak for each
// file changed and no other. A refused post first leaves the tree as it was.
TEST(configpatch, goldenfiles)
{
    struct row {
        const char* fixture;
        const char* live;
        const char* backup;
        configpatchrequest post;
    } rows[] = {
        {"mail", "wdmail.txt", "wdmail.bak", {"DOMAIN", "b.example\r\na.example", false, false}},
        {"web", "wdweb.txt", "wdweb.bak", {"SCRIPTTIMEOUT", "45", false, false}},
        {"news", "wdnews.txt", "wdnews.bak", {"LOCALGROUP", "local.a\r\nlocal.b", false, false}},
        {"ftp", "wdftp.txt", "wdftp.bak", {"WELCOME", "Hello\r\nthere", true, false}},
        {"openssl", "openssl.conf", "openssl.bak", {"commonName_default", "mail.example", false, true}},
        {"includes", "main.txt", "main.bak", {"MAXSERVERS", "9", false, false}},
    };
    std::string fixtures = testsupport::sourcedir() + "/tests/unit/wardpanel/fixtures/";
    char previous[4096];
    ASSERT_NE(::getcwd(previous, sizeof previous), nullptr);
    for (const row& r : rows) {
        SCOPED_TRACE(r.fixture);
        testsupport::scratchdir dir("wdpatch.");
        std::filesystem::copy(fixtures + r.fixture + "/before", dir.path, std::filesystem::copy_options::recursive);
        auto before = treeof(dir.path);
        ASSERT_FALSE(before.empty());
        ASSERT_EQ(::chdir(dir.path.c_str()), 0);
        configpatchrequest refused = r.post;
        refused.value += "\nRELAY 1";
        EXPECT_EQ(patchconfig(r.live, r.backup, refused), 0);
        EXPECT_EQ(treeof(dir.path), before);
        EXPECT_EQ(patchconfig(r.live, r.backup, r.post), 1);
        ASSERT_EQ(::chdir(previous), 0);
        auto after = treeof(dir.path), expected = treeof(fixtures + r.fixture + "/after");
        EXPECT_EQ(after.size(), expected.size());
        for (const auto& [name, text] : expected)
            EXPECT_EQ(after[name], text) << name;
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

// The written value is the one openssl itself reads back (a '$' used to
// end certificate making with "variable has no value").
TEST(configpatch, opensslreadsthevalueback)
{
    const std::string value = "Cost $5 # \"q\" 'a' back\\slash ${HOME}";
    EXPECT_EQ(opensslunescape(opensslescape(value)), value);
    EXPECT_EQ(opensslunescape("US  # comment"), "US");
    EXPECT_EQ(opensslunescape("a\\ "), "a ");
    if (!testsupport::runquietly({"openssl", "version"}))
        GTEST_SKIP() << "no openssl";
    testsupport::scratchdir dir("wdpatch.");
    std::string conf = dir.path + "/openssl.conf";
    writefile(conf, "[ req ]\nprompt = no\ndistinguished_name = dn\n[ dn ]\nO = placeholder\n");
    ASSERT_EQ(patchconfig(conf, dir.path + "/openssl.bak", {"O", value, false, true}), 1);
    ASSERT_TRUE(testsupport::runquietly({"openssl", "req", "-new", "-newkey", "ec", "-pkeyopt",
                                         "ec_paramgen_curve:P-256", "-nodes", "-keyout", dir.path + "/k.pem",
                                         "-config", conf, "-out", dir.path + "/r.csr"}));
    ASSERT_TRUE(testsupport::runquietly({"openssl", "req", "-in", dir.path + "/r.csr", "-noout", "-subject",
                                         "-nameopt", "sep_multiline,lname", "-out", dir.path + "/subject.txt"}));
    EXPECT_NE(readfile(dir.path + "/subject.txt").find("organizationName=" + value + "\n"), std::string::npos)
        << readfile(dir.path + "/subject.txt");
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
