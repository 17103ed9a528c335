// Scratch directories and whole-file reads and writes for the tests.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>

namespace testsupport {

// A new directory $TMPDIR/<prefix>XXXXXX (/tmp without TMPDIR); "" on failure.
inline std::string makescratchdir(const std::string& prefix)
{
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/" + prefix + "XXXXXX";
    const char* made = ::mkdtemp(pattern.data());
    return made ? made : "";
}

// Removes a directory made by makescratchdir with everything in it; other
// names (an empty one after a failed start above all) are left alone.
inline void removescratchdir(const std::string& dir)
{
    std::filesystem::path p(dir);
    if (dir.empty() || p.filename().string().rfind("wd", 0) != 0)
        return;
    std::error_code ec;
    std::filesystem::remove_all(p, ec);
}

// A scratch directory for the life of the object.
class scratchdir {
public:
    explicit scratchdir(const std::string& prefix = "wdtest") : path(makescratchdir(prefix)) {}
    ~scratchdir() { removescratchdir(path); }
    scratchdir(const scratchdir&) = delete;
    scratchdir& operator=(const scratchdir&) = delete;

    std::string sub(const std::string& name) const { return path + "/" + name; }

    std::string path;
};

inline std::string readfile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void writefile(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// Whether the name is there (a link counts, wherever it points).
inline bool exists(const std::string& path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

// The source tree: WD_SOURCE_DIR from the environment, else the one built from.
inline std::string sourcedir()
{
    const char* e = std::getenv("WD_SOURCE_DIR");
    return e && *e ? e : WD_SOURCE_DIR;
}

} // namespace testsupport
