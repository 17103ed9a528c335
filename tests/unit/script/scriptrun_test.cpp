// Scripts run over messages in a temporary store: the run's result, blocks,
// set statements, every condition form and the variables scripts see.
#include <filesystem>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "store/mailstore.h"
#include "script/scriptengine.h"
#include "testsupport/scriptcapture.h"
#include "testsupport/scratchdir.h"
#include "testsupport/timezone.h"

using testsupport::settz;

namespace {

using testsupport::capture;
using testsupport::readfile;
using testsupport::writefile;

// The path starts from the WD_SOURCE_DIR macro and not from the working directory, so the tests
// need not be started in one particular place.
std::string fixture(const std::string& name)
{
    return std::string(WD_SOURCE_DIR) + "/tests/unit/script/fixtures/" + name;
}

// 3 Feb 2003 09:00:00 UTC
constexpr int64_t fixednow = 1044262800;

// The tests read a run through its result: 1 means the message is kept, which is also what a
// script without effect gives, and 0 means it is discarded. Because keeping is the default, most
// checks place a discard where they want to see that a line was reached.
class scriptrun : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the final name into this buffer, so it has to be a writable array and not
        // a pointer to a literal.
        char pattern[] = "/tmp/wdscriptXXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        settz("UTC");
        engine.setdebugsink(&log);
        engine.setstdoutsink(&out);
        // With the clock and the time zone fixed, the age conditions and the date variables give
        // the same answers on any day and machine.
        engine.setclock(fixednow);
        engine.setscript(refstring(dir.c_str()), 0);
    }
    void TearDown() override
    {
        // With an error code, remove_all reports a failure through ec instead of throwing, so the
        // time zone below is still put back.
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
        EXPECT_FALSE(ec) << ec.message();
        // The time zone belongs to the whole process, and the age test changes it; left alone, it
        // would reach the tests that follow.
        settz("UTC");
    }

    // Delivers the text into alice's inbox of the temporary store.
    std::string deliver(const std::string& text)
    {
        // The counter is shared with script(), so neither messages nor scripts overwrite an
        // earlier file in the same test.
        std::string source = dir + "/incoming" + std::to_string(++counter);
        writefile(source, text);
        refstring stored;
        int moved = 1;
        store.deliver(stored, refstring(source.c_str()), refstring((dir + "/mailbox").c_str()), "alice", "", 0,
                      "<id@example>", &moved);
        // A fatal ASSERT would not compile here, because it returns without a value from a
        // function that has to return a string.
        EXPECT_FALSE(stored.isempty());
        return stored.c_str();
    }

    // The text is written as it stands, and the engine does not run a last line without a newline.
    // Callers therefore end their text with one.
    std::string script(const std::string& text)
    {
        std::string path = dir + "/script" + std::to_string(++counter) + ".wds";
        writefile(path, text);
        return path;
    }

    int run(const std::string& message, const std::string& scriptpath)
    {
        // The message is loaded again for each run because a finished run empties the engine's
        // maps, the headers among them.
        engine.loadmessage(refstring(message.c_str()), "alice", "example.net", 1, 0);
        return engine.runscript(refstring(message.c_str()), refstring(scriptpath.c_str()));
    }

    // 0 when the condition holds: the script discards the message then.
    int holds(const std::string& message, const std::string& condition)
    {
        // The answer says only whether discard was reached. A condition the engine could not make
        // sense of would look the same as one that was tested and failed.
        return run(message, script("if " + condition + " then\ndiscard\nendif\n")) == 0;
    }

    std::string dir;
    int counter = 0;
    // The store has to stand before the engine, which takes its address: members are built in this
    // order and destroyed in reverse, so the store outlives its user.
    mailstore store;
    scriptengine engine{&store, nullptr};
    capture log, out;
};

