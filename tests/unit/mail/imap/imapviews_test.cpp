// The IMAP views: dates, message sets, arguments and names, the string
// writer, ENVELOPE and BODYSTRUCTURE (hostile MIME included), each checked
// against RFC 3501's grammar and, where small enough, Debian's
// Mail::IMAPClient parser.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mail/imap/imapbodystructure.h"
#include "mail/imap/imapdates.h"
#include "mail/imap/imapenvelope.h"
#include "mail/imap/imapmessageset.h"
#include "mail/imap/imaptext.h"
#include "imapgrammar.h"
#include "../smtp/smtptesthelp.h"
#include "testsupport/timezone.h"

namespace {

// Cuts the message after each LF, so a CR stays in its line and messages with bare LF split just
// as well. An empty message reaches finish() without any line() call. finish() comes last, because
// it closes multiparts that the message left open.
std::string structureof(const std::string& message)
{
    imapbodystructure b;
    size_t start = 0;
    while (start < message.size()) {
        size_t end = message.find('\n', start);
        // One past the LF, because line endings belong to the octet counts: "line one\r\n" counts
        // 10, not 8. A last line without LF runs to the end of the message.
        end = end == std::string::npos ? message.size() : end + 1;
        b.line(message.data() + start, end - start);
        start = end;
    }
    return b.finish();
}

// Headers go in without a line ending, one field per call, and their order matters because a later
// Subject replaces an earlier one. The text comes back without its outer parentheses, so callers
// add them for the grammar check.
std::string envelopeof(const std::vector<std::string>& headers)
{
    imapenvelope e;
    for (const std::string& h : headers)
        e.header(h.c_str());
    return e.text();
}

// Mail::IMAPClient's parser accepts the FETCH response (perl prints "ok").
std::string perlparse(const std::string& item, const std::string& text)
{
    // Both scripts undefine $/ to read standard input whole, since literals put line breaks into
    // the text. The envelope gets its parentheses here, while a body structure brings its own. For
    // BODYSTRUCTURE the body type follows "ok", so its caller compares just two characters.
    std::string script =
        item == "BODYSTRUCTURE"
            ? "use Mail::IMAPClient::BodyStructure; local $/; my $t = <STDIN>;"
              "my $b = Mail::IMAPClient::BodyStructure->new(\"* 1 FETCH (BODYSTRUCTURE $t)\\r\\n\");"
              "print defined($b) && $b->bodytype ? 'ok ' . $b->bodytype : 'fail';"
            : "use Mail::IMAPClient::BodyStructure; local $/; my $t = <STDIN>;"
              "my $e = Mail::IMAPClient::BodyStructure::Envelope->new(\"* 1 FETCH (ENVELOPE ($t))\");"
              "print defined($e) ? 'ok' : 'fail';";
    return smtptest::run({"/usr/bin/perl", "-e", script}, &text);
}

} // namespace

