// Output, file and text actions run from scripts over a message in a
// temporary store, with a fixed clock.
#include <chrono>
#include <filesystem>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

#include "script/scriptengine.h"
#include "store/mailstore.h"
#include "testsupport/scriptcapture.h"
#include "testsupport/scratchdir.h"
#include "testsupport/timezone.h"

namespace {

using testsupport::capture;
using testsupport::readfile;
using testsupport::writefile;

// 5 Mar 2001 12:00:00 UTC
constexpr int64_t fixednow = 983793600;

// Fixture for actions that need neither accounts nor a mail store. The scripts' files live in
// dir/root, while the message and the script files lie one level above it, so "../" names have
// real targets to be refused. Each run() writes a script, loads the message again and leaves what
// was printed in `out` and the trace in `log`.
class scriptactions : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp() writes the chosen name over the X's, so this has to be a writable array and
        // not a pointer to a literal.
        char pattern[] = "/tmp/wdactionsXXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        // Dates are printed in local time, so the zone is fixed along with the clock; otherwise
        // the expected texts would depend on the machine.
        testsupport::settz("UTC");
        engine.setdebugsink(&log);
        engine.setstdoutsink(&out);
        engine.setclock(fixednow);
        // This directory bounds the file actions: names in scripts are resolved against it, and
        // those that lead out of it are refused.
        engine.setscript(refstring((dir + "/root").c_str()), 0);
        std::filesystem::create_directories(dir + "/root");
        message = dir + "/message.eml";
        writefile(message, "Subject: Hello\r\nContent-Type: text/plain\r\n\r\nbody text\r\n");
    }
    void TearDown() override
    {
        // The error code form does not throw, so a failed removal is reported as a test failure.
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
        EXPECT_FALSE(ec) << ec.message();
    }

    // Runs the script text; the variables are read by the script itself,
    // so each test prints what it checks.
    void run(const std::string& text)
    {
        std::string path = dir + "/script" + std::to_string(++counter) + ".wds";
        writefile(path, text);
        // Both sinks are emptied first, so each check sees the output and the trace of the latest
        // run only.
        out.bytes.clear();
        log.bytes.clear();
        engine.loadmessage(refstring(message.c_str()), "alice", "example.net", 1, 0);
        engine.runscript(refstring(message.c_str()), refstring(path.c_str()));
    }
    // Appends the print to the same script, so that it sees the variables the actions have just
    // set.
    std::string printed(const std::string& actions, const std::string& shown)
    {
        run(actions + "\nprint(" + shown + ")\n");
        return out.bytes;
    }

    std::string dir, message;
    int counter = 0;
    mailstore store;
    // No store and no configuration are given, so account actions cannot be tested with this
    // fixture.
    scriptengine engine{nullptr, nullptr};
    capture log, out;
};

TEST_F(scriptactions, texttable)
{
    // $1 and up are the fields and $# their number. In the first row "a,b;c,d" is cut at the comma
    // to give "a", then at the semicolon to give "b". The semicolon stays in use and does not
    // occur again, so "c,d" is left whole as the third field. In the fdate rows the number is days
    // back from the fixed clock: 5 days before 5 March 2001 is 28 February.
    struct row {
        const char* actions;
        const char* shown;
        const char* expected;
    } rows[] = {
        // each match moves to the next separator; the last one stays in use
        {"set $s = \",;\"\nset $t = \"a,b;c,d\"\nsplit($s, $t)", "$1|$2|[$3]|$#", "a|b|[c,d]|3"},
        {"set $s = \",\"\nsplit($s, \"\")", "[$1]$#", "[]1"},
        // blanks after a separator are skipped unless the separator is a blank
        {"set $s = \",\"\nset $t = \"a,   b\"\nsplit($s, $t)", "$1|$2|$#", "a|b|2"},
        {"split(\" \", \"a  b\")", "$1|[$2]|$3|$#", "a|[]|b|3"},
        {"wsplit(\"and\", \"\")", "$#", "0"},
        {"wsplit(\"AND\", \"x AND  y and z\")", "$1|$2|$#", "x|y and z|2"},
        {"wspliti(\"AND\", \"x AND  y and z\")", "$1|$2|$3|$#", "x|y|z|3"},
        // an empty word does not loop: one field
        {"wsplit(\"\", \"abc\")", "$1|$#", "abc|1"},
        {"replace($v, \"a-b-c\", \"-\", \"+\")", "$v", "a+b+c"},
        {"strlen($v, \"hello\")", "$v", "5"},
        {"htmlencode($v, \"<a href='x'>&\")", "$v", "&lt;a href=&#39;x&#39;&gt;&amp;"},
        {"set $h = \"a&gt;b&hellip;c\"\nhtmlalt($v, $h)", "$v", "a>b&hellip;c"},
        {"htmlalt($v, \"x   y<pre>p  q</pre>\")", "[$v]", "[x yp  q]"},
        {"fdate($v, \"0\")", "$v", "5-Mar-2001"},
        {"fdate($v, \"5\")", "$v", "28-Feb-2001"},
        {"rand($v, \"1\")", "$v", "1"},
        {"rand($v, \"0\")", "$v", "0"},
        {"rand($v, \"x\")", "$v", "0"},
    };
    for (const row& r : rows)
        EXPECT_EQ(printed(r.actions, r.shown), r.expected) << r.actions;
}

