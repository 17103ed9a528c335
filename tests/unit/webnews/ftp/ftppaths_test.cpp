// FTP virtual paths to roots beneath which names are opened, and the rights
// of AUTH and MAUTH keys, from a configuration with sections.
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/configfile.h"
#include "core/servicelog.h"
#include "testsupport/scratchdir.h"
#include "webnews/ftp/ftpsession.h"

namespace {

const char* configtext = R"(ACCOUNTS accounts
ALIAS aliases.txt
FTPROOT /srv/ftp
USERROOT /srv/home
ROOT admin
<VDIR /pub>
DIRECTORY /srv/pub
AUTH fred
</VDIR>
<VDIR /team>
AUTH staff
MAUTH bob
</VDIR>
<VDIR /open>
AUTH *
</VDIR>
<VDIR /drop>
MAUTH
</VDIR>
<VUSER bob>
<VDIR /pub>
AUTH carol
</VDIR>
</VUSER>
<VHOST ftp.example.com>
<VDIR /corp>
AUTH fred@
</VDIR>
</VHOST>
<VHOST empty.example>
FTPROOT
</VHOST>
)";

// name:password:state:level:catchall:owner:altnames:q1:q2:rights:...
const char* accountstext = "fred:x:0:0:0:::0:0:ffffffff::::ffffffff:0:0\n"
                           "bob:x:0:0:0:::0:0:ffffffff::::ffffffff:0:0\n"
                           "carol:x:0:0:0:::0:0:ffffffff::::ffffffff:0:0\n"
                           "admin:x:0:0:0:::0:0:ffffffff::::ffffffff:0:0\n"
                           "noftp:x:0:0:0:::0:0:fffffff7::::ffffffff:0:0\n"
                           "fred@example.com:x:0:0:0:::0:0:ffffffff::::ffffffff:0:0\n";

class ftppaths : public ::testing::Test {
public:
    void SetUp() override
    {
        ASSERT_FALSE(dir.path.empty());
        char here[4096];
        ASSERT_NE(getcwd(here, sizeof here), nullptr);
        olddir = here;
        ASSERT_EQ(chdir(dir.path.c_str()), 0);
        testsupport::writefile(dir.sub("wdftp.txt"), configtext);
        testsupport::writefile(dir.sub("accounts"), accountstext);
        testsupport::writefile(dir.sub("aliases.txt"), "staff: fred, bob\n");
        config = new configfile("wdftp.txt");
        config->load(SERVICE_FTP, 1);
        ftp = new ftpsession(nullptr, config, 0, '\n');
    }
    void TearDown() override
    {
        delete ftp;
        delete config;
        configfile::clearaccounts();
        for (int i = 0; i < servicelog::services; i++)
            servicelog::of(i).reset();
        EXPECT_EQ(chdir(olddir.c_str()), 0);
    }

    testsupport::scratchdir dir{"wdftppaths"};
    std::string olddir;
    configfile* config = nullptr;
    ftpsession* ftp = nullptr;
};

struct row {
    const char* user;
    const char* site;
    const char* cwd;
    const char* line;      // the command line
    const char* root;      // "" when nothing is mapped
    const char* relative;
    int readonly;
    int denied;
};

