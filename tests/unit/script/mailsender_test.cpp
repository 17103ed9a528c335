// The message composer (its output read back by Python's email package),
// the SMTP sender against a scripted sink and the NNTP sender against a
// small news server.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "mail/smtp/smtptesthelp.h"
#include "testsupport/clientpeer.h"
#include "script/mimeencode.h"
#include "script/nntpsender.h"
#include "script/smtpsender.h"

namespace {

using smtptest::child;
using testsupport::readfile;
using testsupport::scratchdir;
using testsupport::sourcedir;
using testsupport::writefile;

// A composer whose output is kept instead of sent.
class capture : public mailsender {
public:
    capture() { noterminator = 1; }
    // Takes the place of the network write: pieces are joined in the order they come, and the full
    // length is returned as written.
    int emit(const char* data, size_t length) override
    {
        text.append(data, length);
        return static_cast<int>(length);
    }
    // Nothing clears this between messages, so a second send on the same object would be appended
    // to the first.
    std::string text;
};

// Takes the message file as its argument and prints "OK", or "FAIL" with the first check that did
// not hold. The structure check has to come before the ones that index parts, since parts[5] and
// parts[6] are the image and the PDF only when the shape is right. The raw string literal lets
// escapes such as \r\n reach Python unchanged.
const char* checkscript = R"PY(
import email, email.header, sys
raw = open(sys.argv[1], 'rb').read()
m = email.message_from_bytes(raw)
def fail(what):
    print('FAIL ' + what); sys.exit(1)
if b'\r\n' not in raw or b'\n' in raw.replace(b'\r\n', b''): fail('line ends')
if m.get_all('Bcc'): fail('injected Bcc header')
if 'Bcc: evil' not in m['Organization']: fail('organization text ' + repr(m['Organization']))
to = email.utils.getaddresses(m.get_all('To'))
if [a for _, a in to] != ['ann@example.org', 'bob@example.org', 'carl@example.org']: fail('to ' + repr(to))
name = ''.join(t.decode(c or 'ascii') if isinstance(t, bytes) else t for t, c in email.header.decode_header(to[0][0]))
if name != 'Ängel': fail('display name ' + repr(name))
subject = ''.join(t.decode(c or 'ascii') if isinstance(t, bytes) else t for t, c in email.header.decode_header(m['Subject']))
if subject != 'Grüße aus Köln': fail('subject ' + repr(subject))
if m['Auto-Submitted'] != 'auto-generated': fail('auto-submitted')
shape = [p.get_content_type() for p in m.walk()]
want = ['multipart/mixed', 'multipart/alternative', 'text/plain', 'multipart/related', 'text/html', 'image/png', 'application/pdf']
if shape != want: fail('structure ' + repr(shape))
parts = list(m.walk())
plain = parts[2].get_payload(decode=True).decode()
if 'Hello' not in plain or '<b>' in plain or '* one' not in plain: fail('plain ' + repr(plain))
html = parts[4].get_payload(decode=True).decode()
if '<b>Hello</b>' not in html or '.dot line' not in html: fail('html ' + repr(html))
if parts[5]['Content-ID'] != '<logo1>' or parts[5].get_filename() != 'logo.png': fail('inline ' + str(parts[5].items()))
if parts[5].get_payload(decode=True) != bytes(range(256)): fail('png data')
if parts[6].get_filename() != 'REPORT.PDF' or parts[6].get_payload(decode=True) != b'%PDF-1.4 data\n': fail('pdf')
if parts[6]['Content-Transfer-Encoding'] != 'base64': fail('pdf encoding')
print('OK')
)PY";

TEST(mailsender, composedmessagereadsbackinpythonemail)
{
    scratchdir dir("wdcompose");
    // Holds each byte value once, so NUL, CR, LF and bytes above 127 must all survive the
    // encoding; the script compares with bytes(range(256)).
    std::string png(256, 0);
    for (int i = 0; i < 256; i++)
        png[static_cast<size_t>(i)] = static_cast<char>(i);
    writefile(dir.sub("logo.png"), png);
    writefile(dir.sub("REPORT.PDF"), "%PDF-1.4 data\n");

    capture c;
    c.html = 1;
    c.alternative = 1;
    c.charset = "utf-8";
    EXPECT_EQ(c.attachfile(dir.sub("REPORT.PDF").c_str()), 1);
    // A file that cannot be found answers 0 and must add no part: the structure the script asks
    // for has a single PDF after the image.
    EXPECT_EQ(c.attachfile(dir.sub("missing.txt").c_str()), 0);
    // The "cid:" in front is not part of the identifier: the script expects the Content-ID to be
    // "<logo1>".
    EXPECT_EQ(c.attachinline(dir.sub("logo.png").c_str(), "cid:logo1"), 1);
    std::string body = "<html><title>T</title><b>Hello</b><ul><li>one</li></ul>\n.dot line\n<img src=\"cid:logo1\"></html>";
    // Line ends are treated differently by field. The one in the subject starts a real
    // Auto-Submitted header, while the one in the organization must not start a Bcc header: its
    // text has to stay inside Organization.
    int r = c.send("Sender <s@example.org>", "", "\xc3\x84ngel <ann@example.org>, bob@example.org, carl@example.org",
                   "Gr\xc3\xbc\xc3\x9f" "e aus K\xc3\xb6ln\r\nAuto-Submitted: auto-generated", body.data(), body.size(),
                   "Org\r\nBcc: evil@example.org", "", "", "");
    EXPECT_EQ(r, 1);
    // Three To entries: the first two end with a comma, continuations start with a tab.
    EXPECT_NE(c.text.find("To: =?utf-8?q?=C3=84ngel?= <ann@example.org>,\r\n\tbob@example.org,\r\n\tcarl@example.org\r\n"),
              std::string::npos);
    writefile(dir.sub("out.eml"), c.text);
    std::string result = smtptest::run({"/usr/bin/python3", "-c", checkscript, dir.sub("out.eml")});
    EXPECT_EQ(result, "OK\n") << c.text;
}