TEST_F(scriptactions, urlencodeandlengths)
{
    // '?' and '=' stay; a blank becomes '+'
    EXPECT_EQ(printed("urlencode($v, \"a b?c=d&e\")", "$v"), "a+b%3Fc=d%26e");
    // An empty run loads the message; after it the variable and the action go straight to the
    // engine, without a script file of a million characters.
    run("");
    std::string million(1000000, 'x');
    engine.setvar("m", refstring(million.c_str()));
    EXPECT_EQ(engine.doaction("strlen($v, \"$m\")"), 0);
    // Numbers are printed with six significant digits, so a length of 1000000 comes out as 1e+06.
    EXPECT_EQ(std::string(engine.getvar("v").c_str()), "1e+06");
}

TEST_F(scriptactions, tracestreamandlog)
{
    run("keep\n");
    // The counter is not set back between runs, so the test compares the difference.
    uint32_t before = engine.bytecount;
    run("set $b = \"body\"\nset $r = \"a\\r\\nb\"\necho(x,y)\necho(a)b)\nprintln(\"p\")\nechobin($r)\n"
        "echo\nlog(\"one $b\")\nlogbin($r)\n");
    // The pieces in order: "x,y" with its comma kept, "a" because the argument ends at the first
    // closing parenthesis, "p" with a newline from println, the raw "a", CRLF, "b" from echobin,
    // and the body from the bare echo.
    EXPECT_EQ(out.bytes, "x,yap\na\r\nbbody\n");
    // Counted are the two echo calls with an argument (3 and 1) and echobin (4, since CRLF is two
    // bytes). println and the bare echo add nothing.
    EXPECT_EQ(engine.bytecount - before, 3u + 1u + 4u);
    EXPECT_NE(log.bytes.find("one body\n"), std::string::npos);
    EXPECT_EQ(log.bytes.find("not available"), std::string::npos);
}

TEST_F(scriptactions, files)
{
    std::string root = dir + "/root/";
    // file() writes $b and append() adds it again, hence "firstfirst". load() also sets $# to the
    // length read, 10 here; for the missing file the variable is empty and $# is 0.
    run("set $b = \"first\"\nfile(\"a.txt\")\nappend(\"a.txt\")\nstore(\"v=$b\", \"s.txt\")\n"
        "set $r = \"x\\ny\"\nstorebin($r, \"raw.txt\")\nflog(\"l1\", \"f.log\")\nflogbin($r, \"f.log\")\n"
        "load($v, \"a.txt\")\nprint(\"$v $#\")\nload($w, \"missing\")\nprint(\"[$w] $#\")\n");
    EXPECT_EQ(readfile(root + "a.txt"), "firstfirst");
    EXPECT_EQ(readfile(root + "s.txt"), "v=first");
    EXPECT_EQ(readfile(root + "raw.txt"), "x\ny");
    // Log entries start with the fixed clock's time and end in CRLF. The bare newline inside $r
    // becomes CRLF as well, while storebin above keeps it as it is.
    EXPECT_EQ(readfile(root + "f.log"), "Mon Mar  5 12:00:00 2001 l1\r\nMon Mar  5 12:00:00 2001 x\r\ny\r\n");
    EXPECT_EQ(out.bytes, "firstfirst 10[] 0");

    run("remove(\"a.txt\")\nremove(\"nothing\")\n");
    EXPECT_FALSE(std::filesystem::exists(root + "a.txt"));

    // names that leave the root are refused: nothing is written outside it
    run("set $b = \"x\"\nfile(\"../out.txt\")\nstore(\"x\", \"/etc/../x\")\nload($v, \"../message.eml\")\n"
        "print(\"[$v]\")\n");
    EXPECT_FALSE(std::filesystem::exists(dir + "/out.txt"));
    EXPECT_EQ(out.bytes, "[]");
    EXPECT_NE(log.bytes.find("refused"), std::string::npos);

    // The length is that of the file, 7 bytes for "v=first", and a blank line separates it from
    // the content.
    run("sendfile(\"s.txt\")\n");
    EXPECT_EQ(out.bytes, "Content-Length: 7\r\n\r\nv=first");
}