TEST_F(ftppaths, resolvesrootsandrights)
{
    const row rows[] = {
        // DIRECTORY of a virtual directory; AUTH of /pub grants fred.
        {"fred", "", "/", "RETR /pub/x", "/srv/pub", "x", 1, 0},
        {"carol", "", "/", "RETR /pub/x", "/srv/pub", "x", 1, 1},
        // Plain paths lie below FTPROOT; relative ones join the current directory.
        {"fred", "", "/", "RETR a/b.txt", "/srv/ftp", "a/b.txt", 1, 0},
        {"fred", "", "/a", "CWD \"b c\"", "/srv/ftp", "a/b c", 1, 0},
        {"fred", "", "/a", "LIST sub/", "/srv/ftp", "a/sub", 1, 0},
        {"fred", "", "/", "RETR ./x/.../y", "/srv/ftp", "x/.../y", 1, 0},
        // Homes: the owner sees and changes the whole home, others only public_ftp.
        {"bob", "", "/~bob", "STOR docs/a", "/srv/home/bob", "docs/a", 0, 0},
        {"fred", "", "/", "LIST /~bob", "/srv/home/bob/public_ftp", "", 1, 0},
        {"admin", "", "/", "DELE /~bob/x", "/srv/home/bob", "x", 0, 0},
        // AUTH through an alias; MAUTH lets bob change /team.
        {"fred", "", "/", "RETR /team/a", "/srv/ftp", "team/a", 1, 0},
        {"bob", "", "/", "STOR /team/a", "/srv/ftp", "team/a", 0, 0},
        {"carol", "", "/", "RETR /team/a", "/srv/ftp", "team/a", 1, 1},
        {"anonymous", "", "/", "RETR /team/a", "/srv/ftp", "team/a", 1, 1},
        // "*" grants every account and refuses anonymous sessions.
        {"carol", "", "/", "RETR /open/a", "/srv/ftp", "open/a", 1, 0},
        {"anonymous", "", "/", "RETR /open/a", "/srv/ftp", "open/a", 1, 1},
        // An empty MAUTH value refuses nobody.
        {"anonymous", "", "/", "STOR /drop/a", "/srv/ftp", "drop/a", 0, 0},
        // Order: the user-and-directory key comes after the directory key and decides.
        {"fred", "", "/", "RETR /~bob/pub/x", "/srv/home/bob/public_ftp", "pub/x", 1, 1},
        {"carol", "", "/", "RETR /~bob/pub/x", "/srv/home/bob/public_ftp", "pub/x", 1, 0},
        // "fred@" names fred at the site's domain (the host without "ftp.").
        {"fred@example.com", "ftp.example.com", "/", "RETR /corp/a", "/srv/ftp", "corp/a", 1, 0},
        {"fred", "ftp.example.com", "/", "RETR /corp/a", "/srv/ftp", "corp/a", 1, 1},
        // A home of an account without the FTP right is closed.
        {"noftp", "", "/", "RETR /~noftp/a", "/srv/home/noftp", "a", 1, 1},
        // ".." never climbs: not above the site root, not out of a home.
        {"bob", "", "/~bob", "RETR ../../etc/passwd", "/srv/home/bob", "etc/passwd", 0, 0},
        {"fred", "", "/", "RETR /../../etc/passwd", "/srv/ftp", "etc/passwd", 1, 0},
        {"fred", "", "/", "CWD ../~bob/..", "/srv/home/bob/public_ftp", "", 1, 0},
        // Nothing is mapped: an empty site root, an account name that is no plain name.
        {"fred", "empty.example", "/", "RETR a", "", "", 1, 1},
        {"fred", "", "/", "RETR /~a\\b/x", "", "", 1, 1},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::string(r.user) + " " + r.site + " " + r.cwd + " " + r.line);
        ftp->user = r.user;
        ftp->sitehost = r.site;
        ftp->currentdir = r.cwd;
        ftptarget t = ftp->resolvepath(ftp->virtualpathof(ftpsession::argumentof(r.line)));
        EXPECT_EQ(t.root, r.root);
        EXPECT_EQ(t.relative, r.relative);
        EXPECT_EQ(t.readonly, r.readonly);
        EXPECT_EQ(t.denied, r.denied);
    }
}

TEST_F(ftppaths, matchdomainuser)
{
    EXPECT_TRUE(ftpsession::matchdomainuser(*config, "fred@", "ftp.example.com", "FRED@example.com"));
    EXPECT_FALSE(ftpsession::matchdomainuser(*config, "fred", "ftp.example.com", "fred@example.com"));
    // A site without a domain part names nobody (not even "fred@" itself).
    EXPECT_FALSE(ftpsession::matchdomainuser(*config, "fred@", "ftp.", "fred@"));
    EXPECT_FALSE(ftpsession::matchdomainuser(*config, "fred@", "", "fred@"));
}

} // namespace
