// The news server's parsers and its article reader: group names, article
// text split at every byte, From: addresses, ranges and dates.
#include <gtest/gtest.h>

#include <string>

#include "store/mailstore.h"
#include "testsupport/scratchdir.h"
#include "testsupport/timezone.h"
#include "webnews/news/articlereceiver.h"
#include "webnews/news/newsgroups.h"
#include "webnews/news/nntpsession.h"

namespace {

TEST(NewsGroupNames, OnlyNamesThatCanBeFolders)
{
    // The literal with \x01 is written in two parts because a hex escape takes every hex digit
    // after it: "a\x01b" in one part would be an a and the single character 0x1b.
    struct row {
        const char* name;
        bool valid;
    } rows[] = {
        {"local.general", true}, {"comp.lang.c++", true}, {"alt.a-b_c.9", true}, {"x", true},
        {"", false}, {".", false}, {"..", false}, {"a..b", false}, {".a", false}, {"a.", false},
        {"a/b", false}, {"a\\b", false}, {"#news", false}, {"a b", false}, {"a\x01" "b", false},
        {"caf\xc3\xa9", false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(validnewsgroupname(r.name), r.valid);
    }
    // The limit is inclusive: a name of exactly newsgroupnamemax characters passes and one
    // character more fails.
    EXPECT_TRUE(validnewsgroupname(std::string(newsgroupnamemax, 'a').c_str()));
    EXPECT_FALSE(validnewsgroupname(std::string(newsgroupnamemax + 1, 'a').c_str()));
    // The folder is in lower case with each dot turned into a slash, which is why empty parts such
    // as "a..b" and names with a slash are refused above.
    EXPECT_STREQ(newsgroupfolder("Comp.Lang.C").c_str(), "#news/comp/lang/c");
}

TEST(NewsGroupTable, SavedFileReadsBack)
{
    testsupport::scratchdir dir;
    std::string path = dir.sub("newsgroups.txt");
    // The table is static and outlives the test, so it is emptied here and again at the end.
    newsgrouptable::clear();
    newsgroupinfo info;
    info.next = 7;
    info.last = 12;
    info.created = 1700000000;
    info.flags = "m";
    info.name = "Up.Mixed";
    newsgrouptable::insert("up.mixed", info);
    ASSERT_EQ(newsgrouptable::savefile(path.c_str()), 1);
    // In the file the last number comes before the next one, so 12 stands ahead of 7. The name is
    // saved as info spells it, not as the lower-case key.
    EXPECT_EQ(testsupport::readfile(path), "Up.Mixed 12 7 m 1700000000\n");

    // A line that is no group name is not taken.
    testsupport::writefile(path, testsupport::readfile(path) + "../etc 1 1 y 1800000000\nshort\n");
    // Emptied so that the finds below can only be answered from the file.
    newsgrouptable::clear();
    int exists = 0;
    // The result is the creation time of the good line. The refused ../etc line carries the later
    // 1800000000, which would show here if it counted.
    EXPECT_EQ(newsgrouptable::readfile(path.c_str(), exists), 1700000000u);
    EXPECT_EQ(exists, 1);
    newsgroupinfo back;
    ASSERT_EQ(newsgrouptable::find("up.mixed", back), 1);
    EXPECT_EQ(back.next, 7u);
    EXPECT_EQ(back.last, 12u);
    EXPECT_STREQ(back.name.c_str(), "Up.Mixed");
    EXPECT_EQ(newsgrouptable::find("short", back), 1);
    EXPECT_EQ(newsgrouptable::find("../etc", back), 0);
    newsgrouptable::clear();
}

// Feeds text to a receiver as readlinepiece hands it over with a buffer of
// `piece` bytes: whole lines, pieces of longer ones, a CR never apart from its LF.
void feedall(mailstorebase& store, storefile* file, articlereceiver& r, const std::string& text, size_t piece,
             int& ended, std::string& rest)
{
    // The limit of 1 << 20 bytes is far above any text in the rows, so nothing is cut for size
    // here.
    r.begin(&store, file, 1 << 20);
    size_t i = 0;
    ended = 0;
    while (i < text.size() && !ended) {
        size_t lf = text.find('\n', i);
        size_t end = lf == std::string::npos ? text.size() : lf + 1;
        size_t n = std::min(end - i, piece);
        // A piece that would stop between CR and LF gives the CR back. With piece 5, "body\r\n"
        // goes over as "body" and then "\r\n". The piece must be at least 2: with 1, a CR before
        // its LF would leave n at 0 and the loop would never move on.
        if (i + n < end && text[i + n - 1] == '\r')
            --n;
        ended = r.feed(text.data() + i, static_cast<int>(n));
        i += n;
    }
    // What the receiver was never given: in the first row "NEXT", which belongs to whatever
    // follows the article.
    rest = text.substr(i);
}

TEST(ArticleReceiver, EndsOnlyAtDotCrLfAtALineStart)
{
    struct row {
        const char* name;
        std::string wire;
        std::string stored;
        std::string rest;
    } rows[] = {
        {"plain", "a: b\r\n\r\nbody\r\n.\r\nNEXT", "a: b\r\n\r\nbody\r\n", "NEXT"},
        {"stuffed dots kept", "\r\n..x\r\n..\r\n.\r\n", "\r\n..x\r\n..\r\n", ""},
        {"bare LF dot is no end", "\r\nx\n.\nQUIT\r\n.\r\n", "\r\nx\r\n..\r\nQUIT\r\n", ""},
        {"dot line ended by a bare LF after CR LF", "\r\nx\r\n.\n.\r\n", "\r\nx\r\n..\r\n", ""},
        {"dot blank is text", "\r\n. \r\n.\r\n", "\r\n. \r\n", ""},
    };
    testsupport::scratchdir dir;
    mailstore store;
    for (const row& r : rows) {
        // The small sizes cut lines at different places, while 8191 is longer than any row and
        // hands over whole lines. The stored text must be the same for each.
        for (size_t piece : {size_t(3), size_t(4), size_t(5), size_t(7), size_t(8191)}) {
            SCOPED_TRACE(std::string(r.name) + " piece " + std::to_string(piece));
            refstring name;
            storefile* f = store.newtempfile(name, dir.path.c_str());
            ASSERT_NE(f, nullptr);
            std::string path = name.c_str();
            articlereceiver receiver;
            int ended = 0;
            std::string rest;
            feedall(store, f, receiver, r.wire, piece, ended, rest);
            store.close(f);
            EXPECT_EQ(ended, 1);
            EXPECT_EQ(rest, r.rest);
            EXPECT_EQ(testsupport::readfile(path), r.stored);
            // The count is of bytes stored, so the ending dot line is left out and a bare LF
            // stored as CR LF counts as two.
            EXPECT_EQ(receiver.bytes, r.stored.size());
        }
    }
}

TEST(ArticleReceiver, TailOfALongLineDoesNotEndIt)
{
    testsupport::scratchdir dir;
    mailstore store;
    refstring name;
    storefile* f = store.newtempfile(name, dir.path.c_str());
    ASSERT_NE(f, nullptr);
    std::string path = name.c_str();
    articlereceiver receiver;
    receiver.begin(&store, f, 100);
    std::string head(50, 'x');
    // These 50 bytes have no line end, so the first ".\r\n" only finishes their line and is stored
    // as text. The second one stands at a line start and ends the article.
    EXPECT_EQ(receiver.feed(head.data(), 50), 0);
    EXPECT_EQ(receiver.feed(".\r\n", 3), 0);
    EXPECT_EQ(receiver.feed(".\r\n", 3), 1);
    // Past the ceiling nothing more is stored, but the end is still seen.
    std::string more(200, 'y');
    // The second run uses the same file, still open, so the last check covers both. Its 200 bytes
    // exceed the limit of 100 and none are written, which leaves the 53 bytes of the first run.
    receiver.begin(&store, f, 100);
    EXPECT_EQ(receiver.feed(more.data(), 200), 0);
    EXPECT_EQ(receiver.feed("\r\n", 2), 0);
    EXPECT_EQ(receiver.toobig, 1);
    EXPECT_EQ(receiver.feed(".\r\n", 3), 1);
    store.close(f);
    EXPECT_EQ(testsupport::readfile(path), head + ".\r\n");
}

TEST(NntpParsers, FromAddressesAndRanges)
{
    struct row {
        const char* value;
        const char* address;
    } rows[] = {
        {"Some One <one@example.org>", "one@example.org"},
        {"one@example.org (Some One)", "one@example.org"},
        {"  plain@example.org  ", "plain@example.org"},
        {"<unended@example.org", "unended@example.org"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.value);
        EXPECT_STREQ(nntpsession::parsefromaddress(r.value).c_str(), r.address);
    }
    // An overlong address is cut to 255 characters, not refused.
    EXPECT_EQ(nntpsession::parsefromaddress(std::string(400, 'a').c_str()).length(), 255u);

    // A number that does not fit in 32 bits, a sign or junk names no article
    // (it must not wrap round to a small one); out stays untouched then.
    struct range {
        const char* text;
        int valid;
        uint32_t low, high;
    } ranges[] = {
        {"", 1, 0, 0}, {"5", 1, 5, 5}, {"5-", 1, 5, 4294967295u}, {"-9", 1, 0, 9}, {"3-9", 1, 3, 9},
        {"4294967295-", 1, 4294967295u, 4294967295u}, {"99999999999-", 0, 1, 1}, {"4294967297", 0, 1, 1},
        {"1-4294967296", 0, 1, 1}, {"-1-2", 0, 1, 1}, {"+1", 0, 1, 1}, {"1x", 0, 1, 1}, {"1-2-3", 0, 1, 1},
    };
    for (const range& r : ranges) {
        SCOPED_TRACE(r.text);
        // Both start at 1, the value the refused rows expect to find again. A wrapped 4294967297
        // would also read 1, so for that row the return value decides.
        uint32_t low = 1, high = 1;
        EXPECT_EQ(nntpsession::parserange(r.text, low, high), r.valid);
        EXPECT_EQ(low, r.low);
        EXPECT_EQ(high, r.high);
    }
}

TEST(NntpDates, ZoneOffsetInForceThen)
{
    // In a POSIX zone string the sign is the reverse of the one in a date: IST-5:30 lies east of
    // UTC and prints +0530, EST5EDT lies west and prints -0500 in January.
    struct row {
        const char* tz;
        time_t when;
        const char* text;
    } rows[] = {
        {"UTC0", testsupport::utc(2024, 7, 1, 12, 0, 0), "Mon, 01 Jul 2024 12:00:00 +0000"},
        {"IST-5:30", testsupport::utc(2024, 1, 2, 0, 0, 0), "Tue, 02 Jan 2024 05:30:00 +0530"},
        // Summer time: the offset then, not the standard one.
        {"CET-1CEST,M3.5.0,M10.5.0/3", testsupport::utc(2024, 7, 1, 12, 0, 0), "Mon, 01 Jul 2024 14:00:00 +0200"},
        {"EST5EDT,M3.2.0,M11.1.0", testsupport::utc(2024, 1, 15, 12, 0, 0), "Mon, 15 Jan 2024 07:00:00 -0500"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.tz);
        testsupport::settz(r.tz);
        EXPECT_STREQ(nntpsession::rfc822date(r.when).c_str(), r.text);
    }
    // The zone was changed for the tests that follow too, so it is left at UTC and not at the last
    // row's zone.
    testsupport::settz("UTC0");
}

} // namespace
