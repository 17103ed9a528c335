// Shared by the configuration tests: a scratch directory that is also the
// working directory (log files without a log key land there), a fake name
// look-up, and small readers of the symbol table.
#pragma once

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "core/configfile.h"
#include "core/lists.h"
#include "core/servicelog.h"
#include "testsupport/scratchdir.h"
#include "testsupport/stringlists.h"

namespace configtest {

inline std::atomic<int> lookups{0};

// Names the tests resolve; everything else does not.
inline refstring fakelookup(const refstring& name)
{
    lookups++;
    static const std::map<std::string, std::string> known = {
        {"example.com", "192.0.2.10"},    {"gw.example.net", "192.0.2.20"}, {"proxy.example.org", "192.0.2.30"},
        {"bindhost", "127.0.0.2"},        {"sales.example", "192.0.2.40"},  {"allowed.example", "192.0.2.50"},
        {"shop.example", "192.0.2.60"},
    };
    auto it = known.find(name.c_str());
    return refstring(it == known.end() ? "0.0.0.0" : it->second.c_str());
}

class scratch : public ::testing::Test {
public:
    void SetUp() override
    {
        dir = testsupport::makescratchdir("wdconfig");
        ASSERT_FALSE(dir.empty());
        char here[4096];
        ASSERT_NE(getcwd(here, sizeof here), nullptr);
        olddir = here;
        ASSERT_EQ(chdir(dir.c_str()), 0);
        configfile::setnamelookup(fakelookup);
        lookups = 0;
        for (int i = 0; i < servicelog::services; i++)
            servicelog::of(i).reset();
    }

    void TearDown() override
    {
        for (int i = 0; i < servicelog::services; i++)
            servicelog::of(i).reset();
        setlogclock(nullptr);
        configfile::setnamelookup(nullptr);
        if (chdir(olddir.c_str()) != 0)
            ADD_FAILURE() << "chdir back failed";
        testsupport::removescratchdir(dir);
    }

    // Writes a file relative to the scratch directory; answers its path.
    std::string write(const std::string& name, const std::string& text)
    {
        std::string path = dir + "/" + name;
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
        return path;
    }

    std::string dir, olddir;
};

inline std::string symbol(configfile& cf, const char* key)
{
    refstring k(key);
    cf.getsymbol(k);
    return k.c_str();
}

inline bool hassymbol(configfile& cf, const char* key)
{
    refstring k(key);
    return cf.getsymbol(k) == 1;
}

inline std::vector<std::string> symbols(configfile& cf, const char* key)
{
    stringlist out;
    cf.getsymbols(out, refstring(key));
    return testsupport::entries(out);
}

inline bool intable(const skiplist<refstring>& table, const char* key)
{
    refstring v;
    return table.find(refstring(key), v) == 1;
}

inline std::string tablevalue(const skiplist<refstring>& table, const char* key)
{
    refstring v;
    table.find(refstring(key), v);
    return v.c_str();
}

} // namespace configtest
