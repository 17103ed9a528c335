// The context's text services, maps, message loading and built-in variables.
#include <filesystem>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <time.h>
#include <unistd.h>

#include "script/scriptengine.h"
#include "testsupport/timezone.h"

using testsupport::settz;

namespace {

// A sink that keeps everything the engine writes to it. Returning the full count reports every
// byte as taken. Nothing here empties the text, so it grows for as long as the object lives.
struct capture : scriptoutput {
    std::string bytes;
    int write(const char* data, int count) override
    {
        bytes.append(data, (size_t)count);
        return count;
    }
};

// Gives each test its own temporary directory and an engine whose debug and standard output are
// caught in memory. The engine is built with two null arguments, so these tests run without a
// configuration object.
class scriptcontext : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not
        // a pointer to a literal.
        char pattern[] = "/tmp/wdcontextXXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        engine.setdebugsink(&log);
        engine.setstdoutsink(&out);
    }
    void TearDown() override
    {
        // With an error_code, remove_all reports trouble through ec instead of throwing, so a
        // failed cleanup becomes an ordinary test failure.
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
        EXPECT_FALSE(ec) << ec.message();
    }
    // Binary mode keeps the CRLF and LF line ends exactly as given. The unnamed stream is closed
    // at the end of its statement, so the file is complete before the path is returned.
    std::string write(const std::string& name, const std::string& text)
    {
        std::string path = dir + "/" + name;
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
    std::string read(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // Copies the value into a std::string, so that EXPECT_EQ compares text and not pointers.
    std::string var(const char* name) { return engine.getvar(name).c_str(); }

    std::string dir;
    // Declared before the engine because members are destroyed in reverse order: the sinks then
    // outlive the engine that was handed their addresses.
    capture log, out;
    scriptengine engine{nullptr, nullptr};
};

// Outer blanks go first, then one enclosing pair of quotes, so blanks inside the quotes survive. A
// quote without its partner stays, except that a lone quote gives an empty string. With escapes
// on, \t, \n and \r become control characters and other backslashes drop out, but \$ is kept
// whole, the form that expandvars turns into a plain dollar sign. With escapes off, backslashes
// are ordinary text.
TEST(scripttext, unquote)
{
    struct row {
        const char* in;
        char quote;
        int escapes;
        const char* out;
    } rows[] = {
        {"  \"inner text\"  ", '"', 1, "inner text"},
        {"\"  padded  \"", '"', 1, "  padded  "},
        {"\"only opening", '"', 1, "\"only opening"},
        {"say \"hi\" now", '"', 1, "say \"hi\" now"},
        {"a\\tb\\nc\\rd", '"', 1, "a\tb\nc\rd"},
        {"cost \\$5", '"', 1, "cost \\$5"},
        {"\\q\\\\", '"', 1, "q\\"},
        {"end\\", '"', 1, "end"},
        {"a\\tb", '"', 0, "a\\tb"},
        {"'single'", '\'', 1, "single"},
        {"\"", '"', 1, ""},
        {"trailing   ", '"', 1, "trailing"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.in);
        EXPECT_STREQ(unquote(r.in, r.quote, r.escapes).c_str(), r.out);
    }
}

TEST(scripttext, stristr)
{
    // "multipart/Mixed;" is 16 characters and a blank follows, so BOUNDARY starts at offset 17.
    // The result points into the searched text itself; an empty needle matches at its start, and a
    // null text counts as no match.
    const char* text = "multipart/Mixed; BOUNDARY=\"x\"";
    EXPECT_EQ(stristr(text, "boundary"), text + 17);
    EXPECT_EQ(stristr(text, "MULTIPART/mixed"), text);
    EXPECT_EQ(stristr(text, "charset"), nullptr);
    EXPECT_EQ(stristr(text, ""), text);
    EXPECT_EQ(stristr("", "a"), nullptr);
    EXPECT_EQ(stristr(nullptr, "a"), nullptr);
}

// leadinginteger stops at the first character that cannot continue an integer, so "9.63012e+08"
// reads as 9 and not as 963012000. formatnumber keeps six significant digits, which makes 1234567
// come out as 1.23457e+06; a large number does not survive a round trip through the two.
TEST(scripttext, numbers)
{
    EXPECT_EQ(leadinginteger("12abc"), 12);
    EXPECT_EQ(leadinginteger("-7"), -7);
    EXPECT_EQ(leadinginteger("9.63012e+08"), 9);
    EXPECT_EQ(leadinginteger("x1"), 0);
    EXPECT_EQ(leadinginteger(""), 0);
    EXPECT_STREQ(formatnumber(1234567).c_str(), "1.23457e+06");
    EXPECT_STREQ(formatnumber(12).c_str(), "12");
}

// The name comes from the text before the angle brackets or from a trailing parenthesised comment,
// without its quotes. Where no address is found, the local part falls back to the whole value:
// "Nobody <>" gives "Nobody <>" as local part but an empty domain and address. An @ in first place
// does not split the value.
TEST(scripttext, addresses)
{
    struct row {
        const char* value;
        const char* name;
        const char* local;
        const char* domain;
        const char* address;
    } rows[] = {
        {"\"Doe, Jane\" <jane@example.com>", "Doe, Jane", "jane", "example.com", "jane@example.com"},
        {"jane@example.com (Jane Doe)", "Jane Doe", "jane", "example.com", "jane@example.com"},
        {"jane@example.com", "", "jane", "example.com", "jane@example.com"},
        {"'Bob' <bob@x.org >", "Bob", "bob", "x.org", "bob@x.org"},
        {"Nobody <>", "Nobody", "Nobody <>", "", ""},
        {"@route.example", "", "@route.example", "", "@route.example"},
        {"plainname", "", "plainname", "", "plainname"},
        {"", "", "", "", ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.value);
        EXPECT_STREQ(extractname(r.value).c_str(), r.name);
        EXPECT_STREQ(extractlocalpart(r.value).c_str(), r.local);
        EXPECT_STREQ(extractdomain(r.value).c_str(), r.domain);
        EXPECT_STREQ(extractaddress(r.value).c_str(), r.address);
    }
}

// Variable names are case-sensitive, so X and x are two entries; headers, form fields and
// attributes are found in whatever case they are asked for.
TEST_F(scriptcontext, maps)
{
    engine.setvar("X", "upper");
    engine.setvar("x", "lower");
    EXPECT_STREQ(engine.getvar("X").c_str(), "upper");
    EXPECT_STREQ(engine.getvar("x").c_str(), "lower");
    engine.setheader("Subject", "hi");
    EXPECT_STREQ(engine.getheader("SUBJECT").c_str(), "hi");
    engine.setform("Name", "v");
    EXPECT_STREQ(engine.getform("name").c_str(), "v");
    engine.setattribute("MAIL", "a@b");
    EXPECT_STREQ(engine.getattribute("Mail").c_str(), "a@b");
    EXPECT_TRUE(engine.getvar("unset").isempty());
}

// A name runs over letters, digits and underscores, so $name_1-x looks up name_1 and keeps "-x".
// "$$" is the variable called "$", a dollar sign at the very end disappears, and an unset name
// expands to nothing.
TEST_F(scriptcontext, expandvars)
{
    engine.setvar("U", "Ann");
    engine.setvar("$", "dollar");
    engine.setvar("name_1", "n1");
    struct row {
        const char* in;
        const char* out;
    } rows[] = {
        {"Hi $U!", "Hi Ann!"},
        {"$$", "dollar"},
        {"end$", "end"},
        {"\\$U", "$U"},
        {"a\\tb", "a\tb"},
        {"\\q\\\"", "q\""},
        {"$name_1-x", "n1-x"},
        {"$unset.", "."},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.in);
        EXPECT_STREQ(engine.expandvars(r.in).c_str(), r.out);
    }
}

