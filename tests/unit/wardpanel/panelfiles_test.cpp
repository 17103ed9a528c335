// The file formats the pages rewrite: replicate.txt and the two address
// maps, and the texts of the queue listing.
#include <gtest/gtest.h>

#include "wardpanel/addressmapfile.h"
#include "wardpanel/panelpages.h"
#include "wardpanel/queuepage.h"
#include "wardpanel/replicatefile.h"

namespace {

// The first three lines are no entries: a comment, an empty line and an indented one. The first
// entry carries IMAP options and a mailbox name with a space in it, the second a domain option
// with nothing after the colon.
const std::string grabfixture =
    "# comment\r\n"
    "\r\n"
    "\tindented\r\n"
    "imap.example ann pw1 ann@here -pop -imap -domain:a.example -norm -mbox:Old Mail\r\n"
    "pop.example bob pw2 bob@here -pop -domain:\r\n";

TEST(replicatefile, rewrite)
{
    // The fields are host, user, password, recipient and options. An empty password in `ann` makes
    // the modify row prove that pw1 is taken from the old line, while `bob` shows that host and
    // user are enough to find an entry for removal.
    grabentry ann{"imap.example", "ann", "", "new@here", ""};
    grabentry cy{"c.example", "cy", "pw3", "cy@here", ""};
    grabentry bob{"pop.example", "bob", "", "", ""};
    grabentry missing{"nowhere", "x", "", "", ""};
    struct row {
        const char* label;
        grabchange kind;
        grabentry request;
        std::string domain;
        std::string out;
    } rows[] = {
        {"add appends and drops comments", grab_add, cy, "",
         "imap.example ann pw1 ann@here -pop -imap -domain:a.example -norm -mbox:Old Mail\r\n"
         "pop.example bob pw2 bob@here -pop -domain:\r\n"
         "c.example cy pw3 cy@here -pop -domain:\r\n"},
        {"modify keeps place, password and IMAP options", grab_modify, ann, "b.example",
         "imap.example ann pw1 new@here -pop -domain:b.example -imap -norm -mbox:Old Mail\r\n"
         "pop.example bob pw2 bob@here -pop -domain:\r\n"},
        {"remove", grab_remove, bob, "", "imap.example ann pw1 ann@here -pop -imap -domain:a.example -norm -mbox:Old Mail\r\n"},
        {"missing entry changes nothing else", grab_remove, missing, "",
         "imap.example ann pw1 ann@here -pop -imap -domain:a.example -norm -mbox:Old Mail\r\n"
         "pop.example bob pw2 bob@here -pop -domain:\r\n"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        // Text goes in and text comes out, so no file is needed. In the modify row the new domain
        // is written straight after -pop and the kept options follow it: "-pop -imap
        // -domain:a.example -norm" becomes "-pop -domain:b.example -imap -norm". Lines that are no
        // entries go even when nothing matches.
        EXPECT_EQ(rewritegrablist(grabfixture, r.kind, r.request, r.domain), r.out);
    }
    // A line longer than any buffer loses neither itself nor what follows.
    std::string longline = "h.example u p r@here -pop -domain:" + std::string(3000, 'd') + "\r\n";
    EXPECT_EQ(rewritegrablist(longline + "pop.example bob pw2 bob@here\r\n", grab_remove, missing, ""),
              longline + "pop.example bob pw2 bob@here\r\n");
}

TEST(replicatefile, fieldsandoptions)
{
    // Only the first four blanks separate fields; all that follows is one options string, inner
    // spaces included.
    grabentry e = parsegrabentry("host user pass rcpt -pop -imap -domain:d.example -norm");
    EXPECT_EQ(e.host + "|" + e.user + "|" + e.password + "|" + e.recipient + "|" + e.options,
              "host|user|pass|rcpt|-pop -imap -domain:d.example -norm");
    EXPECT_EQ(grabfromdomain(e.options), "d.example");
    EXPECT_EQ(grabfromdomain("-pop -domain:"), "");
    // What is left after taking out -pop and the domain comes back with a leading space, so it can
    // be joined directly to a rebuilt line. With nothing left the result is empty, without a stray
    // space.
    EXPECT_EQ(keptgraboptions("-pop -domain:x -lmbox:Local Box"), " -lmbox:Local Box");
    EXPECT_EQ(keptgraboptions("-pop -domain:x"), "");
    EXPECT_FALSE(isgrabentry(" host user"));
    EXPECT_FALSE(isgrabentry("#host"));
    // A blank or tab inside a value would shift every later field of the line. Empty is accepted,
    // as a modify request may leave the password out.
    EXPECT_FALSE(grabvalueok("a b"));
    EXPECT_FALSE(grabvalueok("a\tb"));
    EXPECT_FALSE(grabvalueok(std::string(256, 'a')));
    EXPECT_TRUE(grabvalueok(""));
}

TEST(addressmapfile, walk)
{
    // Covers trailing blanks, a commented line, a repeated entry, a note after the value, a line
    // without a colon and one without a name.
    const std::string aliases = "staff: a, b  \r\n#off: x\r\nstaff: a, b\nval: c # note\r\nnocolon\r\n:novalue\r\n";
    std::vector<mapentry> entries = readmapentries(aliases, map_aliases);
    // Both equal staff lines count, which puts val at index 2; the commented line and the last two
    // are skipped. The check must stop the test here because the indexing below relies on it.
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].name + "=" + entries[0].value, "staff=a, b");
    EXPECT_EQ(entries[2].name + "=" + entries[2].value, "val=c");

