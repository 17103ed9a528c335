// A temporary directory for one test, removed with everything in it.
#pragma once

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>

#include "mail/store/mailstore.h"

class storetestdir {
public:
    storetestdir()
    {
        const char* t = getenv("TMPDIR");
        std::string pattern = std::string(t && *t ? t : "/tmp") + "/wdstoreXXXXXX";
        char* made = mkdtemp(pattern.data());
        path = made ? made : "";
    }
    ~storetestdir()
    {
        if (!path.empty())
            removefoldertree(path.c_str());
    }
    std::string sub(const std::string& name) const { return path + "/" + name; }

    std::string path;
};

inline std::string readwhole(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void writewhole(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

inline bool exists(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}
