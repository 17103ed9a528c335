// The message parser of the remote mailbox clients: MIME structure,
// transfer encodings, header words, and bounds on hostile messages; and the
// client's reading of a message from the connection (dot-stuffing, literal
// sizes, cut messages).
#include <gtest/gtest.h>

#include <string>
#include <sys/socket.h>
#include <thread>
#include <vector>
#include <unistd.h>

#include "script/messageparser.h"
#include "script/remotemailbox.h"
#include "testsupport/scratchdir.h"

namespace {

// Drives the message parser in two ways. parse() copies the switches in options, all off unless a
// test names them, then cuts a text at its line feeds and hands it to feedline between begin and
// finish. The remote mailbox tests instead push bytes through a socket pair: pairedbox reads one
// end as its connection, while pair holds the other and plays the server. Results are read from
// the parser's fields or the box's accessors after the whole message has gone through.
struct options {
    int raw = 0, extract = 0, preferhtml = 0, decodewords = 0, keepcr = 0;
};

// Feeds the text line by line.
void parse(messageparser& m, const std::string& text, options o = {})
{
    m.raw = o.raw;
    m.extract = o.extract;
    m.preferhtml = o.preferhtml;
    m.decodewords = o.decodewords;
    m.keepcr = o.keepcr;
    m.begin(0);
    size_t at = 0;
    while (at < text.size()) {
        size_t lf = text.find('\n', at);
        // The line feed stays with its line, since feedline tells a full line from a piece by it.
        // A last line without one is passed as it is.
        size_t end = lf == std::string::npos ? text.size() : lf + 1;
        m.feedline(text.data() + at, end - at);
        at = end;
    }
    m.finish();
}

std::string fixture(const std::string& name)
{
    return testsupport::readfile(testsupport::sourcedir() + "/tests/unit/script/fixtures/" + name);
}

TEST(messageparser, nestedmultipartwithextract)
{
    messageparser m;
    parse(m, fixture("nested.eml"), {.extract = 1, .decodewords = 1});
    // Decoded words keep the bytes of their own charset, here one byte for the accented letter.
    // They are not turned into UTF-8, which is why wordcharset must be read along with the
    // subject.
    EXPECT_EQ(std::string(m.subject.c_str()), "caf\xe9 au lait");
    EXPECT_EQ(std::string(m.wordcharset.c_str()), "iso-8859-1");
    EXPECT_EQ(std::string(m.to.c_str()), "bob@example.org,carl@example.org");
    EXPECT_EQ(m.priority, 1);
    // With extract on, the body keeps only the text before the first boundary; each part goes to
    // attachments.
    EXPECT_EQ(m.body, "This is the preamble.\n");
    // The two versions inside the alternative count as one record, followed by the PDF and the
    // enclosed message.
    ASSERT_EQ(m.attachments.size(), 3u);
    // The alternative keeps its plain part, soft break and "=3D" decoded.
    EXPECT_EQ(m.attachments[0].data, "Plain text with a soft break and = sign.\n");
    EXPECT_EQ(std::string(m.attachments[0].type.c_str()), "text/plain; charset=us-ascii");
    EXPECT_EQ(m.attachments[1].data, "%PDF-1.4\n%\xe2\xe3\xcf\xd3\n");
    EXPECT_EQ(std::string(m.attachments[1].name.c_str()), "report.pdf");
    EXPECT_EQ(std::string(m.attachments[1].type.c_str()), "application/pdf");
    // The enclosed message's header is read as a header, its body kept.
    EXPECT_EQ(m.attachments[2].data, "Enclosed body.\n");
    EXPECT_FALSE(m.unterminated);

    messageparser html;
    parse(html, fixture("nested.eml"), {.extract = 1, .preferhtml = 1});
    // preferhtml changes which version fills the first record, not the number of records.
    ASSERT_EQ(html.attachments.size(), 3u);
    EXPECT_EQ(html.attachments[0].data, "<p>HTML text</p>\n");
    // Without decodewords the subject stays encoded.
    EXPECT_EQ(std::string(html.subject.c_str()), "=?iso-8859-1?Q?caf=E9_au?= lait");
}

TEST(messageparser, withoutextractthepartsfollowoneanother)
{
    messageparser m;
    parse(m, fixture("nested.eml"), {.keepcr = 1});
    EXPECT_TRUE(m.attachments.empty());
    // Without extract both versions of the alternative land in the body one after the other, and
    // keepcr leaves their CRLF line ends in place.
    EXPECT_NE(m.body.find("Plain text with a soft break and = sign.\r\n<p>HTML text</p>\r\n"), std::string::npos);
    EXPECT_NE(m.body.find("Enclosed body."), std::string::npos);
    // Text after the closing boundary belongs to no part and is dropped.
    EXPECT_EQ(m.body.find("Epilogue"), std::string::npos);
}

TEST(messageparser, rawkeepsthetextandstillreadsthetopheader)
{
    std::string text = fixture("nested.eml");
    messageparser m;
    parse(m, text, {.raw = 1, .keepcr = 1});
    // Equality with the input needs keepcr as well as raw; the header fields are filled from the
    // same lines without taking them out of the body.
    EXPECT_EQ(m.body, text);
    EXPECT_EQ(std::string(m.from.c_str()), "\"Ann Example\" <ann@example.org>");
    EXPECT_EQ(std::string(m.to.c_str()), "bob@example.org,carl@example.org");
    EXPECT_TRUE(m.attachments.empty());
}

TEST(messageparser, qpdecode)
{
    // Soft breaks vanish with either line end, hex digits may be lower case, and an encoded NUL is
    // dropped. In "=A=41" a single digit is taken as the value 0x0A, and the next escape is still
    // read.
    struct row {
        std::string in, out;
    } rows[] = {
        {"a=3Db", "a=b"},          {"soft=\r\nbreak", "softbreak"}, {"soft=\nbreak", "softbreak"},
        {"=41=42c", "ABc"},       {"low=3dcase", "low=case"},       {"zero=00x", "zerox"},
        {"end=", "end"},          {"=A=41", "\nA"},                 {"keep\r\nlines\n", "keep\r\nlines\n"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.in);
        std::string b = r.in;
        // Decoding happens in place and returns the new length, so the string is cut to drop the
        // leftover tail.
        b.resize(qpdecode(b.data(), b.size()));
        EXPECT_EQ(b, r.out);
    }
}

TEST(messageparser, encodedwords)
{
    struct row {
        // The charset comes from the encoded word and stays empty when the text holds no complete
        // one. An encoded CR and LF each become a blank, so a decoded header remains one line.
        std::string in, out, charset;
    } rows[] = {
        {"=?iso-8859-1?Q?caf=E9_au?=", "caf\xe9 au", "iso-8859-1"},
        {"=?utf-8?B?aGVsbG8=?= world", "hello world", "utf-8"},
        {"a =?x?q?b?= c", "a b c", "x"},
        {"=?broken", "=?broken", ""},
        {"=?x?Q?line=0D=0Aend?=", "line  end", "x"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.in);
        // Made anew for each row, so a charset from the row before cannot hide a missing one.
        refstring cs;
        EXPECT_EQ(std::string(decodeheaderwords(r.in.c_str(), cs).c_str()), r.out);
        EXPECT_EQ(std::string(cs.c_str()), r.charset);
    }
}

TEST(messageparser, prioritiesandencodings)
{
    struct row {
        std::string header;
        // The different headers are brought to one scale: 1 high, 2 low, 3 normal, 0 when none is
        // given. X-Priority 5 therefore reads as 2.
        int priority;
    } rows[] = {{"Importance: High", 1}, {"Importance: low", 2}, {"X-Priority: 5", 2}, {"X-Priority: 1", 1},
                {"X-MSMail-Priority: Normal", 3}, {"Subject: none", 0}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.header);
        messageparser m;
        parse(m, r.header + "\n\nbody\n");
        EXPECT_EQ(m.priority, r.priority);
    }
    messageparser uu;
    // A uuencoded block in a plain text body is taken out as an attachment named by its "begin"
    // line, and the text around it closes up.
    parse(uu, "Subject: uu\n\nSee the file.\nbegin 644 hi.txt\n):&D@=&AE<F4*\n`\nend\nBye.\n", {.extract = 1});
    ASSERT_EQ(uu.attachments.size(), 1u);
    EXPECT_EQ(uu.attachments[0].data, "hi there\n");
    EXPECT_EQ(std::string(uu.attachments[0].name.c_str()), "hi.txt");
    EXPECT_EQ(uu.body, "See the file.\nBye.\n");