TEST_F(scriptrun, keepdiscardskipexit)
{
    std::string jane = deliver(readfile(fixture("jane.eml")));
    std::string ann = deliver(readfile(fixture("ann.eml")));
    std::string plain = deliver("Subject: Hello\r\n\r\nhi\r\n");

    EXPECT_EQ(run(jane, fixture("keep.wds")), 1);
    EXPECT_EQ(run(ann, fixture("keep.wds")), 1);
    EXPECT_EQ(run(plain, fixture("keep.wds")), 0);

    // skip stops before the keep on the next line
    EXPECT_EQ(run(plain, fixture("skip.wds")), 0);
    EXPECT_EQ(engine.exitstatus, 255);

    EXPECT_EQ(run(plain, fixture("exit.wds")), 1);
    EXPECT_EQ(engine.exitstatus, 7);
    // Written with parentheses, exit still ends the script before the discard, but the number is
    // not taken. The status is 0, not the 7 that the run before left behind.
    EXPECT_EQ(run(plain, script("exit(7)\ndiscard\n")), 1);
    EXPECT_EQ(engine.exitstatus, 0);

    // actions on one line; a trailing ';' changes nothing; Discard is no action
    EXPECT_EQ(run(plain, script("discard;keep\n")), 1);
    // Together with the line above, this shows that the last action on a line decides:
    // "discard;keep" keeps, while empty actions after a discard leave it in force.
    EXPECT_EQ(run(plain, script("discard;;;\n")), 0);
    EXPECT_EQ(run(plain, script("Discard\n")), 1);
    EXPECT_EQ(run(plain, script("do {discard} anything after the brace\n")), 0);
    EXPECT_EQ(run(plain, script("discard\nskip\nkeep\n")), 0);
}

TEST_F(scriptrun, missingscript)
{
    std::string plain = deliver("Subject: x\r\n\r\n");
    std::string missing = dir + "/none.wds";
    EXPECT_EQ(run(plain, missing), 1);
    // The whole log is compared, so a missing script must give this one line and nothing else. The
    // result 1 above means that mail is kept when its filter is gone.
    EXPECT_EQ(log.bytes, "Filter '" + missing + "' not found. No action taken.\n");
}

TEST_F(scriptrun, linesandcontinuations)
{
    std::string plain = deliver("Subject: x\r\n\r\n");
    // the continuation joins "a " and "y"; the unterminated last line never runs
    EXPECT_EQ(run(plain, fixture("unterminated.wds")), 1);
    // a line starting with blanks and '#' is an action line, not a comment
    EXPECT_EQ(run(plain, script("  # note;discard\n")), 0);
    // With '#' in the first column the whole line is a comment, the part after ';' included. In
    // the check above the indented '#' text is just an action without effect, and the discard
    // behind it runs.
    EXPECT_EQ(run(plain, script("# note;discard\n")), 1);
}

TEST_F(scriptrun, blocks)
{
    std::string plain = deliver("Subject: x\r\n\r\n");
    struct row {
        const char* mode;
        const char* inner;
        const char* expected;
    } rows[] = {
        {"outer", "yes", "outer-yes"}, {"outer", "no", "outer-no"},  {"outer", "maybe", "outer-other"},
        {"second", "", "second-true"}, {"other", "", "else-true-else"},
    };
    // The script is told through variables which branch to expect, and each row has to end in 0.
    for (const row& r : rows) {
        SCOPED_TRACE(r.expected);
        engine.loadmessage(refstring(plain.c_str()), "alice", "example.net", 1, 0);
        // The variables are set between loading and running, which run() leaves no room for. A
        // finished run clears them, so each row sets all three again.
        engine.setvar("mode", r.mode);
        engine.setvar("inner", r.inner);
        engine.setvar("expected", r.expected);
        EXPECT_EQ(engine.runscript(refstring(plain.c_str()), refstring(fixture("blocks.wds").c_str())), 0);
    }

    // These two scripts differ only in the condition, so the results 0 and 1 show that exactly one
    // of the two branches runs.
    EXPECT_EQ(run(plain, script("if true then\ndiscard\nelse\nkeep\nendif\n")), 0);
    EXPECT_EQ(run(plain, script("if false then\ndiscard\nelse\nkeep\nendif\n")), 1);
    // an elseif that fits no condition form acts as else
    EXPECT_EQ(run(plain, script("if false then\nelseif\ndiscard\nendif\n")), 0);
    // a block inside a branch that does not run never runs its else
    EXPECT_EQ(run(plain, script("if false then\nif false then\nelse\ndiscard\nendif\nendif\n")), 1);
}

