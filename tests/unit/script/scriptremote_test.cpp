// select pop3 against a scripted server: one connection per account, a
// refused login ends in exit status 1, a message loop walks and disconnects.
#include <gtest/gtest.h>

#include <string>

#include "script/scriptengine.h"
#include "testsupport/clientpeer.h"
#include "testsupport/scriptcapture.h"

namespace {

// The search moves on by one character, so overlapping matches count as well: "aa" is found twice
// in "aaa".
size_t occurrences(const std::string& text, const std::string& word)
{
    size_t n = 0;
    for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1))
        n++;
    return n;
}

// The output traces the script: "1," from the first select, "hello,a@b," from the loop after the
// second, and "0" from the refused login, whose loop body must not run.
TEST(selectpop3, reusesonlyforthesameaccount)
{
    testsupport::peer server({"pop3"});
    ASSERT_FALSE(server.port.empty());
    std::string at = "@127.0.0.1:" + server.port + ") INBOX\n";
    std::string script = server.dir.sub("s.wds");
    testsupport::writefile(script, "select pop3(a:p" + at + "print($#,)\nselect pop3(a:p" + at +
                                       "for each message\nprint($s,$f,)\nnext\nselect pop3(b:wrong" + at +
                                       "print($#)\nfor each message\nprint(never)\nnext\n");
    scriptengine engine(nullptr, nullptr);
    testsupport::capture out, log;
    engine.setstdoutsink(&out);
    engine.setdebugsink(&log);
    engine.setscript(refstring(server.dir.path.c_str()), 0);
    engine.runscript("", refstring(script.c_str()));
    EXPECT_EQ(out.bytes, "1,hello,a@b,0");
    EXPECT_EQ(engine.exitstatus, 1);
    std::string heard = server.log(2);
    // Two selects for account a with a single USER line show that the connection was reused;
    // account b needs a login of its own. One RETR serves both $s and $f.
    EXPECT_EQ(occurrences(heard, "C: USER a\n"), 1u) << heard;
    EXPECT_EQ(occurrences(heard, "C: USER b\n"), 1u) << heard;
    EXPECT_EQ(occurrences(heard, "C: RETR 1\n"), 1u) << heard;
}

} // namespace
