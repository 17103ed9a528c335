// The argument-pattern reader: field widths, sets, white space and the rule
// that an empty field ends the parse.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "script/argpattern.h"

namespace {

// Runs the argument-pattern reader over a table of texts and patterns, then checks the stricter
// argmatch. Each row compares the returned count and the fields themselves, which joined() turns
// into one string. Every field gets its own brackets, so an empty one still shows: three fields of
// which only the first was filled read "[bob][][]".
std::string joined(const std::vector<refstring>& fields)
{
    std::string s;
    for (const refstring& f : fields)
        s += std::string("[") + f.c_str() + "]";
    return s;
}

TEST(argpattern, table)
{
    struct row {
        const char* text;
        const char* pattern;
        int count;
        // Fields the parse did not reach are still listed as empty, so a count of 0 goes with
        // "[]"; "100%%" has no field in its pattern and gives "".
        const char* fields;
    } rows[] = {
        {"exit($7)", "exit($%255[^)]", 1, "[7]"},
        {"exit(7)", "exit($%255[^)]", 0, "[]"},
        {"echo(a,b)", "echo(%1023[^)])", 1, "[a,b]"},
        {"echo(a)b)", "echo(%1023[^)])", 1, "[a]"},
        {"adduser(bob, , owner)", "adduser(%255[^,], %255[^,)], %255[^)]", 1, "[bob][][]"},
        {"adduser(bob,pw,   owner)", "adduser(%255[^,], %255[^,)], %255[^)]", 3, "[bob][pw][owner]"},
        {"forward(mailto:a@b, c@d)", "%*[^(](mailto:%255[^,)], %256[^,)], %256[^)]", 2, "[a@b][c@d][]"},
        {"rand($v, 10)", "rand($%255[^,], %1023[^)]", 2, "[v][10]"},
        {"set $n += 5 and more", "set $%255s %255s %[^\r\n]", 3, "[n][+=][5 and more]"},
        {"set $n =", "set $%255s %255s %[^\r\n]", 2, "[n][=][]"},
        {"do {discard} x", "do {%[^}]}", 1, "[discard]"},
        {"do {}", "do {%[^}]}", 0, "[]"},
        {"if  x   begins {a, b} then", "if %255s begins {%[^}]} then", 2, "[x][a, b]"},
        {"iftrue then", "if %255s then", 1, "[true]"},
        {"if abcdef then", "if %3s then", 1, "[abc]"},
        {"f(abcdef,x)", "f(%3[^,], %3[^)]", 1, "[abc][]"},
        {"select pop3(u:p@h) INBOX", "select po%s %[^\r\n]", 2, "[p3(u:p@h)][INBOX]"},
        {"100%", "100%%", 0, ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::string(r.text) + " / " + r.pattern);
        std::vector<refstring> fields;
        EXPECT_EQ(argpattern(r.text, r.pattern, fields), r.count);
        EXPECT_EQ(joined(fields), r.fields);
    }
}

// The same vector serves every call, so each result also shows what argmatch does with fields left
// from the call before.
TEST(argpattern, matchneedseveryfield)
{
    std::vector<refstring> f;
    EXPECT_TRUE(argmatch("if a = b then", "if %255s %255s %255s then", f));
    EXPECT_FALSE(argmatch("if true then", "if %255s %255s %255s then", f));
    // words after the last field are not looked at
    EXPECT_TRUE(argmatch("if true", "if %255s then", f));
    // "%*s" stores nothing but must still find a word; the text stops at "verifies", so the match
    // fails.
    EXPECT_FALSE(argmatch("if x verifies", "if %255s verifies %*s", f));
    EXPECT_TRUE(argmatch("if x verifies y", "if %255s verifies %*s", f));
    // Only the "%255s" field is kept: "%*s" adds none, and the three fields of the first call are
    // gone.
    EXPECT_EQ(f.size(), 1u);
    EXPECT_FALSE(argmatch(nullptr, "x%s", f));
}

} // namespace