TEST(ImapDates, SearchDatesAndInternalDate)
{
    testsupport::settz("UTC");
    EXPECT_EQ(imapdate("1-Jan-2000"), testsupport::utc(2000, 1, 1, 0, 0, 0));
    EXPECT_EQ(imapdate("1-jan-2000"), testsupport::utc(2000, 1, 1, 0, 0, 0));
    EXPECT_EQ(imapdate("29-Feb-2004"), testsupport::utc(2004, 2, 29, 0, 0, 0));
    // Malformed dates give -1, because 0 is a valid time, the start of 1970. The list has a
    // missing day and year, an unknown month, days 0 and 32, and text after the year.
    for (const char* bad : {"", "Jan-2000", "1-Foo-2000", "1-Jan-", "32-Jan-2000", "1-Jan-2000x", "0-Jan-2000"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(imapdate(bad), -1);
    }
    refstring d;
    EXPECT_STREQ(internaldate(d, 0).c_str(), "01-Jan-1970 00:00:00 +0000");
    EXPECT_STREQ(internaldate(d, testsupport::utc(2000, 3, 5, 14, 7, 9)).c_str(), "05-Mar-2000 14:07:09 +0000");
}

TEST(ImapDates, Rfc822Dates)
{
    testsupport::settz("UTC");
    // A missing time means midnight, and two-digit years, slashes with the month first and zone
    // letters are accepted. A full month name, hour 24, mixed separators and a month name before
    // the day are refused.
    struct row {
        const char* text;
        // Month and year follow struct tm, months from 0 and years from 1900, so December 1998 is
        // 11 and 98. hours and minutes hold the size of the zone offset.
        int ok, day, month, year, hour, minute, second, hours, minutes;
        // The sign of the offset: -0500 gives 5, 0 and true, +0130 gives 1, 30 and false.
        bool west;
    } rows[] = {
        {"Tue, 15 Dec 1998 11:39:03 -0500", 1, 15, 11, 98, 11, 39, 3, 5, 0, true},
        {"15-Dec-98 11:39 EST", 1, 15, 11, 98, 11, 39, 0, 5, 0, true},
        {"12/15/1998", 1, 15, 11, 98, 0, 0, 0, 0, 0, false},
        {"1 Feb 2001 00:00:00 +0130", 1, 1, 1, 101, 0, 0, 0, 1, 30, false},
        {"1 Feb 2001 10:00:00 Z", 1, 1, 1, 101, 10, 0, 0, 0, 0, false},
        {"1 Feb 2001 10:00:00 A", 1, 1, 1, 101, 10, 0, 0, 1, 0, false},
        {"1 Feb 2001 10:00:00 Y", 1, 1, 1, 101, 10, 0, 0, 12, 0, true},
        {"1 Feb 2001 10:00:00 PST", 1, 1, 1, 101, 10, 0, 0, 8, 0, true},
        {"15 December 1998 11:39:03 -0500", 0, 0, 0, 0, 0, 0, 0, 0, 0, false},
        {"15 Dec 1998 24:00", 0, 0, 0, 0, 0, 0, 0, 0, 0, false},
        {"15 Dec-1998", 0, 0, 0, 0, 0, 0, 0, 0, 0, false},
        {"", 0, 0, 0, 0, 0, 0, 0, 0, 0, false},
        {"Dec 15 1998", 0, 0, 0, 0, 0, 0, 0, 0, 0, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.text);
        rfc822zone z;
        struct tm tm {};
        // The time stays in the sender's zone: 11:39:03 -0500 leaves hour 11 in tm and the offset
        // in z, so both are needed for an absolute time.
        ASSERT_EQ(rfc822time(z, tm, r.text), r.ok);
        if (!r.ok)
            continue;
        EXPECT_EQ(tm.tm_mday, r.day);
        EXPECT_EQ(tm.tm_mon, r.month);
        EXPECT_EQ(tm.tm_year, r.year);
        EXPECT_EQ(tm.tm_hour, r.hour);
        EXPECT_EQ(tm.tm_min, r.minute);
        EXPECT_EQ(tm.tm_sec, r.second);
        EXPECT_EQ(z.hours, r.hours);
        EXPECT_EQ(z.minutes, r.minutes);
        EXPECT_EQ(z.west, r.west);
    }
}

TEST(ImapMessageSets, ParseOnceAndTest)
{
    struct row {
        const char* set;
        // The number that "*" stands for: with 10, "4:*" holds 10 but not 11. It doesn't limit
        // explicit numbers, so "1:4294967295" with star 5 still holds 4294967295.
        uint32_t star;
        // Message numbers start at 1, so 0 is refused alone and as a range end. 4294967296 is one
        // more than 32 bits hold and must be refused, not wrapped to 0.
        int ok;
        std::vector<uint32_t> in, out;
    } rows[] = {
        {"1:3,7", 10, 1, {1, 2, 3, 7}, {4, 5, 8}},
        {"4:*", 10, 1, {4, 10}, {3, 11}},
        {"*", 10, 1, {10}, {9, 4294967295u}},
        {"3:1", 10, 1, {1, 2, 3}, {4}},          // a:b is b:a
        {"*:4", 10, 1, {4, 10}, {3}},
        {"1:4294967295", 5, 1, {1, 5, 4294967295u}, {}},
        {"5,1,3:4,2", 9, 1, {1, 2, 3, 4, 5}, {6}},
        {"0", 9, 0, {}, {}},
        {"1:0", 9, 0, {}, {}},
        {"4294967296", 9, 0, {}, {}},
        {"99999999999999999999", 9, 0, {}, {}},
        {"1,", 9, 0, {}, {}},
        {",1", 9, 0, {}, {}},
        {"1:", 9, 0, {}, {}},
        {"1 2", 9, 0, {}, {}},
        {"a", 9, 0, {}, {}},
        {"", 9, 0, {}, {}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.set);
        imapmessageset s;
        ASSERT_EQ(s.parse(r.set, r.star), r.ok);
        for (uint32_t n : r.in)
            EXPECT_EQ(s.contains(n), 1) << n;
        for (uint32_t n : r.out)
            EXPECT_EQ(s.contains(n), 0) << n;
    }
    EXPECT_EQ(inmessageset("1:3,7", 2), 1);
    EXPECT_EQ(inmessageset("1:3,7", 5), 0);
    // Without a star argument, "*" matches the highest 32-bit number, which the table's "*" with
    // star 10 excludes.
    EXPECT_EQ(inmessageset("*", 4294967295u), 1);
}

TEST(ImapText, ArgumentsNamesAndStrings)
{
    struct row {
        const char* text;
        int result;
        const char* token;
        // Where p must stand afterwards. Blanks after a token are skipped too, so "word  next"
        // leaves "next"; an unterminated quoted string takes the text to its end and leaves
        // nothing.
        const char* rest;
    } rows[] = {
        {"\"My Box\" further", 1, "My Box", "further"},
        {"word  next", 1, "word", "next"},
        {"\"a \\\"quoted\\\" \\\\ one\"", 1, "a \"quoted\" \\ one", ""},
        {"\"a&-b\" x", 1, "a&-b", "x"},   // names stay as the client wrote them
        {"   ", 0, "", ""},
        {"\"unterminated", 1, "unterminated", ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.text);
        refstring token;
        const char* p = r.text;
        ASSERT_EQ(imapnextarg(token, p), r.result);
        if (r.result > 0) {
            EXPECT_STREQ(token.c_str(), r.token);
            EXPECT_STREQ(p, r.rest);
        }
    }
    // Over the argument limit: refused, never cut.
    std::string longword(imapmaxargument + 1, 'x');
    // One character over the limit, bare and in quotes. p must not move on a refusal, so the
    // caller still has the whole text.
    for (const std::string& text : {longword, "\"" + longword + "\""}) {
        refstring token;
        const char* p = text.c_str();
        EXPECT_EQ(imapnextarg(token, p), -1);
        EXPECT_EQ(p, text.c_str());
    }

    // imapmailboxin turns INBOX in any case into "inbox", and imapmailboxout raises it again, also
    // below "#shared/". Both change a whole path component, so INBOXES and inboxes stay as they
    // are.
    refstring out;
    EXPECT_STREQ(imapmailboxin(out, "Inbox/Sent").c_str(), "inbox/Sent");
    EXPECT_STREQ(imapmailboxin(out, "INBOX").c_str(), "inbox");
    EXPECT_STREQ(imapmailboxin(out, "INBOXES").c_str(), "INBOXES");
    EXPECT_STREQ(imapmailboxout(out, "inbox/x").c_str(), "INBOX/x");
    EXPECT_STREQ(imapmailboxout(out, "#shared/inbox/x").c_str(), "#shared/INBOX/x");
    EXPECT_STREQ(imapmailboxout(out, "#shared/inboxes").c_str(), "#shared/inboxes");
    EXPECT_STREQ(imapunquote(out, "\"a\"b\"").c_str(), "a\"b");
    EXPECT_STREQ(imapunquote(out, "plain\"").c_str(), "plain\"");
    EXPECT_STREQ(imapquote(out, "a\"b\\c").c_str(), "a\\\"b\\\\c");
    EXPECT_STREQ(reversekey(out, reversekey(out, "abc")).c_str(), "abc");

    struct srow {
        std::string in, out;
    } strings[] = {
        {"plain", "\"plain\""},
        {"say \"hi\" \\o/", "\"say \\\"hi\\\" \\\\o/\""},
        {"", "\"\""},
        {"caf\xc3\xa9", "{5}\r\ncaf\xc3\xa9"},
        {"tab\there", "{8}\r\ntab\there"},
        {std::string("n\0l", 3), "{2}\r\nnl"},
    };
    for (const srow& r : strings) {
        std::string w;
        // Printable 7-bit text goes out quoted; 8-bit or control characters force a literal, whose
        // number counts octets: the accented e takes two, hence {5}. The NUL is dropped before
        // counting, so that row says {2}. A count that differs from the octets sent would put the
        // client out of step.
        imapstring(w, r.in.data(), r.in.size());
        EXPECT_EQ(w, r.out);
    }
    std::string w;
    imapnstring(w, "");
    EXPECT_EQ(w, "NIL");
}

TEST(ImapEnvelope, AddressesAndFields)
{
    struct row {
        const char* value;
        // Each address has four fields: display name, source route (NIL in these rows), mailbox
        // and host. A comma inside quotes doesn't split the list, a comment in parentheses
        // supplies the name, and separators alone give NIL instead of an empty list. The umlaut
        // takes two octets, hence {7}.
        const char* list;
    } rows[] = {
        {"", "NIL"},
        {"Joe Q. Public <john@example.com>, <mary@x.test>",
         "((\"Joe Q. Public\" NIL \"john\" \"example.com\")(NIL NIL \"mary\" \"x.test\"))"},
        {"a@b.test,c@d.test", "((NIL NIL \"a\" \"b.test\")(NIL NIL \"c\" \"d.test\"))"},
        {"\"Doe, John\" <jd@x.test>", "((\"Doe, John\" NIL \"jd\" \"x.test\"))"},
        {"jd@x.test (John Doe), b@y.test", "((\"John Doe\" NIL \"jd\" \"x.test\")(NIL NIL \"b\" \"y.test\"))"},
        {"\"Back\\\\slash \\\"Q\\\"\" <q@x.test>", "((\"Back\\\\\\\\slash Q\" NIL \"q\" \"x.test\"))"},
        {"undisclosed-recipients:;", "((NIL NIL \"undisclosed-recipients:;\" NIL))"},
        {"M\xc3\xbcller <m@x.test>", "(({7}\r\nM\xc3\xbcller NIL \"m\" \"x.test\"))"},
        {" , ,", "NIL"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.value);
        std::string out;
        imapaddresslist(out, r.value);
        EXPECT_EQ(out, r.list);
    }

    // Sender and Reply-To are absent and take over the From address, so Ann appears three times.
    // The empty To gives NIL, and the lowercase "subject" shows that field names match in any
    // case.
    std::string e = envelopeof({"Date: Tue, 15 Dec 1998 11:39:03 -0500", "Subject: a \"quoted\" \\ subject",
                                "From: Ann <ann@x.test>", "To:", "Message-ID: <1@x.test>", "X-Other: y",
                                "subject: the later one wins"});
    EXPECT_EQ(e, "\"Tue, 15 Dec 1998 11:39:03 -0500\" \"the later one wins\" ((\"Ann\" NIL \"ann\" \"x.test\")) "
                 "((\"Ann\" NIL \"ann\" \"x.test\")) ((\"Ann\" NIL \"ann\" \"x.test\")) NIL NIL NIL NIL "
                 "\"<1@x.test>\"");
    EXPECT_TRUE(imapgrammar::validenvelope("(" + e + ")")) << e;
    EXPECT_EQ(envelopeof({}), "\"\" \"\" NIL NIL NIL NIL NIL NIL NIL NIL");

    // These headers have no exact expected text, but the result must fit the grammar: one
    // unbalanced quote would make a client misread the rest of the response.
    std::string hostile = envelopeof({"Subject: 8-bit \xe9t\xe9 and \"quotes\" and \\", "From: \"\\\" <x@y>",
                                      "To: <@route,@r2:user@host>, ((nested)) <a@b>, <>, @, <<a@b>>",
                                      "Cc: \"unterminated <a@b>", "In-Reply-To: \x01\x7f"});
    EXPECT_TRUE(imapgrammar::validenvelope("(" + hostile + ")")) << hostile;
    EXPECT_EQ(perlparse("ENVELOPE", e), "ok");
}

namespace {

struct fixture {
    const char* name;
    std::string message;
    std::string expected;  // empty: only the grammar is checked
};

// A blank line right after each delimiter leaves the part without headers, so it becomes default
// text. Each part the parser keeps then yields one "PLAIN", which the limit test counts.
std::string manyparts(int count)
{
    std::string m = "Content-Type: multipart/mixed; boundary=b\r\n\r\n";
    for (int i = 0; i < count; i++)
        m += "--b\r\n\r\npart\r\n";
    return m + "--b--\r\n";
}

// Each part begins with the header of the next multipart, so every round nests one level deeper,
// with boundaries l0, l1 and so on. Without close, the message ends inside the innermost part.
std::string deepnesting(int levels, bool close)
{
    std::string m;
    for (int i = 0; i < levels; i++)
        m += "Content-Type: multipart/mixed; boundary=\"l" + std::to_string(i) + "\"\r\n\r\n--l" +
             std::to_string(i) + "\r\n";
    // The leading blank line ends the innermost headers; without it "innermost" would be read as a
    // header line.
    m += "\r\ninnermost\r\n";
    if (close)
        for (int i = levels - 1; i >= 0; i--)
            m += "--l" + std::to_string(i) + "--\r\n";
    return m;
}

std::vector<fixture> fixtures()
{
    // In the expected text, uppercase TEXT, PLAIN and 7BIT are defaults, while values from the
    // message keep their case. US-ASCII is filled in when the type is defaulted; a text/html part
    // without charset gets NIL. The line ending before a delimiter counts, so "one\r\n" is 5
    // octets and 1 line. The attached message has 16 + 22 + 2 + 12 = 52 octets in 4 lines.
    return {
        {"plain message without MIME headers", "Subject: hi\r\n\r\nline one\r\nline two\r\n",
         "(\"TEXT\" \"PLAIN\" (\"CHARSET\" \"US-ASCII\") NIL NIL \"7BIT\" 20 2)"},
        {"no header at all", "\r\nbody\r\n", "(\"TEXT\" \"PLAIN\" (\"CHARSET\" \"US-ASCII\") NIL NIL \"7BIT\" 6 1)"},
        {"nothing", "", "(\"TEXT\" \"PLAIN\" (\"CHARSET\" \"US-ASCII\") NIL NIL \"7BIT\" 0 0)"},
        {"header only", "Subject: x\r\n", "(\"TEXT\" \"PLAIN\" (\"CHARSET\" \"US-ASCII\") NIL NIL \"7BIT\" 0 0)"},
        {"type without encoding",
         "Content-Type: text/html; charset=\"utf-8\"\r\n\r\n<p>x</p>\r\n",
         "(\"text\" \"html\" (\"CHARSET\" \"utf-8\") NIL NIL \"7BIT\" 10 1)"},
        {"folded type and base64 image",
         "Content-Type: image/png;\r\n\tname=\"a.png\"\r\nContent-Transfer-Encoding: base64\r\n\r\nAAAA\r\n",
         "(\"image\" \"png\" NIL NIL NIL \"base64\" 6)"},
        {"multipart with parts lacking headers",
         "Content-Type: multipart/alternative; boundary=\"xx\"\r\n\r\npreamble\r\n--xx\r\n\r\none\r\n"
         "--xx\r\nContent-Type: text/html\r\n\r\n<b>two</b>\r\n--xx--\r\nepilogue\r\n",
         "((\"TEXT\" \"PLAIN\" (\"CHARSET\" \"US-ASCII\") NIL NIL \"7BIT\" 5 1)"
         "(\"text\" \"html\" NIL NIL NIL \"7BIT\" 12 1) \"alternative\")"},
        {"content type in a body counts for nothing",
         "Subject: x\r\n\r\nContent-Type: multipart/mixed; boundary=z\r\n\r\n--z\r\n",
         "(\"TEXT\" \"PLAIN\" (\"CHARSET\" \"US-ASCII\") NIL NIL \"7BIT\" 50 3)"},
        {"unclosed multipart closes at the end",
         "Content-Type: multipart/mixed; boundary=u\r\n\r\n--u\r\n\r\nfirst\r\n--u\r\nContent-Type: text/plain\r\n",
         "((\"TEXT\" \"PLAIN\" (\"CHARSET\" \"US-ASCII\") NIL NIL \"7BIT\" 7 1)"
         "(\"text\" \"plain\" NIL NIL NIL \"7BIT\" 0 0) \"mixed\")"},
        {"multipart without boundary is text",
         "Content-Type: multipart/mixed\r\n\r\n--x\r\n",
         "(\"TEXT\" \"PLAIN\" (\"CHARSET\" \"US-ASCII\") NIL NIL \"7BIT\" 5 1)"},
        {"multipart that never starts a part",
         "Content-Type: multipart/mixed; boundary=q\r\n\r\nonly a preamble\r\n", ""},
        {"nested multipart restores the outer boundary",
         "Content-Type: multipart/mixed; boundary=out\r\n\r\n--out\r\n"
         "Content-Type: multipart/related; boundary=in\r\n\r\n--in\r\n\r\na\r\n--in--\r\n"
         "--out\r\n\r\nb\r\n--out--\r\n",
         "(((\"TEXT\" \"PLAIN\" (\"CHARSET\" \"US-ASCII\") NIL NIL \"7BIT\" 3 1) \"related\")"
         "(\"TEXT\" \"PLAIN\" (\"CHARSET\" \"US-ASCII\") NIL NIL \"7BIT\" 3 1) \"mixed\")"},
        {"outer boundary ends an unclosed inner multipart",
         "Content-Type: multipart/mixed; boundary=out\r\n\r\n--out\r\n"
         "Content-Type: multipart/related; boundary=in\r\n\r\n--in\r\n\r\na\r\n"
         "--out\r\n\r\nb\r\n--out--\r\n", ""},
        {"message/rfc822 carries envelope and structure",
         "Content-Type: multipart/mixed; boundary=m\r\n\r\n--m\r\nContent-Type: message/rfc822\r\n\r\n"
         "Subject: inner\r\nFrom: In <in@x.test>\r\n\r\ninner body\r\n--m--\r\n",
         "((\"message\" \"rfc822\" NIL NIL NIL \"7BIT\" 52 (\"\" \"inner\" ((\"In\" NIL \"in\" \"x.test\")) "
         "((\"In\" NIL \"in\" \"x.test\")) ((\"In\" NIL \"in\" \"x.test\")) NIL NIL NIL NIL NIL) "
         "(\"TEXT\" \"PLAIN\" (\"CHARSET\" \"US-ASCII\") NIL NIL \"7BIT\" 12 1) 4) \"mixed\")"},
        {"digest parts default to message/rfc822",
         "Content-Type: multipart/digest; boundary=d\r\n\r\n--d\r\n\r\nSubject: one\r\n\r\nx\r\n--d--\r\n", ""},
        {"message/rfc822 at the very end", "Content-Type: message/rfc822\r\n", ""},
        {"quotes, backslashes and 8-bit in parameters",
         "Content-Type: text/plain; charset=\"we\\\"ird\\\\set\"\r\nContent-Transfer-Encoding: \"8bit\"\r\n\r\n"
         "\xe9t\xe9\r\n",
         "(\"text\" \"plain\" (\"CHARSET\" \"we\\\"ird\\\\set\") NIL NIL \"8bit\" 5 1)"},
        {"8-bit type name",
         "Content-Type: te\xe9xt/pl; charset=\xe9\r\n\r\nx\r\n", ""},
        {"junk content type", "Content-Type: ;;;\r\nContent-Transfer-Encoding: \r\n\r\nx\r\n",
         "(\"TEXT\" \"PLAIN\" (\"CHARSET\" \"US-ASCII\") NIL NIL \"7BIT\" 3 1)"},
        {"bare LF lines", "Content-Type: multipart/mixed; boundary=n\n\n--n\n\nx\n--n--\n",
         "((\"TEXT\" \"PLAIN\" (\"CHARSET\" \"US-ASCII\") NIL NIL \"7BIT\" 2 1) \"mixed\")"},
        {"deep nesting past 32 levels", deepnesting(40, true), ""},
        {"deep nesting never closed", deepnesting(40, false), ""},
        {"100,000 parts", manyparts(100000), ""},
    };
}

} // namespace

TEST(ImapBodyStructure, HostileMessagesGiveValidStructures)
{
    for (const fixture& f : fixtures()) {
        SCOPED_TRACE(f.name);
        std::string s = structureof(f.message);
        EXPECT_TRUE(imapgrammar::validbody(s)) << s.substr(0, 2000);
        if (!f.expected.empty()) {
            EXPECT_EQ(s, f.expected);
        }
        // Very long structures skip perl and rely on the grammar check alone.
        if (s.size() < 100000) {
            EXPECT_EQ(perlparse("BODYSTRUCTURE", s).substr(0, 2), "ok") << s.substr(0, 2000);
        }
    }
}

TEST(ImapBodyStructure, LimitsOnDepthAndParts)
{
    std::string many = structureof(manyparts(100000));
    size_t parts = 0;
    for (size_t p = many.find("\"PLAIN\""); p != std::string::npos; p = many.find("\"PLAIN\"", p + 1))
        parts++;
    EXPECT_LT(parts, imapbodystructure::maxparts);
    // The lower bound matters as much: a parser that stopped far too early would pass the check
    // above.
    EXPECT_GT(parts, imapbodystructure::maxparts - 10);

    std::string deep = structureof(deepnesting(40, true));
    size_t depth = 0, most = 0;
    for (char c : deep) {
        if (c == '(')
            most = std::max(most, ++depth);
        if (c == ')')
            depth--;
    }
    EXPECT_LE(most, static_cast<size_t>(imapbodystructure::maxdepth) + 2);
    // The input declares nothing but multipart/mixed, so this type comes from the parser, in place
    // of what lies beyond the depth limit.
    EXPECT_NE(deep.find("\"APPLICATION\" \"OCTET-STREAM\""), std::string::npos);
}