TEST_F(scriptrun, nestinglimitandstrayendif)
{
    std::string plain = deliver("Subject: x\r\n\r\n");
    std::string deep;
    // Of the 40 lines, 32 open a block and the last 8 are refused. All the open conditions are
    // true, so the discard at the end is still reached.
    for (int i = 0; i < 40; i++)
        deep += "if true then\n";
    deep += "discard\n";
    // The 33rd level and those after it are refused line by line; the script
    // goes on and its last line runs.
    EXPECT_EQ(run(plain, script(deep)), 0);
    EXPECT_NE(log.bytes.find("nested deeper than 32 levels; line ignored"), std::string::npos);

    std::string ok;
    // 31 levels stay below the limit. No endif follows, so this also shows that blocks left open
    // at the end of a script do not undo its result.
    for (int i = 0; i < 31; i++)
        ok += "if true then\n";
    ok += "discard\n";
    EXPECT_EQ(run(plain, script(ok)), 0);

    // A stray endif is logged and passed over. If it closed something or stopped the script, the
    // discard would not run and the result would be 1.
    EXPECT_EQ(run(plain, script("endif\nendif\ndiscard\n")), 0);
    EXPECT_NE(log.bytes.find("endif without if"), std::string::npos);
}

TEST_F(scriptrun, setstatements)
{
    std::string jane = deliver(readfile(fixture("jane.eml")));
    // Results are stored as text with six significant digits: 1234 * 1000 becomes "1.234e+06". The
    // next += reads that text as an integer only up to the point, so 1 + 1 gives "2". Division
    // cuts toward zero, as in -7 / 2 = -3, and an unknown operator such as ^= changes nothing.
    // Variable names keep their case, while names inside $h( ) and $f( ) do not.
    struct row {
        const char* statements;
        const char* condition;
    } rows[] = {
        {"set $n = 7\nset $n += 5", "$n = \"12\""},
        {"set $n = 7\nset $n -= 9", "$n = \"-2\""},
        {"set $n = 1234\nset $n *= 1000", "$n = \"1.234e+06\""},
        {"set $n = 1234\nset $n *= 1000\nset $n += 1", "$n = \"2\""},
        {"set $n = 7\nset $n /= 2", "$n = \"3\""},
        {"set $n = -7\nset $n /= 2", "$n = \"-3\""},
        {"set $n = 7\nset $n %= 4", "$n = \"3\""},
        // division by zero and INT_MIN / -1 leave the variable as it was
        {"set $n = 7\nset $n /= 0", "$n = \"7\""},
        {"set $n = 7\nset $n %= 0", "$n = \"7\""},
        {"set $n = -2147483648\nset $n /= -1", "$n = \"-2147483648\""},
        {"set $n = 7\nset $n ^= 1", "$n = \"7\""},
        {"set $q = \"  quoted  \"", "$q begins {\"  quoted  \"}"},
        {"set $e = a\\tb", "$e = \"a\tb\""},
        {"set $x = $s", "$x = \"re: hello world!\""},
        {"set $x = $h(X-Folded)", "$x = \"first part\tsecond part\""},
        {"set $x = $@s", "$x = \"re: hello world!\""},
        {"set $name = s\nset $x = $@name", "$x = \"s\""},
        {"set $h(X-Flag) = yes\nset $x = $h(x-flag)", "$x = yes"},
        {"set $f(Field) = v\nset $x = $f(FIELD)", "$x = v"},
        {"set $_ = Ann Smith <ann@reply.example>", "$D = reply.example"},
        {"set $X = upper\nset $x = lower", "$X = upper"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.statements);
        // The condition runs in the same script as the statements, since the variables are gone
        // once the run ends.
        EXPECT_EQ(run(jane, script(std::string(r.statements) + "\nif " + r.condition + " then\ndiscard\nendif\n")), 0);
    }
    // a set line without a value is an action line (and names no action)
    EXPECT_EQ(run(jane, script("set $n =\nif $n is empty then\ndiscard\nendif\n")), 0);
}