TEST_F(scriptactions, symboliclinksdonotleadoutoftheroot)
{
    std::string root = dir + "/root/";
    writefile(dir + "/outside.txt", "secret");
    std::filesystem::create_directories(dir + "/outdir");
    writefile(dir + "/outdir/victim.txt", "keep");
    std::filesystem::create_directories(root + "in");
    writefile(root + "in/inner.txt", "inner");
    // Three links: a file outside the root, a directory outside it, and a relative link whose
    // target stays inside. Only the last may be followed.
    std::filesystem::create_symlink(dir + "/outside.txt", root + "link.txt");
    std::filesystem::create_symlink(dir + "/outdir", root + "linkdir");
    std::filesystem::create_symlink("in/inner.txt", root + "near.txt");

    run("load($v, \"link.txt\")\nprint(\"[$v]\")\nload($w, \"near.txt\")\nprint(\"[$w]\")\n"
        "set $b = \"x\"\nfile(\"link.txt\")\nfile(\"linkdir/new.txt\")\nappend(\"linkdir/victim.txt\")\n"
        "flog(\"x\", \"linkdir/log.txt\")\nremove(\"linkdir/victim.txt\")\nsendfile(\"link.txt\")\n");
    // Loading through the outward link gives nothing, the inner link gives its text, and sendfile
    // answers a refused file with length 0 instead of leaving the header out.
    EXPECT_EQ(out.bytes, "[][inner]Content-Length: 0\r\n\r\n");
    EXPECT_EQ(readfile(dir + "/outside.txt"), "secret");
    // Covers both append and remove through the linked directory: the file is still there and has
    // not grown.
    EXPECT_EQ(readfile(dir + "/outdir/victim.txt"), "keep");
    EXPECT_FALSE(std::filesystem::exists(dir + "/outdir/new.txt"));
    EXPECT_FALSE(std::filesystem::exists(dir + "/outdir/log.txt"));
}

TEST_F(scriptactions, dirlist)
{
    std::string root = dir + "/root/";
    std::filesystem::create_directories(root + "d/sub");
    writefile(root + "d/a.txt", std::string(2048, 'a'));
    writefile(root + "d/sub/<b>.txt", "b");
    run("dirlist($v, \"d\")\nprint(\"$v\")\n");
    // A reference, not a copy: the next run() clears the same string, so all checks on this
    // listing must come before it.
    const std::string& text = out.bytes;
    // rfind() with position 0 can match only at the start, so this tests for a prefix.
    ASSERT_EQ(text.rfind("FILE INDEX:\r\n\r\na.txt", 0), 0u) << text;
    // The name is padded to 32 columns, 5 letters and 27 blanks, and the size of 2048 bytes is
    // shown as 2K.
    EXPECT_NE(text.find("a.txt" + std::string(27, ' ') + "       2K   "), std::string::npos) << text;
    EXPECT_NE(text.find("sub/<b>.txt"), std::string::npos);
    EXPECT_EQ(text.substr(text.size() - 2), "\r\n");

    // HTML mode escapes the names
    run("set $y = \"text/html\"\ndirlist($v, \"d\")\nprint(\"$v\")\n");
    EXPECT_NE(out.bytes.find("<pre> <a href=\"mailto:alice@example.net?subject=get+sub/&lt;b&gt;.txt\">"
                             "sub/&lt;b&gt;.txt</a>"),
              std::string::npos)
        << out.bytes;
    // The name must be escaped both in the link and in the visible text, so no bare tag may be
    // left anywhere.
    EXPECT_EQ(out.bytes.find("<b>"), std::string::npos);
}

} // namespace