// An empty result means the name is refused. Backslashes become slashes before the check, so
// "..\x" is refused like "../x". A leading slash is taken as relative to the script directory, and
// is refused when there is no directory to put it under.
TEST_F(scriptcontext, scriptpath)
{
    struct row {
        const char* directory;
        const char* name;
        const char* path;
    } rows[] = {
        {"/srv/scripts", "sub/x.wds", "/srv/scripts/sub/x.wds"},
        {"c:\\scripts", "sub\\x.wds", "c:/scripts/sub/x.wds"},
        {"/srv/scripts", "/lists/a.txt", "/srv/scripts/lists/a.txt"},
        {"", "sub/x.wds", "sub/x.wds"},
        {"", "/etc/passwd", ""},
        {"/srv/scripts", "../../x.wds", ""},
        {"/srv/scripts", "a/../../x", ""},
        {"/srv/scripts", "..\\x", ""},
        {"/srv/scripts", "", ""},
        {"/srv/scripts", "a\nb", ""},
    };
    // Both modes of setscript have to give the same paths.
    for (int mode = 0; mode < 2; mode++)
        for (const row& r : rows) {
            SCOPED_TRACE(std::string(r.name) + " mode " + std::to_string(mode));
            engine.setscript(r.directory, mode);
            EXPECT_STREQ(engine.scriptpath(r.directory, r.name).c_str(), r.path);
        }
}