TEST(mailsender, encoders)
{
    // A 200-character line: soft breaks keep every line within 76.
    std::string line(200, 'a');
    std::string qp = qpencode(line.data(), line.size(), false);
    size_t start = 0;
    while (start < qp.size()) {
        size_t end = qp.find("\r\n", start);
        if (end == std::string::npos)
            end = qp.size();
        EXPECT_LE(end - start, 76u);
        // Steps over the two bytes of the CRLF. On the last line end equals the size, so start
        // passes it and the loop stops.
        start = end + 2;
    }
    // A dot at the start of a line is written as =2E, so it cannot be taken for the SMTP end mark.
    // The equals sign is the escape character itself and becomes =3D.
    EXPECT_EQ(qpencode(".x=\xff\n", 5, false), "=2Ex=3D=FF\n");
    // A blank before a line end is encoded because mail transports may strip trailing white space.
    EXPECT_EQ(qpencode("trail \n", 7, false), "trail=20\n");
    EXPECT_EQ(std::string(encodeword("utf-8", 1, "plain").c_str()), "plain");
    // Blanks and question marks would break the encoded word, whose own parts are divided by "?",
    // so they become =20 and =3F.
    EXPECT_EQ(std::string(encodeword("utf-8", 1, "a b\xc3\xa9?").c_str()), "=?utf-8?q?a=20b=C3=A9=3F?=");
    // A bare address without a display name is left as it is, even with bytes above 127 in it.
    EXPECT_EQ(std::string(encodeaddress("utf-8", 1, "x\xc3\xa9@example.org").c_str()), "x\xc3\xa9@example.org");
    EXPECT_EQ(htmltotext("<p>a&amp;b</p><hr>&copy;<pre>x\ny</pre>"), "\na&b\n\n----------------------------------------\n(C)x\ny");
    std::string uu;
    uuencoder enc(uu, "dir/name.bin");
    enc.encode("hi there\n", 9);
    enc.end();
    // The directory is dropped from the name. The data line starts with its length as a character,
    // 32 + 9 = 41, which is ")", and nine bytes become twelve characters. The backquote line
    // stands for length zero and ends the data.
    EXPECT_EQ(uu, "begin 644 name.bin\r\n):&D@=&AE<F4*\r\n`\r\nend\r\n");
}

using testsupport::peer;

// Counts how often a command shows up in a server log. The search goes on one character after each
// hit, so overlapping matches count too.
size_t occurrences(const std::string& text, const std::string& word)
{
    size_t n = 0;
    for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1))
        n++;
    return n;
}