namespace {

TEST_F(scriptactions, commandsquoteexpandedvalues)
{
    // a value holding shell syntax stays one word
    std::string marker = dir + "/hacked";
    // The semicolon comes from the value of $v, so it reaches echo as part of one quoted word. It
    // is printed into $b and no second command runs.
    run("set $v = \"x; touch " + marker + "\"\npipe(echo $v)\nprint(\"$b\")\n");
    EXPECT_EQ(out.bytes, "x; touch " + marker + "\n");
    EXPECT_FALSE(std::filesystem::exists(marker));

    // A single quote in the value would end a plainly single-quoted word early, so it needs its
    // own handling. printf adds no newline, which lets the result be compared exactly.
    run("set $v = \"it's\"\npipe(printf %s $v)\nprint(\"$b\")\n");
    EXPECT_EQ(out.bytes, "it's");

    // the script's own command text is still a command line
    run("exec(touch " + marker + ")\n");
    EXPECT_TRUE(std::filesystem::exists(marker));
}

TEST_F(scriptactions, sleependsatthedeadline)
{
    engine.settimelimit(300);
    // The steady clock is used because the engine's own clock is fixed by setclock() and system
    // time may jump.
    auto start = std::chrono::steady_clock::now();
    run("sleep(30)\n");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    engine.settimelimit(-1);
}

} // namespace

namespace {

TEST_F(scriptactions, selectfilerowsandloops)
{
    std::string root = dir + "/root/";
    writefile(root + "data.txt", "a;b\r\nc; d\n");
    // The loop is left open on purpose: each run adds the rest of the body and the closing next.
    // Per row it prints the row number, the whole row and the first two fields.
    const std::string walk = "select file(;) data.txt\nfor each row\nprint(\"[$#:$%:$1:$2]\")\n";
    run(walk + "next\n");
    // $% keeps the second row as written, "c; d", while the field $2 is "d" without the blank
    // after the separator.
    EXPECT_EQ(out.bytes, "[1:a;b:a:b][2:c; d:c:d]");

    // update, then commit rewrites; rollback before commit keeps the file
    run(walk + "if $1 = c then\nupdate(x, \"$2\")\nendif\nnext\nrollback\ncommit\n");
    EXPECT_EQ(readfile(root + "data.txt"), "a;b\r\nc; d\n");
    // Only the row whose first field is c changes, to "x;d". The commit writes all rows anew, so
    // the untouched first row loses its carriage return too.
    run(walk + "if $1 = c then\nupdate(x, \"$2\")\nendif\nnext\ncommit\n");
    EXPECT_EQ(readfile(root + "data.txt"), "a;b\nx;d\n");
    // add() puts a row after the existing ones, and like the other changes it reaches the file
    // with commit.
    run("select file(;) data.txt\nadd(n, m)\ncommit\n");
    EXPECT_EQ(readfile(root + "data.txt"), "a;b\nx;d\nn;m\n");
    // drop followed by commit leaves an empty file rather than removing it. Selecting a missing
    // file is no error for the script: it has 0 rows.
    run("select file(;) data.txt\ndrop\ncommit\nselect file missing.txt\nprint(\"$#\")\n");
    EXPECT_EQ(readfile(root + "data.txt"), "");
    EXPECT_EQ(out.bytes, "0");

    // break inside an if ends the loop after that pass; nothing skips its body
    run("for each loop\nif $# = 3 then\nbreak\nendif\nnext\nprint(\"$#\")\n"
        "for each nothing\nprint(\"no\")\nnext\nprint(\"-end\")\n");
    EXPECT_EQ(out.bytes, "3-end");

    // an endless loop ends at the run's deadline
    engine.settimelimit(200);
    auto start = std::chrono::steady_clock::now();
    run("for each loop\nset $n = 1\nnext\n");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    engine.settimelimit(-1);

    // a file name outside the root selects nothing
    run("select file ../message.eml\nprint(\"$#\")\n");
    EXPECT_EQ(out.bytes, "0");
}

} // namespace

namespace {

TEST_F(scriptactions, namelookups)
{
    // An address given in digits comes back unchanged.
    EXPECT_EQ(printed("getaddr($v, 127.0.0.1)", "$v"), "127.0.0.1");
    EXPECT_EQ(printed("getaddr($v, \"\")", "$v"), "0.0.0.0");
    // a name, or the address itself when none is found
    EXPECT_FALSE(printed("getname($v, 127.0.0.1)", "$v").empty());
}

} // namespace