TEST_F(scriptcontext, loadmessage)
{
    std::string longvalue(1500, 'v');
    std::string path = write("0000000042",
                             "Return-Path: <first@example.org>\r\n"
                             "Return-Path: <second@example.org>\r\n"
                             "From: Jane Roe <jane@example.com>\r\n"
                             "Subject: a+b%21\r\n"
                             "X-Long: " + longvalue.substr(0, 1000) + "\r\n"
                             "X-Folded: one\r\n"
                             "\ttwo\r\n"
                             "X-Huge: " + std::string(1020, 'h') + "X-Forged: yes\r\n"
                             "\r\n"
                             "Body\r\n");
    engine.loadmessage(path.c_str(), "alice", "example.net", 1, 0);
    // The variable holds the bare address, while the header map keeps the angle brackets. Of two
    // Return-Path lines the first one counts.
    EXPECT_EQ(var("R"), "first@example.org");
    EXPECT_EQ(var("RETURN-PATH"), "first@example.org");
    EXPECT_EQ(var("h").find("second@"), std::string::npos);
    EXPECT_STREQ(engine.getheader("return-path").c_str(), "<first@example.org>");
    EXPECT_EQ(var("f"), "Jane Roe <jane@example.com>");
    // The message has no Reply-To and no Sender, so both are filled from From.
    EXPECT_EQ(var("r"), "Jane Roe <jane@example.com>");
    EXPECT_STREQ(engine.getheader("reply-to").c_str(), "Jane Roe <jane@example.com>");
    EXPECT_STREQ(engine.getheader("sender").c_str(), "Jane Roe <jane@example.com>");
    EXPECT_EQ(var("U"), "Jane Roe");
    EXPECT_EQ(var("A"), "jane");
    EXPECT_EQ(var("D"), "example.com");
    EXPECT_EQ(var("E"), "jane@example.com");
    EXPECT_EQ(var("_"), "Jane Roe <jane@example.com>");
    // The variable is decoded, "+" to a blank and "%21" to "!", while the header map keeps the raw
    // text.
    EXPECT_EQ(var("s"), "a b!");
    EXPECT_STREQ(engine.getheader("subject").c_str(), "a+b%21");
    EXPECT_STREQ(engine.getheader("x-folded").c_str(), "one\ttwo");
    // an over-long line stays one header: its tail forges nothing
    EXPECT_TRUE(engine.getheader("x-forged").isempty());
    // The value is 1020 h's plus the 13 characters of "X-Forged: yes", 1033 in all, and is cut to
    // 1023.
    EXPECT_EQ(engine.getheader("x-huge").length(), 1023u);
    EXPECT_EQ(var("b"), "Body\r\n");
    EXPECT_EQ(engine.bytecount, read(path).size());
    EXPECT_STREQ(engine.recipient.c_str(), "alice@example.net");
    EXPECT_EQ(engine.loaded, 1u);

    // mode 2 keeps the header block (both Return-Path lines) and the auto-submitted line
    engine.loadmessage(path.c_str(), "bob@example.org", "example.net", 2, 1);
    // rfind with position 0 can match only at the start, so a result of 0 means that b begins with
    // this text. The recipient already contains an @, so the domain argument is not appended to
    // it.
    std::string b = var("b");
    EXPECT_EQ(b.rfind("Return-Path: <first@example.org>\r\nReturn-Path: <second@example.org>\r\n", 0), 0u);
    EXPECT_NE(b.find("X-Forged: yes\r\nAuto-Submitted: auto-generated\r\n\r\nBody\r\n"), std::string::npos);
    EXPECT_STREQ(engine.recipient.c_str(), "bob@example.org");

    // mode 1 with the flag: b begins with the added line
    engine.loadmessage(path.c_str(), "alice", "example.net", 1, 1);
    EXPECT_EQ(var("b"), "Auto-Submitted: auto-generated\r\nBody\r\n");
}