TEST_F(scriptrun, conditions)
{
    std::string jane = deliver(readfile(fixture("jane.eml")));
    std::string ann = deliver(readfile(fixture("ann.eml")));
    // The list mixes line endings, upper case and an empty line on purpose. The entry in capitals
    // has to match an address written in lower case, and the carriage return must not become part
    // of an entry.
    writefile(dir + "/friends.txt", "someone@else.example\r\nJANE.DOE@example.com\r\n\r\nlast@without.newline");
    // The directory really exists, so "sub/../friends.txt" would lead to a readable list. The row
    // can then be false only because the name is refused, not because the file is missing.
    ASSERT_EQ(mkdir((dir + "/sub").c_str(), 0700), 0);
    writefile(dir + "/prefix.txt", "jane.doe@example.community\n");
    writefile(dir + "/last.txt", "last@without.newline");
    // List words are decoded like form text: '+' stands for a blank and "%21" for '!', so
    // "world%21" finds "world!". Comparisons ignore case and use numbers where both sides start
    // with digits: as text "10" would sort before "9", yet "10 > 9" holds.
    struct row {
        // A pointer lets each row choose one of the two delivered messages without copying its
        // path.
        const std::string* message;
        const char* condition;
        bool expected;
    } rows[] = {
        {&jane, "header.subject begins {re:, fwd:}", true},
        {&jane, "header.subject contains {hello}", true},
        {&jane, "header.subject begins {hello}", false},
        {&jane, "header.subject begins { nothing}", true},  // empty first word
        {&jane, "header.subject begins {\"re: hello+world\"}", true},
        {&jane, "header.subject begins {\"re: x, y}", false}, // unclosed quote ends at the list's end
        {&jane, "header.subject contains {\"world%21\", zzz}", true},
        {&jane, "header.from contains {example.com}", true},
        {&jane, "header.to begins {bob@}", true},
        {&jane, "header.cc begins {carol}", true},
        {&jane, "header.return-path begins {bounce@}", true},
        {&jane, "header.replyto contains {jane.doe}", true},
        {&jane, "header.content-type begins {text/plain}", true},
        {&jane, "header.mime begins {text/}", true},
        {&jane, "body.mimetype begins {text/}", true},
        {&jane, "header.date contains {2003}", true},
        {&jane, "body.text contains {line two}", true},
        {&jane, "$s begins {re: hello world!}", true},
        {&jane, "header.from in(friends.txt)", true},
        {&jane, "from in(friends.txt)", true},
        {&jane, "header.from in(prefix.txt)", true},   // no delimiter: a longer entry matches
        {&jane, "header.from in(last.txt)", false},    // the unterminated last line is not read
        {&jane, "header.from in(missing.txt)", false},
        {&jane, "header.subject in(friends.txt)", false},
        {&jane, "header.from in(sub/../friends.txt)", false}, // no ".." in names
        {&ann, "header.replyto in(friends.txt)", false},
        {&jane, "size > 10", true},
        {&jane, "size < 10K", true},
        {&jane, "size over 10k", true},                // lower-case k is no unit
        {&jane, "size less 1M", true},
        {&jane, "size = 10", false},
        {&jane, "$nothing is empty", true},
        {&jane, "$s is empty", false},
        {&jane, "$s not empty", true},
        {&jane, "$nothing not empty", false},
        {&jane, "10 > 9", true},
        {&jane, "10a > 9", true},
        {&jane, "-5 > 3", false},                       // '-' is no digit: text comparison
        {&jane, "abc < abd", true},
        {&jane, "ABC = abc", true},
        {&jane, "abc <> abd", true},
        {&jane, "abc >= abc", true},
        {&jane, "abc <= abb", false},
        {&jane, "$U = \"doe, jane\"", true},
        {&jane, "abc verifies x", false},
        {&jane, "true", true},
        {&jane, "TRUE", false},
        {&jane, "$t", false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.condition);
        EXPECT_EQ(holds(*r.message, r.condition), r.expected);
    }
    // elseif forms are tried as well
    EXPECT_EQ(run(jane, script("if false then\nelseif header.subject begins {re:} then\ndiscard\nendif\n")), 0);
    // p holds the tested value whether the test held or not
    EXPECT_EQ(run(jane, script("if header.to begins {zzz} then\nendif\nif $p = bob@example.net then\ndiscard\nendif\n")),
              0);
}

