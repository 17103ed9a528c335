/*
 * Answers a CGI request with one HTML page of five text charts. runstats turns the query string
 * into options, picks the scoreboard file by protocol and has writestatspage build the whole page
 * in memory before sending it. writestatspage writes the forms, reads the file record by record,
 * converts counts to rates and feeds them to the charts, which must be rendered before their
 * ranges are read for the labels. A missing or cut-off file just ends the reading, and the charts
 * show what was read so far.
 */
#include "stats/statspage.h"

#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include "core/scoreboard.h"
#include "platform/durablefile.h"
#include "platform/nativepath.h"
#include "stats/stripchart.h"

namespace {

// Stops inside the action attribute: each use adds the closing quote and ">" itself.
const char* const formopening =
    "<td width=\"25%\" align=middle><font size=\"-1\"><form method=\"get\" action=\"stats.cgi";

// Each text completes an "<option " tag, so it carries the value, the ">" and the visible name;
// the number is compared with the chosen protocol to mark the current entry.
const struct {
    int number;
    const char* text;
} protocolnames[] = {
    {-1, "value=\"-1\">All"}, {0, "value=\"0\">SMTP"},   {1, "value=\"1\">MailQ"}, {2, "value=\"2\">POP3"},
    {3, "value=\"3\">IMAP4"}, {4, "value=\"4\">HTTP"},   {5, "value=\"5\">FTP"},   {6, "value=\"6\">NNTP"},
    {7, "value=\"7\">NewsQ"}, {8, "value=\"8\">RTSP"},   {9, "value=\"9\">PROXY"}, {10, " value=\"10\">QMTP"},
    {11, "value=\"11\">TFTP"},
};

} // namespace

statsoptions parsestatsoptions(const std::string& q)
{
    statsoptions o;
    // 9 is the length of "protocol="; a value that is not a number reads as 0, the SMTP entry,
    // while a missing one leaves -1 for all.
    size_t at = q.find("protocol=");
    if (at != std::string::npos)
        o.protocol = static_cast<int>(std::strtol(q.c_str() + at + 9, nullptr, 10));
    if (q.find("interval=day") != std::string::npos)
        o.day = true;
    if (q.find("interval=hour") != std::string::npos)
        o.day = false;
    // The search for "logx" also hits "logxy", which therefore sets 1 here and 3 below. This test
    // assigns rather than adds, so it has to stay ahead of the others.
    if (q.find("options=logx") != std::string::npos)
        o.options = 1;
    if (q.find("options=logy") != std::string::npos)
        o.options |= 2;
    if (q.find("options=logxy") != std::string::npos)
        o.options |= 3;
    if (q.find("options=reversey") != std::string::npos)
        o.options |= 4;
    return o;
}