TEST(smtpsender, batchesdsnauthanddotstuffing)
{
    // Servers announce the login method in two spellings, with a blank or with an equals sign;
    // both must lead to a working login.
    for (const char* auth : {"AUTH LOGIN PLAIN", "AUTH=LOGIN"}) {
        SCOPED_TRACE(auth);
        peer sink({"smtp", "--auth", auth});
        smtpsender s;
        std::vector<std::string> trace;
        s.trace = 1;
        s.tracesink = [&trace](const refstring& l) { trace.push_back(l.c_str()); };
        ASSERT_EQ(s.open("127.0.0.1", sink.port.c_str(), "", 0), 1);
        EXPECT_EQ(s.offersauthlogin, 1);
        EXPECT_EQ(s.login("user", "s3cret!"), 1);
        // With the 250 To entries and one hidden recipient there are 251 addresses, so the message
        // goes out in three batches of 100, 100 and 51. The counts of MAIL FROM, DATA and RSET
        // below rest on this.
        s.maxrecipients = 100;
        s.returnreceipt = 1;
        s.qp = 0;
        std::string to;
        for (int i = 0; i < 250; i++)
            to += (i ? "," : "") + std::string("Name <r") + std::to_string(i) + "@example.org>";
        // Covers a line that is only a dot, one that already starts with two, and a last line
        // without a line end.
        std::string body = "first\n.\n..two\nlast";
        EXPECT_GT(s.send("Ann <ann@example.org>", "", to.c_str(), "dots", body.data(), body.size(), "", "",
                         "hidden@example.org, !skipped@example.org", ""),
                  0);
        s.disconnect();
        std::string log = sink.log();
        EXPECT_NE(log.find("U: user\nP: s3cret!\n"), std::string::npos);
        EXPECT_EQ(occurrences(log, "C: MAIL FROM:<ann@example.org>"), 3u);
        EXPECT_EQ(occurrences(log, "C: DATA"), 3u);
        EXPECT_EQ(occurrences(log, "C: RSET"), 3u);
        // To recipients carry the delivery-notification parameters because returnreceipt is set.
        EXPECT_NE(log.find("C: RCPT TO:<r7@example.org> NOTIFY=DELAY,SUCCESS,FAILURE ORCPT=rfc822;r7@example.org\n"),
                  std::string::npos);
        // The line ends right after the address: the hidden recipient is sent without a
        // notification request.
        EXPECT_NE(log.find("C: RCPT TO:<hidden@example.org>\n"), std::string::npos);
        // An address marked with "!" gets no RCPT and appears nowhere else in the session.
        EXPECT_EQ(log.find("skipped"), std::string::npos);
        // Every "." line goes out stuffed.
        EXPECT_NE(log.find("D: first\nD: ..\nD: ...two\nD: last\n"), std::string::npos);
        // The sink did receive the password, as checked above, but no trace line may show it.
        for (const std::string& l : trace)
            EXPECT_EQ(l.find("s3cret"), std::string::npos) << l;
    }
}

TEST(smtpsender, heloonlyandunsafeaddresses)
{
    peer sink({"smtp", "--helo-only"});
    smtpsender s;
    ASSERT_EQ(s.open("127.0.0.1", sink.port.c_str(), "", 0), 1);
    EXPECT_EQ(s.ehloaccepted, 0);
    // Without EHLO no login method is offered. The answer is 0, and the session can still send.
    EXPECT_EQ(s.login("u", "p"), 0);
    // Both options need extensions that a HELO-only server does not announce, so the log must show
    // neither BODY=8BITMIME nor NOTIFY.
    s.eightbit = 1;
    s.returnreceipt = 1;
    s.rawmessage = 1;
    std::string raw = "Subject: raw\r\n\r\n.\r\nend\r\n";
    EXPECT_GT(s.send("a@example.org", "", "b@example.org", "", raw.data(), raw.size(), "", "", "", ""), 0);
    // Angle brackets or line ends in an address never reach the wire.
    EXPECT_LT(s.send("a@example.org", "", "b@example.org\r\nRSET", "", raw.data(), raw.size(), "", "", "", ""), 0);
    s.disconnect();
    std::string log = sink.log();
    EXPECT_NE(log.find("C: HELO "), std::string::npos);
    EXPECT_EQ(log.find("BODY=8BITMIME"), std::string::npos);
    EXPECT_EQ(log.find("NOTIFY"), std::string::npos);
    // A raw message goes out with its own header and no composed one, but its lone dot is still
    // stuffed.
    EXPECT_NE(log.find("D: Subject: raw\nD: \nD: ..\nD: end\nC: RSET"), std::string::npos);
    // The single RCPT belongs to the first send; the second one failed before naming a recipient.
    EXPECT_EQ(occurrences(log, "C: RCPT"), 1u);
}

TEST(nntpsender, authenticateson480andpostsagain)
{
    peer news({"nntp"});
    nntpsender s;
    ASSERT_EQ(s.open("127.0.0.1", news.port.c_str(), "", 0), 1);
    EXPECT_EQ(s.login("reader", "pw"), 1);
    s.noarchive = 1;
    s.qp = 0;
    std::string body = ".hidden\nshown";
    // The recipient argument names the newsgroup here and comes out as the Newsgroups header.
    EXPECT_GT(s.send("a@example.org", "", "local.test", "news", body.data(), body.size(), "", "", "", ""), 0);
    s.disconnect();
    std::string log = news.log();
    // The first POST is refused until the reader has logged in, so the name and password follow it
    // and POST is sent again.
    EXPECT_NE(log.find("C: POST\nC: AUTHINFO USER reader\nC: AUTHINFO PASS pw\nC: POST\n"), std::string::npos) << log;
    EXPECT_NE(log.find("D: Newsgroups: local.test\n"), std::string::npos);
    EXPECT_NE(log.find("D: X-no-archive: yes\nD: X-Mailer:"), std::string::npos);
    EXPECT_NE(log.find("D: ..hidden\n"), std::string::npos);
}

} // namespace