TEST_F(scriptrun, sizeunits)
{
    // The body has 10240 - 11 = 10229 bytes, so the whole message is exactly 10K, with K as 1024.
    // The second message is one byte longer, 10241. The pair shows that '>' is strict and that the
    // header counts toward the size.
    std::string body(10240 - 11, 'x'); // "Subject: x\n" is 11 bytes
    std::string exact = deliver("Subject: x\n" + body);
    std::string over = deliver("Subject: x\n" + body + "y");
    EXPECT_FALSE(holds(exact, "size > 10K"));
    EXPECT_TRUE(holds(over, "size > 10K"));
    EXPECT_TRUE(holds(over, "size < 1G"));
}

TEST_F(scriptrun, age)
{
    // The date is worked out back from the engine's fixed clock, so an age is exact to the second
    // however long the test takes.
    auto dated = [&](int64_t secondsago, const char* zone) {
        time_t t = (time_t)(fixednow - secondsago);
        struct tm utc;
        // The time is broken down in UTC whatever the time zone is set to; with "+0000" behind it
        // the header names the same moment in both rounds.
        gmtime_r(&t, &utc);
        char date[64];
        strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S ", &utc);
        return deliver(std::string("Date: ") + date + zone + "\r\nSubject: x\r\n\r\n");
    };
    // "CET-1" is one hour east of UTC. If the header were read as local time, ages would be off by
    // 3600 seconds and the 30-minute checks would fail in the second round.
    for (const char* tz : {"UTC", "CET-1"}) {
        SCOPED_TRACE(tz);
        settz(tz);
        // The ages lie one second beyond 2D (172800) and one second short of 30M (1800), so a
        // limit that is off by a little changes an answer.
        std::string old = dated(172801, "+0000");
        std::string recent = dated(1799, "+0000");
        EXPECT_TRUE(holds(old, "age > 2D"));
        EXPECT_FALSE(holds(recent, "age > 2D"));
        EXPECT_TRUE(holds(recent, "age < 30M"));
        EXPECT_FALSE(holds(old, "age < 30M"));
        EXPECT_TRUE(holds(old, "age over 1H"));
        // A number without a unit counts as seconds: 1799 is not over 1800.
        EXPECT_FALSE(holds(recent, "age over 1800"));
        // The age is exactly 1799 here, yet the condition does not hold: '=' is no test for an
        // age, just as "size = 10" is none for a size.
        EXPECT_FALSE(holds(recent, "age = 1799"));
    }
}

