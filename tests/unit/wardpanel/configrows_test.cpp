// What the configuration pages write, the program reads: every row's line,
// written back as a post writes it, is a line the configuration reader
// takes, and a list comes back as the lines posted.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "core/configfile.h"
#include "testsupport/scratchdir.h"
#include "wardpanel/configpatch.h"
#include "wardpanel/configrows.h"

namespace {

// Gives the same address for each name asked, so a row whose value is a host name loads without a
// real lookup.
refstring nolookup(const refstring&) { return refstring("0.0.0.0"); }

TEST(configrows, everyRowWritesALineTheProgramReads)
{
    // The hook belongs to the class, not to one object, so it outlives each `config` below; the
    // last statement of the test puts null back.
    configfile::setnamelookup(nolookup);
    struct page {
        const std::vector<configrowdef>& rows;
        int service;
    } pages[] = {{domainrows(), 0}, {mailrows(), 0}, {newsrows(), 4}, {ftprows(), 3}, {webrows(), 2}};
    testsupport::scratchdir dir("wdrows.");
    int file = 0;
    for (const page& pg : pages)
        for (const configrowdef& row : pg.rows) {
            SCOPED_TRACE(row.key);
            bool list = row.input == row_list || row.input == row_bypasslist;
            // `rfind` with position 0 tests for a prefix. These lists hold pairs, so each posted
            // line needs a second word.
            bool mapping = list && (std::string(row.key).rfind("MAP", 0) == 0 || std::string(row.key) == "ISAPI");
            std::vector<std::string> posted = {"1"};
            if (list)
                posted = mapping ? std::vector<std::string>{".a text/a", ".b text/b"}
                                 : std::vector<std::string>{"a.example", "b.example"};
            std::string value;
            for (const std::string& v : posted)
                value += (value.empty() ? "" : "\r\n") + v;
            // A new number for each row gives `patchconfig` no earlier text to keep, so the file
            // loaded below holds this row's setting alone.
            std::string live = dir.path + "/file" + std::to_string(++file) + ".txt";
            ASSERT_EQ(patchconfig(live, live + ".bak", {row.key, value}), 1);

            configfile config(refstring(live.c_str()));
            config.load(pg.service, 1);
            // Other problems are let through, since "1" need not suit every key; only an unknown
            // key or one outside its section fails.
            for (const std::string& problem : config.problems()) {
                EXPECT_EQ(problem.find("no such keyword"), std::string::npos) << problem;
                EXPECT_EQ(problem.find("only inside"), std::string::npos) << problem;
            }
            if (list) {
                // Sorting makes the comparison independent of reading order; `posted` is already
                // in ascending order.
                std::vector<std::string> shown = configrowvalues(config, row);
                std::sort(shown.begin(), shown.end());
                EXPECT_EQ(shown, posted);
            }
        }
    configfile::setnamelookup(nullptr);
}

} // namespace
