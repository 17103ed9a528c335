// The name, split, result and attachment loops and the empty selection, run
// from scripts over a message file.
#include <gtest/gtest.h>

#include <string>

#include "script/scriptengine.h"
#include "testsupport/scratchdir.h"
#include "testsupport/scriptcapture.h"

namespace {

using testsupport::capture;
using testsupport::writefile;

TEST(scriptloops, walks)
{
    testsupport::scratchdir t{"wdloops"};
    std::string message = t.sub("message.eml");
    writefile(message, "Subject: Hi\r\nX-Zed: z\r\nContent-Type: text/plain\r\n\r\nbody\r\n");
    scriptengine engine(nullptr, nullptr);
    capture out, log;
    engine.setstdoutsink(&out);
    engine.setdebugsink(&log);
    engine.setscript(refstring(t.path.c_str()), 0);
    struct row {
        const char* script;
        const char* printed;
    } rows[] = {
        {"for each header\nprint($#=$%,)\nnext", "1=content-type,2=reply-to,3=sender,4=subject,5=x-zed,"},
        {"set $q = 1\nset $p = 2\nfor each var\nif $% = p\nprint($%)\nendif\nif $% = q\nprint($%)\nendif\nnext", "pq"},
        {"split(\" \", \"a b c\")\nfor each split\nprint($#=$%,)\nnext\nprint(end)", "1=a,2=b,3=c,end"},
        // a split loop needs a split at its depth
        {"for each split\nprint(x)\nnext\nprint(end)", "end"},
        {"select file(;) rows.txt\nselect odbc anything\nprint($#)\nfor each row\nprint($%,)\nnext", "0a;b,"},
        // no remote message: nothing to walk
        {"for each attachment\nprint(x)\nnext\nfor each message\nprint(y)\nnext\nfor each result\nprint(z)\nnext\nprint(end)",
         "end"},
        // next inside an if block goes on with the loop
        {"split(\" \", \"a b\")\nfor each split\nif $% = a\nprint(A)\nnext\nendif\nprint($%)\nnext", "Ab"},
    };
    writefile(t.sub("rows.txt"), "a;b\n");
    int n = 0;
    for (const row& r : rows) {
        std::string path = t.sub("s" + std::to_string(++n) + ".wds");
        writefile(path, std::string(r.script) + "\n");
        out.bytes.clear();
        engine.loadmessage(refstring(message.c_str()), "ann", "example.net", 1, 0);
        engine.runscript(refstring(message.c_str()), refstring(path.c_str()));
        EXPECT_EQ(out.bytes, r.printed) << r.script;
    }
}

} // namespace