    messageparser folded;
    parse(folded, "Subject: one\n two\nTo: a@b,\n\tc@d\n\nx\n");
    // The blank that starts a continuation is dropped in the subject, while the address list keeps
    // one blank between its entries.
    EXPECT_EQ(std::string(folded.subject.c_str()), "onetwo");
    EXPECT_EQ(std::string(folded.to.c_str()), "a@b, c@d");
}

TEST(messageparser, hostilemessagesstaybounded)
{
    // Nesting deeper than the bound: parsed, no crash, depth capped.
    std::string deep = "Content-Type: multipart/mixed; boundary=b0\n\n";
    for (int i = 1; i < 200; i++)
        deep += "--b" + std::to_string(i - 1) + "\nContent-Type: multipart/mixed; boundary=b" + std::to_string(i) + "\n\n";
    deep += "--b199\nContent-Type: text/plain\n\ninnermost\n";
    messageparser m;
    parse(m, deep, {.extract = 1});
    // None of the 200 boundaries is ever closed.
    EXPECT_TRUE(m.unterminated);
    EXPECT_LE(m.attachments.size(), messageparser::maxattachments);

    // 100,000 header lines: only the bound is kept.
    std::string many;
    for (int i = 0; i < 100000; i++)
        many += "X-H" + std::to_string(i) + ": v\n";
    many += "\nbody\n";
    messageparser h;
    parse(h, many);
    EXPECT_EQ(h.headers.size(), static_cast<size_t>(messageparser::maxheaderlines));
    // Header lines beyond the bound are dropped, but the blank line after them is still seen, so
    // the body starts in the right place.
    EXPECT_EQ(h.body, "body\n");

    // An overlong header line is cut.
    messageparser l;
    parse(l, "Subject: " + std::string(200000, 'x') + "\n\nb\n");
    EXPECT_LE(l.subject.length(), messageparser::maxheaderlength);

    // Many parts: records are capped.
    std::string parts = "Content-Type: multipart/mixed; boundary=z\n\n";
    // Goes 50 parts past the bound, so the exact count below shows that the extra ones get no
    // record.
    for (size_t i = 0; i < messageparser::maxattachments + 50; i++)
        parts += "--z\nContent-Type: text/plain\n\np\n";
    parts += "--z--\n";
    messageparser p;
    parse(p, parts, {.extract = 1});
    EXPECT_EQ(p.attachments.size(), messageparser::maxattachments);
}

