// A string list's entries as a vector, for comparing them in one check.
#pragma once

#include <string>
#include <vector>

#include "core/lists.h"

namespace testsupport {

inline std::vector<std::string> entries(stringlist& list)
{
    std::vector<std::string> out;
    stringlistiter it(list);
    refstring s;
    while (it.next(s))
        out.push_back(s.c_str());
    return out;
}

} // namespace testsupport
