// Shared helpers of the accounts, aliases and domains tests.
#pragma once

#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

#include "core/configfile.h"
#include "core/lists.h"
#include "testsupport/scratchdir.h"
#include "testsupport/stringlists.h"

using testsupport::readfile;
using testsupport::removescratchdir;
using testsupport::writefile;

inline std::string makescratchdir()
{
    return testsupport::makescratchdir("wdaccounts.");
}

inline std::string fixturepath(const std::string& name)
{
    return std::string(WD_SOURCE_DIR) + "/tests/unit/core/fixtures/accounts/" + name;
}

// The elements of a list, joined by '|' (order kept).
inline std::string joined(stringlist& list)
{
    std::vector<std::string> all = testsupport::entries(list);
    std::string out;
    for (size_t i = 0; i < all.size(); i++)
        out += (i ? "|" : "") + all[i];
    return out;
}

// A configuration object over a missing file, loaded in quick mode so every
// setting holds its default, with a symbol table to add to.
inline void prepareconfig(configfile& config)
{
    config.load(0, 1);
    if (!config.symbols)
        config.symbols = std::make_unique<skiplist<refstring>>(1);
}

// A scratch directory and a configuration over a missing file in it; the
// accounts loaded meanwhile are dropped afterwards.
class scratchconfig : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = makescratchdir();
        ASSERT_FALSE(dir.empty());
        config = std::make_unique<configfile>(refstring((dir + "/missing.txt").c_str()));
        prepareconfig(*config);
    }
    void TearDown() override
    {
        config.reset();
        configfile::clearaccounts();
        removescratchdir(dir);
    }

    std::string dir;
    std::unique_ptr<configfile> config;
};