void writestatspage(std::ostream& out, const statsoptions& o, const std::string& path)
{
    const char* interval = o.day ? "day" : "hour";
    out << "Pragma: no-cache\r\nContent-Type: text/html\r\n\r\n";
    out << "<html>\n<head>\n<title>Harrowin Server - System Statistics</title>\n"
           "<meta http-equiv=\"Pragma\" content=\"no-cache\">\n<meta http-equiv=\"Refresh\" content=\"60\">\n"
           "</head>\n<body bgcolor=\"#ffffff\" text=\"#000000\" link=\"#0000ff\" vlink=\"#0000ff\">\n"
           "<basefont size=\"-1\" face=\"sans-serif\"><font size=\"-1\" face=\"sans-serif\">"
           "<table cols=4 rows=5 width=\"100%\" height=\"100%\" border=0 cellspacing=0 cellpadding=1>";
    out << "<tr bgcolor=\"teal\"><th colspan=4>System Statistics - Last 1" << (o.day ? " day" : " hours")
        << "</th></tr>\n<tr>";
    // No state is kept between requests, so hidden fields carry on the protocol or interval that a
    // form does not itself change.
    out << formopening << "\"><input type=\"hidden\" name=\"protocol\" value=\"" << o.protocol
        << "\"><input type=\"hidden\" name=\"interval\" value=\"hour\"><input type=\"submit\" value=\"Last 1 "
           "hours\"></form></font></td>\n";
    out << formopening << "\"><input type=\"hidden\" name=\"protocol\" value=\"" << o.protocol
        << "\"><input type=\"hidden\" name=\"interval\" value=\"day\"><input type=\"submit\" value=\"Last "
           "day\"></form></font></td>\n";
    out << formopening << "\"><input type=\"hidden\" name=\"interval\" value=\"" << interval << "\">"
        << "<select rows=1 name=\"protocol\">";
    for (const auto& p : protocolnames)
        out << "<option " << (p.number == o.protocol ? "selected " : "") << p.text;
    out << "</select><input type=\"submit\" value=\"Protocol\"></form></font></td>\n";
    out << formopening << "\"><input type=\"hidden\" name=\"interval\" value=\"" << interval
        << "\"><input type=\"hidden\" name=\"protocol\" value=\"" << o.protocol << "\">"
        << "<select multiselect rows=1 name=\"options\">";
    out << "<option " << ((o.options & 3) == 0 ? "selected " : "") << "value=\"0\">- default -";
    out << "<option " << ((o.options & 1) ? "selected " : "") << "value=\"logx\">LOG x axis";
    out << "<option " << ((o.options & 2) ? "selected " : "") << "value=\"logy\">LOG y axis";
    out << "<option " << ((o.options & 3) ? "selected " : "") << "value=\"logxy\">LOG xy axis";
    out << "</select><input type=\"submit\" value=\"Options\"></form></font></td>\n</tr>\n";

    stripchart* charts[5];
    // The day view spreads 1440 slots over 60 columns, 24 to a column; the hour view uses mode 2,
    // whose ring holds just the newest 60 samples. 0x10 is the filled flag. A chart that could not
    // be created is null and is skipped from here on.
    for (stripchart*& c : charts)
        c = stripchart::create(o.day ? 0 : 2, o.options | 0x10, 1440, 10, 60);

    std::ifstream file(nativepath(path));
    std::string word;
    // Steps over the eight words that stand before the first record.
    for (int i = 0; i < 8 && file >> word; i++) {
    }
    long previous = -1;
    for (int count = 1; file; count++) {
        long row = 0, protocol = 0, stamp = 0;
        if (!(file >> row >> protocol >> stamp))
            break;
        double v[5];
        if (!(file >> v[0] >> v[1] >> v[2] >> v[3] >> v[4]))
            break;
        // A slot's values are a minute's. After an unwritten slot (time 0:
        // a server that just started) or a clock that went back, and for an
        // interval of nothing (no division by zero), that minute counts.
        unsigned long elapsed = previous <= 0 || stamp <= previous ? 60 : static_cast<unsigned long>(stamp - previous);
        // Set before the hour view skips a record, so the first record it keeps still gets the
        // right elapsed time.
        previous = stamp;
        // With 1440 records the hour view adds numbers 1380 to 1440, 61 in all, and the ring of 60
        // keeps the last 60.
        if (!o.day && count < 1440 - 60)
            continue;
        // Bytes become kilobits a second: 750000 in 60 seconds is 750000 * 8 / 60 * 0.001 = 100.
        // The last value is a level, not a count, and is taken as it is.
        double rates[5] = {v[0] * 8 / elapsed * 0.001, v[1] * 8 / elapsed * 0.001, v[2] / elapsed, v[3] / elapsed,
                           v[4]};
        for (int c = 0; c < 5; c++)
            if (charts[c])
                charts[c]->add(rates[c]);
    }
    for (stripchart* c : charts)
        if (c)
            c->render(' ', '|');

    static const char* const labels[5] = {"Kbps Read ( min ", "Kbps Sent ( min ", "Connects/sec ( min ",
                                          "Requests/sec ( min ", "Active Conn. ( min "};
    auto draw = [&](int c) {
        if (!charts[c])
            return;
        double lowest = 0, highest = 0;
        charts[c]->range(lowest, highest);
        refstring low, high;
        roundedvalue(low, lowest);
        roundedvalue(high, highest);
        std::string label = std::string(labels[c]) + low.c_str() + ", max " + high.c_str() + " )";
        std::string image = "strip" + std::to_string(c + 1) + ".png";
        drawstrip(out, *charts[c], image.c_str(), "95%", "75%", label);
    };
    const char* rowopening = "<tr height=\"25%\"><td colspan=2 valign=center align=middle><pre><font size=\"-1\">";
    const char* cellopening = "<td colspan=2 valign=center align=middle><pre><font size=\"-1\">";
    out << rowopening;
    draw(0);
    out << cellopening;
    draw(1);
    out << rowopening;
    draw(2);
    out << cellopening;
    // Chart 4 comes before chart 3, so active connections stand beside connects and requests get
    // the last row.
    draw(4);
    out << rowopening;
    draw(3);
    for (stripchart* c : charts)
        stripchart::destroy(c);
    out << "</table></font></body>\n</html>";
}

int runstats(int argc, char** argv)
{
    if (!std::getenv("GATEWAY_INTERFACE")) {
        const char text[] = "Must be run in CGI mode!!!\n";
        writeall(1, text, sizeof text - 1);
        return 1;
    }
    // The web server puts standard error into the page.
    int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (devnull >= 0) {
        ::dup2(devnull, 2);
        ::close(devnull);
    }
    statsoptions o = parsestatsoptions(argc > 1 && argv[1] ? argv[1] : "");
    std::ostringstream page;
    writestatspage(page, o, std::string("../../server/") + scoreboard::filename(o.protocol).c_str());
    std::string text = page.str();
    writeall(1, text.data(), text.size());
    return 0;
}
