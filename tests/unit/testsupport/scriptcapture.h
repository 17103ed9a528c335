// What a script writes to one of its output streams, kept for the test.
#pragma once

#include <string>

#include "script/scriptengine.h"

namespace testsupport {

struct capture : scriptoutput {
    std::string bytes;
    int write(const char* data, int count) override
    {
        bytes.append(data, static_cast<size_t>(count));
        return count;
    }
};

} // namespace testsupport