TEST(messageparser, linesinpieces)
{
    // Lines longer than one read arrive in pieces without a line end.
    messageparser m;
    m.extract = 1;
    m.begin(0);
    std::string subject = "Subject: " + std::string(9000, 's');
    // The subject line is 9009 characters long: the first piece takes 8192 and the second the
    // other 817 with the line end. The length of 9000 below shows that they were joined.
    std::vector<std::string> pieces = {subject.substr(0, 8192), subject.substr(8192) + "\r\n",
                                       "Content-Type: multipart/mixed; boundary=b\r\n", "\r\n", "--b\r\n", "\r\n",
                                       "text ", "--b not a boundary here\r\n", "--b--\r\n"};
    for (const std::string& p : pieces)
        m.feedline(p.data(), p.size());
    m.finish();
    EXPECT_EQ(m.subject.length(), 9000u);
    ASSERT_EQ(m.attachments.size(), 1u);
    // "--b" opens a piece but not a line, since "text " before it had no line end, so it is not
    // read as a boundary.
    EXPECT_EQ(m.attachments[0].data, "text --b not a boundary here\n");
}

// A remote mailbox whose connection is one end of a socket pair.
class pairedbox : public remotemailbox {
public:
    // Setting the descriptor and the connected flag by hand stands in for opening a connection and
    // logging in.
    explicit pairedbox(int fd)
    {
        handle = fd;
        connected = 1;
    }
    messageparser& parsed() { return message; }
};

struct pair {
    int fds[2] = {-1, -1};
    pair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0); }
    // Closes only the server's end, and only if hangup() has not done so already; the other
    // descriptor is the box's.
    ~pair()
    {
        if (fds[1] >= 0)
            ::close(fds[1]);
    }
    void send(const std::string& s)
    {
        // Expects one write to take everything, so a text larger than the socket buffer needs a
        // reader running at the same time.
        EXPECT_EQ(::write(fds[1], s.data(), s.size()), static_cast<ssize_t>(s.size()));
    }
    void hangup()
    {
        ::close(fds[1]);
        fds[1] = -1;
    }
};

