#include "core/refstring.h"

#include <gtest/gtest.h>
#include <sstream>

TEST(refstring, twoemptyforms)
{
    refstring a, b("");
    EXPECT_TRUE(a.isempty());
    EXPECT_TRUE(b.isempty());
    EXPECT_FALSE(a == b);
    EXPECT_FALSE(a.equals(""));
    EXPECT_TRUE(b.equals(""));
    EXPECT_STREQ(a.c_str(), "");
    EXPECT_FALSE(refstring(static_cast<const char*>(nullptr)).isnull());
}

TEST(refstring, appendself)
{
    refstring s("ab");
    s += s;
    EXPECT_STREQ(s.c_str(), "abab");
}
