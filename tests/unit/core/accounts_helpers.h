// Shared helpers of the accounts, aliases and domains tests.
#pragma once

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "core/configfile.h"
#include "core/lists.h"

inline std::string makescratchdir()
{
    char pattern[] = "/tmp/wdaccounts.XXXXXX";
    const char* dir = ::mkdtemp(pattern);
    return dir ? dir : "";
}

inline void removescratchdir(const std::string& dir)
{
    if (!dir.empty() && dir.rfind("/tmp/wdaccounts.", 0) == 0)
        (void)std::system(("rm -rf '" + dir + "'").c_str());
}

inline std::string readfile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

inline void writefile(const std::string& path, const std::string& data)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
}

inline std::string fixturepath(const std::string& name)
{
    return std::string(WD_SOURCE_DIR) + "/tests/unit/core/fixtures/accounts/" + name;
}

// The elements of a list, joined by '|' (order kept).
inline std::string joined(stringlist& list)
{
    std::string out;
    stringlistiter it(list);
    refstring s;
    bool first = true;
    while (it.next(s)) {
        if (!first)
            out += '|';
        out += s.c_str();
        first = false;
    }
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