TEST(remotemailbox, dotterminatedmessageisunstuffed)
{
    pair p;
    pairedbox box(p.fds[0]);
    // With the size not known, the message ends at the "." line and not at a byte count. The 100
    // passed below is more than what is sent, and "NEXT" must stay out of the body.
    box.sizeknown = 0;
    box.raw = 1;
    box.keepcr = 1;
    p.send("From: a@b\r\n\r\n..leading dot\r\n.\r\nNEXT\r\n");
    EXPECT_EQ(box.parsemessage(100, 0), 1);
    EXPECT_EQ(std::string(box.body()), "From: a@b\r\n\r\n.leading dot\r\n");
    EXPECT_EQ(std::string(box.from().c_str()), "a@b");
    // Missing headers are answered with a fixed text, not with an empty string.
    EXPECT_EQ(std::string(box.subject().c_str()), "[no subject]");
    EXPECT_EQ(std::string(box.to().c_str()), "[unknown]");
}

TEST(remotemailbox, incompletemessagesfail)
{
    {
        // Cut before the "." line.
        pair p;
        pairedbox box(p.fds[0]);
        box.sizeknown = 0;
        p.send("Subject: cut\r\n\r\npart of it\r\n");
        p.hangup();
        EXPECT_EQ(box.parsemessage(100, 0), -1);
        // A message cut short also ends the connection, as nothing more can be read from it in
        // step.
        EXPECT_FALSE(box.isconnected());
    }
    {
        // A literal that ends early.
        pair p;
        pairedbox box(p.fds[0]);
        p.send("Subject: short\r\n\r\nabc");
        p.hangup();
        EXPECT_EQ(box.parsemessage(1000, 0), -1);
    }
    {
        // A literal over 128 MiB is not read at all.
        pair p;
        pairedbox box(p.fds[0]);
        // Nothing was sent and the other end is still open, so a read would wait; the size must be
        // refused before any reading.
        EXPECT_EQ(box.parsemessage(static_cast<uint64_t>(messageparser::maxmessage) + 1, 0), -1);
    }
    {
        // An exact literal, with Reply-To only.
        pair p;
        pairedbox box(p.fds[0]);
        std::string msg = "Reply-To: r@x\r\n\r\nbody\r\n";
        // The closing parenthesis is what an IMAP server sends after a literal. It lies outside
        // the given size and must not reach the body.
        p.send(msg + ")\r\n");
        EXPECT_EQ(box.parsemessage(msg.size(), 0), 1);
        // Without a From header the sender is taken from Reply-To.
        EXPECT_EQ(std::string(box.from().c_str()), "r@x");
        EXPECT_EQ(std::string(box.replyto().c_str()), "r@x");
        EXPECT_EQ(std::string(box.body()), "body\n");
    }
}

TEST(remotemailbox, attachmentcursorandnames)
{
    pair p;
    pairedbox box(p.fds[0]);
    box.sizeknown = 0;
    box.extract = 1;
    std::string msg = fixture("nested.eml");
    // Dot-stuff it the way a server sends it.
    std::string wire;
    // Counts on the fixture ending in a line feed, as each step moves to the character after the
    // next one.
    for (size_t at = 0; at < msg.size();) {
        size_t lf = msg.find('\n', at);
        std::string line = msg.substr(at, lf - at + 1);
        wire += (line[0] == '.' ? "." : "") + line;
        at = lf + 1;
    }
    // Sent from its own thread because the write can block once the socket buffer is full, and
    // only parsemessage on this thread empties it.
    std::thread writer([&] { p.send(wire + ".\r\n"); });
    EXPECT_EQ(box.parsemessage(msg.size(), 0), 1);
    writer.join();
    // The cursor starts before the first attachment, so a call is needed before anything is read.
    // After the third one it answers null.
    ASSERT_NE(box.nextattachment(), nullptr);
    // The type comes without its parameters; the charset is cut out of the same header and
    // answered separately.
    EXPECT_EQ(std::string(box.contenttype().c_str()), "text/plain");
    EXPECT_EQ(std::string(box.charset().c_str()), "us-ascii");
    ASSERT_NE(box.nextattachment(), nullptr);
    EXPECT_EQ(std::string(box.attachmentname().c_str()), "report.pdf");
    // Nine bytes for the "%PDF-1.4" line and six for the second, each with a bare line feed since
    // keepcr is off.
    EXPECT_EQ(box.currentsize(), 15u);
    ASSERT_NE(box.nextattachment(), nullptr);
    EXPECT_EQ(box.nextattachment(), nullptr);
    // Separators and the colon become underscores, and so does a leading dot, so the name can
    // neither climb to a parent directory nor be hidden.
    EXPECT_EQ(std::string(remotemailbox::safefilename("..\\a:b/c").c_str()), "_._a_b_c");
}

} // namespace