TEST_F(scriptrun, variablesinscripts)
{
    std::string ann = deliver(readfile(fixture("ann.eml")));
    // The session is set once and still answers $i and $n in later rows, so unlike the variables
    // it outlasts a run.
    engine.setsession(nullptr, "client.example", "192.0.2.7");
    // $_YEAR counts from 1900, as tm_year does: 2003 gives 103. In the last two rows a backslash
    // keeps "$s" as plain text, which therefore differs from the subject it would otherwise
    // become.
    struct row {
        const char* condition;
    } rows[] = {
        {"$U = \"ann smith\""},
        {"$A = ann"},
        {"$D = reply.example"},
        {"$E = ann@reply.example"},
        {"$r = \"ann smith <ann@reply.example>\""},
        {"$f = list-owner@lists.example.org"},
        {"$i = 192.0.2.7"},
        {"$n = client.example"},
        {"$a = alice"},
        {"$x = example.net"},
        {"$_GMT = \"mon, 03 feb 2003 09:00:00 gmt\""},
        {"$_YEAR = 103"},
        {"$b begins {see attachment}"},
        {"\"\\$s\" = \"\\$s\""},
        {"\"\\$s\" <> \"$s\""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.condition);
        EXPECT_TRUE(holds(ann, r.condition));
    }
}

TEST_F(scriptrun, loopswithnothingtowalkandskippedactions)
{
    std::string plain = deliver("Subject: x\r\n\r\n");
    // no remote mailbox: the loop body is skipped up to its next; the script goes on
    EXPECT_EQ(run(plain, script("for each message\ndiscard\nnext\n")), 1);
    EXPECT_EQ(log.bytes.find("not available"), std::string::npos);
    // a condition that fails skips the row: timeout( without a connection is no action
    log.bytes.clear();
    // An action whose own precondition fails is passed over without a log line; the empty log is
    // what tells this from a refusal that is reported.
    EXPECT_EQ(run(plain, script("timeout(5)\n")), 1);
    EXPECT_EQ(log.bytes, "");
    // user mode refuses exec( silently
    engine.setscript(refstring(dir.c_str()), 1);
    EXPECT_EQ(run(plain, script("exec(ls)\n")), 1);
    EXPECT_EQ(log.bytes, "");
    // User mode stays set until setscript is called again, so it is switched back before the next
    // action is tried.
    engine.setscript(refstring(dir.c_str()), 0);
    // the web client actions run
    EXPECT_EQ(run(plain, script("geturl($v, x)\n")), 1);
    EXPECT_EQ(log.bytes.find("not available"), std::string::npos);
}

TEST_F(scriptrun, timelimitandcancel)
{
    std::string plain = deliver("Subject: x\r\n\r\n");
    // The discard stands behind 200,000 statements, so the result 1 means that the limit of one
    // second cut the run short before its last line.
    std::string many;
    for (int i = 0; i < 200000; i++)
        many += "set $n += 1\n";
    many += "discard\n";
    engine.settimelimit(1);
    EXPECT_EQ(run(plain, script(many)), 1);
    EXPECT_NE(log.bytes.find("time limit exceeded"), std::string::npos);
    // The limit is put aside here so that the next result comes from cancel alone.
    engine.settimelimit(-1);

    // The cancel comes before the run and is not cleared by loading a message, so the script stops
    // before its first line and the message is kept.
    engine.cancel();
    EXPECT_EQ(run(plain, script("discard\n")), 1);
}

// Anything a caller wants from these maps has to be read before the run ends; what remains
// afterwards is the result and the exit status.
TEST_F(scriptrun, mapsareemptiedafterarun)
{
    std::string plain = deliver("Subject: x\r\n\r\n");
    // The form field and the attribute are set from outside, not by the script, so the test covers
    // values a caller brought in as well as those the run created.
    engine.setform("field", "v");
    engine.setattribute("mail", "a@b");
    EXPECT_EQ(run(plain, script("set $v = 1\n")), 1);
    EXPECT_TRUE(engine.getvar("v").isempty());
    EXPECT_TRUE(engine.getheader("subject").isempty());
    EXPECT_TRUE(engine.getform("field").isempty());
    EXPECT_TRUE(engine.getattribute("mail").isempty());
}

} // namespace