    // Only the first of two equal lines is commented out, at its first byte.
    EXPECT_EQ(rewritemap(aliases, map_aliases, "staff", "a, b", false, "", ""),
              "#taff: a, b  \r\n#off: x\r\nstaff: a, b\nval: c # note\r\nnocolon\r\n:novalue\r\n");
    // A long line is one line: its '#' goes to its own start.
    std::string longline = "big: " + std::string(3000, 'v');
    // A replacement comments out the old line and appends the new one at the end, so x: y keeps
    // its place and its bare line feed while the added line ends in CR LF.
    EXPECT_EQ(rewritemap(longline + "\nx: y\n", map_aliases, "big", std::string(3000, 'v'), true, "big", "w"),
              "#" + longline.substr(1) + "\nx: y\nbig: w\r\n");
    // A file without a last line end gets one before the new line.
    EXPECT_EQ(rewritemap("a: b", map_aliases, "", "", true, "c", "d\r\ne"), "a: b\r\nc: d  e\r\n");

    // This kind has no colon: leading blanks are skipped, the name ends at the first white space
    // and the rest is the value, so "t1, t2" stays whole. A name alone, as in the last line, is no
    // entry.
    std::vector<mapentry> users = readmapentries("  x@d.example  t1, t2\r\n@d.example catch\r\nlone\r\n", map_virtusers);
    ASSERT_EQ(users.size(), 2u);
    EXPECT_EQ(users[0].name + "=" + users[0].value, "x@d.example=t1, t2");
    EXPECT_EQ(rewritemap("a@b t\r\n", map_virtusers, "a@b", "t", true, "a@b", "u"), "#@b t\r\na@b u\r\n");

    // The rules follow from how each kind is read back. A colon would end an alias name early but
    // a space would not; for the other kind white space ends the name. A leading '#' would turn
    // the line into a comment in both.
    struct row {
        const char* name;
        mapkind kind;
        bool ok;
    } names[] = {
        {"staff", map_aliases, true},     {"a b", map_aliases, true},     {"a:b", map_aliases, false},
        {"#x", map_aliases, false},       {"", map_aliases, false},       {" x", map_aliases, false},
        {"x@d", map_virtusers, true},     {"a b", map_virtusers, false},  {"#x", map_virtusers, false},
        {"a\tb", map_virtusers, false},
    };
    for (const row& r : names)
        EXPECT_EQ(mapnameok(r.name, r.kind), r.ok) << r.name;
}

TEST(queuepage, sizesandtimes)
{
    // Sizes from 1024 on are divided by 1024 and the remainder dropped, so 1500 shows as 1.
    EXPECT_EQ(queuesizetext(1023), "1023 bytes");
    EXPECT_EQ(queuesizetext(1500), "1 Kb");
    EXPECT_EQ(queuesizetext(1024), "1 Kb");
    // 90061 is 86400 + 3600 + 60 + 1: one day, one hour, one minute, and a second that is not
    // shown.
    EXPECT_EQ(queueelapsedtext(90061), "1 01:01");
    EXPECT_EQ(queueelapsedtext(59), "0 00:00");
    EXPECT_EQ(queueelapsedtext(3 * 86400 + 23 * 3600 + 59 * 60), "3 23:59");
}

TEST(pageframe, refreshtargetsandneutralise)
{
    panelrequest r;
    EXPECT_EQ(refreshtarget(r), "none");
    // After a deletion the page to refresh is the list, so that reloading does not repeat the
    // deletion.
    r.set(page_delvirtuser);
    EXPECT_EQ(refreshtarget(r), "listvirtuser");
    panelrequest q;
    q.set(page_listuser);
    EXPECT_EQ(refreshtarget(q), "none");
    q.set(page_listqueue);
    EXPECT_EQ(refreshtarget(q), "listqueue");

    // A '!' after the '<' keeps a browser from taking the text as that element, while the rest of
    // it stays as it was.
    EXPECT_EQ(neutralisehtml("<Img src=x><IMG src=y><object data=z></FORM>"),
              "<Img src=x><!IMG src=y><!object data=z><!/FORM>");
}

} // namespace
