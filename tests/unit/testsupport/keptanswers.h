// Answers a thread keeps (per-thread caches): each row is asked twice, the
// second time answered from what the thread kept, and both must be right.
#pragma once

#include <gtest/gtest.h>

#include <vector>

namespace testsupport {

template <class row, class check> void askeachtwice(const std::vector<row>& rows, check checkrow)
{
    for (int round = 0; round < 2; round++)
        for (const row& r : rows) {
            SCOPED_TRACE(round == 0 ? "first answer" : "kept answer");
            checkrow(r);
        }
}

} // namespace testsupport
