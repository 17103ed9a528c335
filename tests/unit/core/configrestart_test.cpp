// Lines that wait for a restart: once the program has said what it runs on,
// a reload names each line whose value differs from it, and what holds
// until the restart.
#include <algorithm>

#include "core/configtesthelp.h"

using namespace configtest;

namespace {

// Adds the path helper that the expected texts need: problems name the file by its resolved path,
// which can differ from the path that write answers.
class configrestart : public scratch {
public:
    std::string real(const std::string& path)
    {
        // realpath fills a buffer of the caller's, which must hold PATH_MAX bytes (4096 on Linux).
        // If it fails, the path is answered as it was given.
        char buffer[4096];
        return realpath(path.c_str(), buffer) ? buffer : path;
    }
};

using strings = std::vector<std::string>;

const std::string notaport = "not a port (a number from 1 to 65535 or a service name)";

} // namespace

TEST_F(configrestart, ReloadSaysWhatWaitsAndWhatHoldsUntilThen)
{
    const std::string start = "SMTP_PORT 2525\nPOP3_PORT 2110\nNOPOP 0\nMAXSERVERS 50\nBIND bindhost\n"
                              "NEWSINTERVAL 5\n";
    // Given to holdforrestart below and expected back word for word after "until then".
    const std::string smtp = "SMTP listens on 127.0.0.1:2525";
    const std::string limit = "each mail listener takes at most 50 connections";
    struct {
        const char* label;
        std::string file;
        strings said; // after "FILE:" ("FILE:N: line: why" or "FILE: why")
    } rows[] = {
        {"nothing changed, a port written another way", start + "POP3_PORT 02110\n", {}},
        {"a new port", "SMTP_PORT 2526\n" + start.substr(15),
         {":1: SMTP_PORT 2526: waits for a restart; until then " + smtp}},
        {"a spoilt port", "SMTP_PORT 99999\n" + start.substr(15),
         {":1: SMTP_PORT 99999: " + notaport + "; after a restart SMTP does not listen; until then " + smtp}},
        {"a port without value", "SMTP_PORT\n" + start.substr(15),
         {":1: SMTP_PORT: no port; after a restart SMTP listens on its default port 25; until then " + smtp}},
        {"a line taken out", start.substr(15),
         {": no SMTP_PORT line: waits for a restart; until then " + smtp}},
        {"a switch", start + "NOPOP\n", {":7: NOPOP: waits for a restart; until then POP3 runs"}},
        {"a spoilt limit", start + "MAXSERVERS lots\n",
         {":7: MAXSERVERS lots: not a number; MAXSERVERS keeps 50 from an earlier line"}},
        {"a spoilt limit alone", "SMTP_PORT 2525\nPOP3_PORT 2110\nMAXSERVERS lots\nBIND bindhost\n",
         {":3: MAXSERVERS lots: not a number; after a restart MAXSERVERS takes its default, 128; until then " +
          limit}},
        {"what reaches the next connection waits for nothing", start + "NEWSINTERVAL 7\nRELAY\n", {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        std::string path = write("wdmail.txt", start);
        configfile cf(refstring(path.c_str()));
        cf.load(1, 1);
        // Must follow the first load and come before the rewrite: it pairs each key with the words
        // for what is in force, and the reload is measured against that.
        cf.holdforrestart({{"SMTP_PORT", smtp},
                           {"POP3_PORT", "POP3 listens on 127.0.0.1:2110"},
                           {"NOPOP", "POP3 runs"},
                           {"MAXSERVERS", limit},
                           {"BIND", "the mail services bind to 127.0.0.2"}});
        write("wdmail.txt", row.file);
        // The "a new port" text is exactly as long as start (2526 for 2525), so its size does not
        // give the change away; the second load is told to read again.
        cf.rereadnext();
        cf.load(1, 1);
        strings expected;
        // An entry begins with a colon, so path and entry join to "FILE:1: ..." or "FILE: ...".
        // The lists are compared whole: a row without entries demands that nothing at all is
        // reported.
        for (const std::string& s : row.said)
            expected.push_back(real(path) + s);
        EXPECT_EQ(cf.problems(), expected);
    }
}

TEST_F(configrestart, ForwardingPortsComeAndGoAtARestart)
{
    std::string path = write("wdweb.txt", "PROXY 9000 a.example:25\nPROXY 9001 b.example:25\n");
    configfile cf(refstring(path.c_str()));
    cf.load(2, 1);
    // No text is given for PROXY, yet the reports below still say what holds until the restart,
    // port by port.
    cf.holdforrestart({{"PROXY", ""}});
    // A new target for a port in use is no restart; a new port and one gone are.
    write("wdweb.txt", "PROXY 9001 c.example:25\nPROXY 9002 d.example:25\n");
    cf.load(2, 1);
    EXPECT_EQ(cf.problems(),
              (strings{real(path) + ":2: PROXY 9002 d.example:25: waits for a restart; until then this port is not "
                                    "forwarded",
                       real(path) + ": no PROXY line for port 9000: waits for a restart; until then it is forwarded"}));
}

// Two objects read the mail file, each with its own log key: each line is
// said once, the one object's log key line by that object.
TEST_F(configrestart, TwoObjectsOneFileSayEachLineOnce)
{
    std::string path = write("wdmail.txt", "LOGD mail.log\nLOGQ queue.log\nMAXHOPS 5\n");
    configfile mail(refstring(path.c_str())), queue(refstring(path.c_str()));
    // A static switch shared by both objects, so it is turned off again once the output is
    // captured.
    configfile::reportproblems(true);
    mail.load(0, 1);
    queue.load(1, 1);
    write("wdmail.txt", "LOGD other.log\nLOGQ elsewhere.log\nMAXHOPS x\n");
    // Capturing starts after the first loads, so only what the reloads say is searched.
    testing::internal::CaptureStderr();
    mail.load(0, 1);
    queue.load(1, 1);
    std::string said = testing::internal::GetCapturedStderr();
    configfile::reportproblems(false);
    std::string file = real(path);
    // No holdforrestart was called here: the log names to keep come from the first loads. MAXHOPS
    // falls to its default 25, not to the 5 of the earlier load, and does not wait for a restart.
    for (const std::string& line :
         {file + ":1: LOGD other.log: waits for a restart; until then the log is mail.log",
          file + ":2: LOGQ elsewhere.log: waits for a restart; until then the log is queue.log",
          file + ":3: MAXHOPS x: not a number; MAXHOPS takes its default, 25"}) {
        size_t first = said.find("wdmailtray: " + line + "\n");
        EXPECT_NE(first, std::string::npos) << line << "\n" << said;
        // Searches on from just behind the first hit. Had there been none, npos + 1 wraps to 0 and
        // this search finds nothing either, so only the check above fails.
        EXPECT_EQ(said.find("wdmailtray: " + line + "\n", first + 1), std::string::npos) << line << "\n" << said;
    }
}