// Mode 0 reads only the headers and leaves b empty. Expanding $b then loads the message again with
// its body, and that load sets the other message variables anew: the script's own value of s is
// lost.
TEST_F(scriptcontext, headeronlyloadreloadsforb)
{
    std::string path = write("1", "Subject: original\r\n\r\nthe body\r\n");
    engine.loadmessage(path.c_str(), "alice", "example.net", 0, 0);
    EXPECT_TRUE(var("b").empty());
    engine.setvar("s", "changed");
    EXPECT_STREQ(engine.expandvars("[$b]").c_str(), "[the body\r\n]");
    EXPECT_EQ(var("s"), "original");
}

TEST_F(scriptcontext, unreadablemessage)
{
    // A leftover value shows that a failed load clears the variables and does not merely leave
    // them unset.
    engine.setvar("f", "stale");
    engine.loadmessage((dir + "/missing").c_str(), "alice", "example.net", 1, 0);
    for (const char* name : {"f", "r", "t", "c", "d", "y", "s", "b", "h", "R", "U", "A", "D", "E", "_"}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(engine.getvar(name).isempty());
    }
    EXPECT_EQ(engine.bytecount, 0u);
    EXPECT_EQ(engine.loaded, 1u);

    // With noload set, loadmessage returns without touching the context, so the user of the
    // earlier call remains.
    engine.noload = 1;
    engine.loadmessage((dir + "/other").c_str(), "x", "y", 1, 0);
    EXPECT_STREQ(engine.user.c_str(), "alice");
}

TEST_F(scriptcontext, sendervars)
{
    engine.setsendervars("To: x\r\nFrom:   Ann <a@b>\r\nReply-To: r@b\r\n");
    EXPECT_EQ(var("f"), "Ann <a@b>");
    EXPECT_EQ(var("r"), "r@b");
    // Without a From line, Reply-To supplies both variables. Its value stands wholly on the folded
    // line.
    engine.setsendervars("Reply-To:\r\n  only@b\r\n");
    EXPECT_EQ(var("f"), "only@b");
    EXPECT_EQ(var("r"), "only@b");
}

