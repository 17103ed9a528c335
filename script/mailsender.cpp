/*
 * Builds a message as one string and writes it out in blocks. send and sendlists gather the
 * recipients in different ways, then share compose, which writes the header lines and calls
 * writebody for the text, files and boundaries, and transmit, which settles the line ends and
 * reads the reply. Settings and file lists are members read while composing, so they must be in
 * place before a send, and the lists stay filled until clearattachments. Subclasses change the
 * protocol through virtual steps such as emit, quit and readreply.
 */
#include "script/mailsender.h"

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "core/base64.h"
#include "script/mimeencode.h"
#include "script/scriptengine.h"

namespace {

// Indexed by tm_wday and tm_mon, which both start at 0. Fixed English names, because mail dates
// use them whatever the locale.
const char* const daynames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const monthnames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// An empty path, a directory or a failed stat counts as absent. stat follows symbolic links, so a
// link to a regular file is accepted.
bool fileexists(const refstring& path)
{
    struct stat st;
    return !path.isempty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Keeps what follows the last separator of either kind: both "a/b\c.txt" and "a\b/c.txt" give
// "c.txt". A path without one is its own name.
std::string basename(const refstring& path)
{
    const char* p = path.c_str();
    const char* slash = std::strrchr(p, '/');
    const char* back = std::strrchr(p, '\\');
    if (back && (!slash || back > slash))
        slash = back;
    std::string name = slash ? slash + 1 : p;
    // The name goes inside a quoted header parameter.
    for (char& c : name)
        if (c == '"' || c == '\r' || c == '\n' || c == '\\')
            c = '_';
    return name;
}

// Only the last extension counts, lower-cased with its dot: "A.B.ZIP" gives ".zip". The rfind(...,
// 0) tests match a prefix, so ".htm" also covers ".html". Without a dot ext stays empty and the
// last return applies.
std::string contenttypeof(const std::string& name)
{
    size_t dot = name.rfind('.');
    std::string ext;
    if (dot != std::string::npos)
        for (size_t i = dot; i < name.size(); i++)
            ext += static_cast<char>(std::tolower(static_cast<unsigned char>(name[i])));
    if (ext.rfind(".htm", 0) == 0)
        return "text/html";
    if (ext == ".txt")
        return "text/plain";
    if (ext == ".gif")
        return "image/gif";
    if (ext == ".jpg")
        return "image/jpeg";
    if (ext == ".png")
        return "image/png";
    if (ext.rfind(".tif", 0) == 0)
        return "image/tiff";
    if (ext == ".pdf")
        return "application/pdf";
    if (ext == ".zip")
        return "application/x-zip-compressed";
    return "application/octet-stream";
}

bool readwhole(const refstring& path, std::string& data)
{
    std::ifstream in(path.c_str(), std::ios::binary);
    if (!in)
        return false;
    std::ostringstream s;
    s << in.rdbuf();
    data = s.str();
    return true;
}

// Each CR or LF becomes one blank, so the length is unchanged and a value cannot start a header
// line of its own.
std::string clean(const std::string& value)
{
    std::string v = value;
    for (char& c : v)
        if (c == '\r' || c == '\n')
            c = ' ';
    return v;
}

// rand has one state for the whole process. Seeding it again for another sender within the same
// second would repeat the numbers that newboundary draws.
std::once_flag seeded;

} // namespace

mailsender::mailsender()
{
    replybuffer[0] = 0;
    std::call_once(seeded, [] { std::srand(static_cast<unsigned>(std::time(nullptr))); });
}

// While this runs, virtual calls reach mailsender's versions, as the subclass part is already
// gone. A subclass that needs its own quit must disconnect earlier. clearattachments(0) still
// deletes the files when deletefiles is set.
mailsender::~mailsender()
{
    if (isconnected())
        mailsender::disconnect();
    clearattachments(0);
}

// The leading :: selects the free function; without it the member would call itself without end.
std::string mailsender::htmltotext(const char* html)
{
    return ::htmltotext(html);
}

int mailsender::disconnect()
{
    if (connected && handle != -1)
        quit();
    if (keepconnection)
        return 1;
    return clientsocket::disconnect();
}

int mailsender::open(const refstring& serverlist, const refstring& portname, const refstring& certfile, int)
{
    servers = serverlist;
    porttextgiven = portname;
    // Stays -1 when the list names no server; otherwise it ends as the result of the last connect
    // tried.
    int r = -1;
    std::string list = serverlist.c_str();
    for (char& c : list)
        if (c == ',')
            c = ' ';
    std::istringstream words(list);
    bool up = false;
    for (std::string server; words >> server;) {
        r = connect(server.c_str(), portname.c_str());
        if (r > 0) {
            up = true;
            break;
        }
    }
    if (!up)
        return r;
    // TLS must be up before the greeting is read, because with tlsnow the server sends even that
    // line encrypted.
    if (tlsnow && !starttls(certfile))
        return 0;
    return readreply();
}

// Judges by the first character alone: "250 ok" gives 1 as '2' is below '4', "550 no" gives -1. A
// 0 from awaitline is passed on as 0. The line stays in replybuffer until the next reply.
int mailsender::readreply()
{
    int n = awaitline(replybuffer, sizeof replybuffer);
    if (n <= 0)
        return n == 0 ? 0 : -1;
    return replybuffer[0] < '4' ? 1 : -1;
}

int mailsender::login(const refstring&, const refstring&)
{
    return 0;
}

void mailsender::progress(int) {}

int mailsender::quit()
{
    if (sendcommand("QUIT") < 0)
        return -1;
    return readreply();
}

// 0 for an empty block looks like a failure to transmit, which takes 0 or less as an error and so
// must not pass one.
int mailsender::emit(const char* data, size_t length)
{
    if (length == 0)
        return 0;
    return write(data, static_cast<int>(length));
}

// The limit covers both lists together: 600 attached files leave room for 400 inline ones. Only
// the path is kept; writeattachment reads the file while composing, so it must exist until then.
int mailsender::attachfile(const refstring& path)
{
    if (!fileexists(path) || attached.size() + inlined.size() >= maxattachments)
        return 0;
    attached.push_back(path);
    return 1;
}

int mailsender::attachinline(const refstring& path, const refstring& reference)
{
    if (!fileexists(path) || attached.size() + inlined.size() >= maxattachments)
        return 0;
    inlined.emplace_back(path, reference);
    return 1;
}

void mailsender::clearattachments(int deletethem)
{
    if (deletethem || deletefiles) {
        for (const refstring& p : attached)
            ::unlink(p.c_str());
        for (const auto& p : inlined)
            ::unlink(p.first.c_str());
    }
    attached.clear();
    inlined.clear();
}

// Traced: the list "a, b" c, !d, gives two entries, "a, b" c with its quotes and d. The comma
// inside the quotes does not split, and the empty entry after the last comma is dropped. An
// unclosed quote makes the rest one entry.
std::vector<std::string> mailsender::splitaddresses(const refstring& list)
{
    std::vector<std::string> out;
    std::string cur;
    bool quoted = false;
    auto flush = [&] {
        size_t b = 0;
        while (b < cur.size() && (cur[b] == ' ' || cur[b] == '\t' || cur[b] == '!'))
            b++;
        std::string e = cur.substr(b);
        while (!e.empty() && (e.back() == ' ' || e.back() == '\t'))
            e.pop_back();
        if (!e.empty() && e[0] != '\\')
            out.push_back(clean(e));
        cur.clear();
    };
    for (const char* p = list.c_str(); *p; p++) {
        if (*p == '"')
            quoted = !quoted;
        if (*p == ',' && !quoted) {
            flush();
            continue;
        }
        cur += *p;
    }
    flush();
    return out;
}

void mailsender::headerline(std::string& out, const char* name, const std::string& value)
{
    out += name;
    out += ": ";
    out += clean(value);
    out += "\r\n";
}

void mailsender::extraheaders(std::string& out)
{
    if (messageid) {
        char id[512];
        snprintf(id, sizeof id, "<%lu.%lu@%s>", static_cast<unsigned long>(std::time(nullptr)),
                 static_cast<unsigned long>(std::clock()), localname().c_str());
        headerline(out, "Message-ID", id);
    }
    if (!mailer.isempty())
        headerline(out, "X-Mailer", mailer.c_str());
    else
        out += "X-Mailer: QUIRLO (Mar 31 2000 20:42:33)\r\n";
}

// Time, processor clock and rand together keep messages of the same second apart. Three longs of
// at most 20 characters and 12 fixed characters make 72, which fits the buffer.
std::string mailsender::newboundary()
{
    char b[96];
    snprintf(b, sizeof b, "NEXT_PART_%ld_%ld_%ld", static_cast<long>(std::time(nullptr)),
             static_cast<long>(std::clock()), static_cast<long>(std::rand()));
    return b;
}

// The name given here must match what textpart does to the text. uuencode wins over the rest, and
// without mime the qp setting has no effect.
std::string mailsender::transferencoding() const
{
    if (!mime || uuencode)
        return uuencode ? "X-UUencode" : (eightbit ? "8bit" : "7bit");
    if (qp)
        return "quoted-printable";
    if (html)
        return "7bit";
    return eightbit ? "8bit" : "7bit";
}

// Tests the settings in the same order as transferencoding; change the two together, or the header
// will name another encoding than the text has.
void mailsender::textpart(std::string& out, const char* text, size_t length)
{
    if (uuencode) {
        uuencoder uu(out, "noname.txt");
        uu.encode(text, length);
        uu.end();
    } else if (qp && mime) {
        out += qpencode(text, length, false);
    } else {
        out.append(text, length);
    }
}

// Text files follow the qp and eightbit settings, others are uuencoded or base64. The encoding
// named in the header and the branches that write the data make the same choice twice and must
// stay in step.
void mailsender::writeattachment(std::string& out, const refstring& path, const std::string& boundary,
                                 const refstring& reference, bool related)
{
    std::string name = basename(path);
    std::string type = contenttypeof(name);
    std::string data;
    readwhole(path, data);
    bool text = type.rfind("text/", 0) == 0;
    out += "\r\n--" + boundary + "\r\n";
    out += "Content-Type: " + type + "; name=\"" + name + "\"\r\n";
    if (text)
        out += "Content-Transfer-Encoding: " + std::string(qp && mime ? "quoted-printable" : eightbit ? "8bit" : "7bit") + "\r\n";
    else
        out += std::string("Content-Transfer-Encoding: ") + (uuencode ? "X-UUencode" : "base64") + "\r\n";
    // A reference "cid:a1" gives "Content-ID: <a1>", the form a cid: link in the HTML is matched
    // against. Other references go out unchanged as a location.
    if (!reference.isempty()) {
        if (std::strncmp(reference.c_str(), "cid:", 4) == 0)
            out += "Content-ID: <" + clean(reference.c_str() + 4) + ">\r\n";
        else
            headerline(out, "Content-Location", reference.c_str());
    }
    // The doubled line end closes the part's header, so further header lines have to be added
    // before this one.
    out += std::string("Content-Disposition: ") + (related || !reference.isempty() ? "inline" : "attachment") +
           "; filename=\"" + name + "\"\r\n\r\n";
    if (text) {
        if (qp && mime)
            out += qpencode(data.data(), data.size(), false);
        else
            out += data;
    } else if (uuencode) {
        uuencoder uu(out, path);
        uu.encode(data.data(), data.size());
        uu.end();
    } else {
        std::ostringstream b64;
        base64encoder e(b64, 72);
        e.encode(data.data(), static_cast<unsigned>(data.size()));
        e.finish();
        out += b64.str();
    }
}

void mailsender::writebody(std::string& out, const char* body, size_t length)
{
    // Files and the alternative text need a multipart, and that needs mime; without it only the
    // body is written.
    bool multipart = mime && ((html && alternative) || !attached.empty() || !inlined.empty());
    std::string cs = charset.isempty() ? "us-ascii" : clean(charset.c_str());
    std::string cte = "Content-Transfer-Encoding: " + transferencoding() + "\r\n";
    if (!multipart) {
        if (!mime || uuencode) {
            out += "Content-Type: text/plain; charset=us-ascii\r\n";
            out += cte;
        } else {
            if (html && !contentbase.isempty())
                headerline(out, "Content-Base", contentbase.c_str());
            out += "Content-Type: " + std::string(html ? "text/html" : clean(bodytype.c_str())) + "; charset=" + cs +
                   "\r\n";
            out += cte;
        }
        out += "\r\n";
        textpart(out, body, length);
        out += "\r\n";
        return;
    }
    // With everything present, mixed b1 holds alternative b2 and the attached files, b2 holds the
    // plain text and related b3, and b3 holds the HTML and its inline files. b2 and b3 begin with
    // b1, so a reader that compares prefixes must try the innermost boundary first, as
    // messageparser does.
    std::string b1 = newboundary(), b2 = b1 + "_2", b3 = b1 + "_3";
    std::string outer = b1;
    auto htmlpart = [&](const std::string& boundary) {
        out += "\r\n--" + boundary + "\r\n";
        out += "Content-Type: " + std::string(html ? "text/html" : clean(bodytype.c_str())) + "; charset=" + cs + "\r\n";
        // cte has its own line end; the second one is the blank line that ends the part's header.
        out += cte + "\r\n";
        textpart(out, body, length);
    };
    auto withinline = [&](const std::string& boundary) {
        // The HTML and the files it names, as one related part.
        out += "\r\n--" + boundary + "\r\n";
        out += "Content-Type: multipart/related; boundary=\"" + b3 + "\"\r\n";
        htmlpart(b3);
        for (const auto& f : inlined)
            writeattachment(out, f.first, b3, f.second, true);
        out += "\r\n--" + b3 + "--\r\n";
    };
    if (html && alternative) {
        std::string alt = b1;
        if (!attached.empty()) {
            out += "Content-Type: multipart/mixed; boundary=\"" + b1 + "\"\r\n\r\n";
            out += "This is a multi-part message in MIME format.\r\n";
            out += "\r\n--" + b1 + "\r\n";
            out += "Content-Type: multipart/alternative; boundary=\"" + b2 + "\"\r\n";
            alt = b2;
        } else {
            out += "Content-Type: multipart/alternative; boundary=\"" + b1 + "\"\r\n\r\n";
            out += "This is a multi-part message in MIME format.\r\n";
        }
        out += "\r\n--" + alt + "\r\n";
        out += "Content-Type: text/plain; charset=" + cs + "\r\n" + cte + "\r\n";
        // The body comes with a length and need not end in a zero, so a terminated copy goes to
        // htmltotext. The plain text is written before the HTML because multipart/alternative puts
        // the preferred form last.
        std::string plain = alternativetext.isempty() ? htmltotext(std::string(body, length).c_str())
                                                      : std::string(alternativetext.c_str());
        textpart(out, plain.data(), plain.size());
        if (inlined.empty())
            htmlpart(alt);
        else
            withinline(alt);
        // Closes b2 before the attached files, so that they stand beside the alternatives and not
        // among them. When alt is b1, the last line of this method closes it.
        if (alt != b1)
            out += "\r\n--" + alt + "--\r\n";
    } else {
        const char* layout = inlined.empty() ? "mixed" : "related";
        out += std::string("Content-Type: multipart/") + layout + "; boundary=\"" + b1 + "\"\r\n\r\n";
        out += "This is a multi-part message in MIME format.\r\n";
        htmlpart(b1);
        for (const auto& f : inlined)
            writeattachment(out, f.first, b1, f.second, true);
    }
    for (const refstring& f : attached)
        writeattachment(out, f, outer, refstring(), false);
    out += "\r\n--" + outer + "--\r\n";
}

void mailsender::compose(std::string& out, const refstring& from, const refstring& replyto,
                         const std::vector<std::string>& to, bool tolines, const std::vector<std::string>& cc,
                         const refstring& subject, const char* body, size_t length, const refstring& organization)
{
    // A raw message brings its own header: the other arguments and extraheaders are left unused.
    if (rawmessage) {
        out.append(body, length);
        return;
    }
    int words = qp ? 1 : 0;
    auto addr = [&](const std::string& a) { return std::string(encodeaddress(charset, words, a.c_str()).c_str()); };
    // For news the To entries are group names, joined without blanks as in "a.b,c.d"; Cc is not
    // written.
    if (news) {
        std::string groups;
        for (const std::string& g : to)
            groups += (groups.empty() ? "" : ",") + g;
        headerline(out, "Newsgroups", groups);
    } else {
        auto lines = [&](const char* name, const std::vector<std::string>& list) {
            if (list.empty())
                return;
            if (tolines) {
                for (const std::string& a : list)
                    headerline(out, name, addr(a));
                return;
            }
            // One folded header: entries a and b give "To: a,", a line end, a tab and "b". The tab
            // marks the second line as a continuation.
            out += std::string(name) + ": ";
            for (size_t i = 0; i < list.size(); i++) {
                if (i > 0)
                    out += "\t";
                out += clean(addr(list[i]));
                out += i + 1 < list.size() ? ",\r\n" : "\r\n";
            }
        };
        lines("To", to);
        lines("Cc", cc);
    }
    if (!from.isempty())
        headerline(out, "From", addr(from.c_str()));
    if (!replyto.isempty()) {
        headerline(out, "Reply-To", addr(replyto.c_str()));
        if (!originator.isempty())
            headerline(out, "Originator", addr(replyto.c_str()));
        if (!sendersetting.isempty())
            headerline(out, "Sender", addr(replyto.c_str()));
    }
    if (!errorsto.isempty())
        headerline(out, "Errors-To", addr(errorsto.c_str()));
    // The one line end a subject may carry: the Auto-Submitted line of
    // generated answers, written as a header line of its own.
    std::string subj = subject.c_str();
    bool generated = false;
    size_t suffix = std::strlen(autosubmitted);
    // The suffix has to come off before clean, which would turn its line end into blanks and leave
    // the words in the subject. "Hi" with the suffix gives "Subject: Hi" and a separate
    // Auto-Submitted line.
    if (subj.size() >= suffix && subj.compare(subj.size() - suffix, suffix, autosubmitted) == 0) {
        subj.erase(subj.size() - suffix);
        generated = true;
    }
    if (!subj.empty())
        headerline(out, "Subject", encodeword(charset, words, clean(subj).c_str()).c_str());
    if (generated)
        out += "Auto-Submitted: auto-generated\r\n";
    refstring org = organization.isempty() ? organizationsetting : organization;
    if (!org.isempty())
        headerline(out, "Organization", encodeword(charset, words, org).c_str());
    if (!sensitivity.isempty())
        headerline(out, "Sensitivity", sensitivity.c_str());
    if (mime)
        out += "MIME-Version: 1.0\r\n";
    extraheaders(out);
    bool high = !priority.isempty() && (priority.c_str()[0] == 'h' || priority.c_str()[0] == 'H' ||
                                        priority.c_str()[0] == '1');
    if (!priority.isempty())
        out += high ? "X-Priority: 1 (High)\r\n" : "X-Priority: 3 (Normal)\r\n";
    refstring self = extractaddress(from);
    if (returnreceipt)
        headerline(out, "Return-Receipt-To", self.c_str());
    if (dispositionnotification)
        headerline(out, "Disposition-Notification-To", self.c_str());
    if (!priority.isempty())
        out += high ? "Importance: High\r\n" : "Importance: Normal\r\n";
    time_t now = std::time(nullptr);
    struct tm t;
    char date[96];
    if (gmtdate) {
        gmtime_r(&now, &t);
        snprintf(date, sizeof date, "Date: %s, %02d %s %d %02d:%02d:%02d GMT\r\n", daynames[t.tm_wday], t.tm_mday,
                 monthnames[t.tm_mon], t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
    } else {
        localtime_r(&now, &t);
        // Seconds east of UTC become hours and minutes: -12600 gives '-' and 12600, then 3 * 100 +
        // 1800 / 60 = 330, printed as "-0330". The sign is taken off first so that the division
        // works on a positive number.
        long off = t.tm_gmtoff;
        char sign = off < 0 ? '-' : '+';
        if (off < 0)
            off = -off;
        snprintf(date, sizeof date, "Date: %s, %02d %s %d %02d:%02d:%02d %c%04ld\r\n", daynames[t.tm_wday],
                 t.tm_mday, monthnames[t.tm_mon], t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec, sign,
                 (off / 3600) * 100 + (off % 3600) / 60);
    }
    out += date;
    writebody(out, body, length);
}

// Traced: "a", LF, ".b" goes out as "a", CR LF, "..b", CR LF, then the line with the single dot.
// The added dot keeps a text line from being read as the end of data. Raw text with bare LF is
// repaired here too.
int mailsender::transmit(const std::string& text)
{
    bool stuff = !noterminator;
    std::string block;
    block.reserve(65536);
    bool linestart = true;
    uint64_t total = text.size() ? text.size() : 1;
    uint64_t done = 0;
    for (size_t i = 0; i < text.size(); i++) {
        char c = text[i];
        if (linestart && c == '.' && stuff)
            block += '.';
        // Looks back in text and not in block, since block may have just been emptied between a CR
        // and its LF.
        if (c == '\n' && (i == 0 || text[i - 1] != '\r'))
            block += '\r';
        block += c;
        linestart = c == '\n';
        // One character adds at most two bytes, so a block ends at 65536 or 65537 bytes.
        if (block.size() >= 65536) {
            if (emit(block.data(), block.size()) <= 0)
                return -1;
            done += block.size();
            progress(static_cast<int>(done * 100 / total));
            block.clear();
        }
    }
    if (!text.empty() && !linestart)
        block += "\r\n";
    if (!block.empty() && emit(block.data(), block.size()) <= 0)
        return -1;
    bytessentmessage = text.size();
    progress(100);
    // Set before the end of data is answered, so sent can be 1 although the result is -1.
    sent = 1;
    if (noterminator)
        return 1;
    if (emit(".\r\n", 3) <= 0)
        return -1;
    return readreply();
}

// The last two parameters, bcc and the envelope sender, are unused here, so the blind recipients
// do not show in the message. A null body counts as empty and needs length 0.
int mailsender::send(const refstring& from, const refstring& replyto, const refstring& to, const refstring& subject,
                     const char* body, size_t length, const refstring& organization, const refstring& cc,
                     const refstring&, const refstring&)
{
    sent = 0;
    bytessentmessage = 0;
    if (length)
        progress(0);
    // Must precede compose, which reads qp for the body and for encoded header words. The member
    // itself changes, so qp stays off for later sends.
    if (eightbit)
        qp = 0;
    std::string text;
    compose(text, from, replyto, splitaddresses(to), false, splitaddresses(cc), subject, body ? body : "", length,
            organization);
    return transmit(text);
}

// Entries are taken whole, not split at commas as in send: each non-empty one is a single
// recipient.
int mailsender::sendlists(const refstring& from, const refstring& replyto, stringlist& tolist,
                          const refstring& subject, const char* body, size_t length, const refstring& organization,
                          stringlist& cclist, const refstring&, const refstring&)
{
    sent = 0;
    bytessentmessage = 0;
    if (length)
        progress(0);
    if (eightbit)
        qp = 0;
    std::vector<std::string> to, cc;
    stringlistiter ti(tolist), ci(cclist);
    refstring v;
    for (int ok = ti.first(v); ok; ok = ti.next(v))
        if (!v.isempty())
            to.push_back(clean(v.c_str()));
    for (int ok = ci.first(v); ok; ok = ci.next(v))
        if (!v.isempty())
            cc.push_back(clean(v.c_str()));
    std::string text;
    compose(text, from, replyto, to, true, cc, subject, body ? body : "", length, organization);
    return transmit(text);
}