TEST_F(scriptcontext, builtins)
{
    settz("UTC");
    engine.setclock(1797346678); // Tue, 15 Dec 2026 14:57:58 UTC
    engine.setbuiltins();
    EXPECT_EQ(var("_GMT"), "Tue, 15 Dec 2026 14:57:58 GMT");
    EXPECT_EQ(var("_UTC"), "Tue, 15 Dec 2026 14:57:58 UTC");
    EXPECT_EQ(var("_NOW"), "Tue, 15 Dec 2026 14:57:58");
    // Months and days of the year count from 0 and years from 1900, as in struct tm: December is
    // 11, 2026 is 126, and 15 December, the 349th day, is 348.
    EXPECT_EQ(var("_MON"), "11");
    EXPECT_EQ(var("_YEAR"), "126");
    EXPECT_EQ(var("_WDAY"), "2");
    EXPECT_EQ(var("_MDAY"), "15");
    EXPECT_EQ(var("_YDAY"), "348");
    EXPECT_EQ(var("_HOUR"), "14");
    EXPECT_EQ(var("_ISDST"), "0");
    EXPECT_EQ(var("_TIME"), "1.79735e+09");
    EXPECT_EQ(var("_LDAP_EMAIL_ATTRIB"), "mail");
    EXPECT_EQ(var("i"), "");
    EXPECT_EQ(var("n"), "");

    // POSIX zone strings count hours west of Greenwich, so CET-1 is one hour ahead of UTC. The
    // variables change only when setbuiltins runs again.
    settz("CET-1");
    engine.setbuiltins();
    EXPECT_EQ(var("_NOW"), "Tue, 15 Dec 2026 15:57:58");
    EXPECT_EQ(var("_GMT"), "Tue, 15 Dec 2026 14:57:58 GMT");
    EXPECT_EQ(var("_HOUR"), "15");
    // The zone belongs to the whole process, so it is put back for the tests that follow.
    settz("UTC");
}

TEST_F(scriptcontext, lists)
{
    // Trailing blanks are trimmed, empty lines skipped and the entries joined with commas. The
    // last line has no line feed and does not enter the list.
    std::string path = write("list.txt", "a@x.org  \r\n\r\n\"Doe, J\" <j@x.org>\nlast@x.org");
    refstring list;
    EXPECT_EQ(readlist(list, path.c_str()), 1);
    EXPECT_STREQ(list.c_str(), "a@x.org,\"Doe, J\" <j@x.org>");
    // A file that cannot be read also empties the list, which still held the entries from before.
    EXPECT_EQ(readlist(list, (dir + "/missing.txt").c_str()), 0);
    EXPECT_TRUE(list.isempty());

    std::string outfile = dir + "/out.txt";
    // A comma inside quotes does not separate entries, and the empty entry between two commas
    // writes no line.
    EXPECT_EQ(writelist("a@x.org,\"Doe, J\" <j@x.org>,,b@x.org", outfile.c_str()), 1);
    EXPECT_EQ(read(outfile), "a@x.org\n\"Doe, J\" <j@x.org>\nb@x.org\n");
    EXPECT_EQ(writelist("a", (dir + "/no/such/dir/x.txt").c_str()), 0);
}

} // namespace

namespace {

// The command gets b as its input. With flag 1 its output replaces b, even when it prints nothing,
// as with "exit 3"; with flag 0 b stays as it was.
TEST(scriptpipe, bodythroughcommand)
{
    scriptengine engine(nullptr, nullptr);
    engine.setvar("b", "hello\nworld\n");
    EXPECT_EQ(engine.pipe("tr a-z A-Z", 1), 1);
    EXPECT_STREQ(engine.getvar("b").c_str(), "HELLO\nWORLD\n");
    engine.pipe("cat >/dev/null", 0);
    EXPECT_STREQ(engine.getvar("b").c_str(), "HELLO\nWORLD\n");
    engine.pipe("exit 3", 1);
    EXPECT_TRUE(engine.getvar("b").isempty());

    // a command that outlives the run's limit is ended with its process group
    engine.setvar("b", "x");
    engine.cancel();
    time_t start = time(nullptr);
    // The background sleep inherits the shell's output, so ending the shell alone would leave that
    // output open for 30 seconds.
    engine.pipe("sleep 30 & sleep 30", 1);
    EXPECT_LT(time(nullptr) - start, 10);
}

} // namespace
