/*
 * Checks the base64 encoder and decoder against one table of byte strings and their encoded texts.
 * Both classes write to a stream, so the helpers run a whole string through them, call finish and
 * return what was collected. The table gives unbroken text, and a separate line breaker derives
 * the expected output for each line length from it. Further tests feed the encoder in pieces and
 * try short, empty and malformed input.
 */
#include "core/base64.h"

#include <gtest/gtest.h>
#include <sstream>
#include <string>

namespace {

std::string encoded(const std::string& data, int linelength)
{
    std::ostringstream out;
    base64encoder e(out, linelength);
    e.encode(data.data(), static_cast<unsigned>(data.size()));
    e.finish();
    return out.str();
}

std::string decoded(const std::string& text)
{
    std::ostringstream out;
    base64decoder d(out);
    d.decode(text.data(), static_cast<unsigned>(text.size()));
    d.finish();
    return out.str();
}

std::string allbytes()
{
    // All 256 byte values in order, so zero bytes and bytes above 127 go through the coder too.
    // 256 is 85 * 3 + 1, so the text ends in a padded group.
    std::string s;
    for (int i = 0; i < 256; i++)
        s += static_cast<char>(i);
    return s;
}

// Expected texts computed once with Python's base64.b64encode.
struct row {
    std::string data;
    std::string text;
};

// The length is explicit where a string holds a zero byte, which would otherwise end it.
// encodefedinpieces takes the allbytes() row by its index, 6, so a row added before it shifts that
// index.
const row rows[] = {
    {"a", "YQ=="},
    {"ab", "YWI="},
    {"abc", "YWJj"},
    {"abcd", "YWJjZA=="},
    {std::string("\xff\xfe\x00", 3), "//4A"},
    {std::string(54, 'x'), "eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4"},
    {allbytes(),
     "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1Njc4OTo7PD0+P0BBQkNERUZHSElKS0xNTk9Q"
     "UVJTVFVWV1hZWltcXV5fYGFiY2RlZmdoaWprbG1ub3BxcnN0dXZ3eHl6e3x9fn+AgYKDhIWGh4iJiouMjY6PkJGSk5SVlpeYmZqbnJ2en6Ch"
     "oqOkpaanqKmqq6ytrq+wsbKztLW2t7i5uru8vb6/wMHCw8TFxsfIycrLzM3Oz9DR0tPU1dbX2Nna29zd3t/g4eLj5OXm5+jp6uvs7e7v8PHy"
     "8/T19vf4+fr7/P3+/w=="},
};

// The text broken into lines of `length` characters (a length that is no
// multiple of 4 breaks after the group that reaches it), CR LF after each.
std::string wrapped(const std::string& text, int length)
{
    std::string out;
    int column = 0;
    for (size_t i = 0; i < text.size(); i += 4) {
        out += text.substr(i, 4);
        column += 4;
        // With length 70 the column is 68 after 17 groups and 72 after 18, so the break comes at
        // 72.
        if (column >= length) {
            out += "\r\n";
            column = 0;
        }
    }
    if (column != 0)
        out += "\r\n";
    return out;
}

} // namespace

TEST(base64, encodetable)
{
    for (const row& r : rows) {
        SCOPED_TRACE(r.text);
        // Length 0 means no breaks inside the text, but finish still ends it with one CR LF.
        EXPECT_EQ(encoded(r.data, 0), r.text + "\r\n");
        for (int length : {4, 72, 76, 70})
            EXPECT_EQ(encoded(r.data, length), wrapped(r.text, length)) << "line length " << length;
    }
}

TEST(base64, decodetable)
{
    for (const row& r : rows) {
        SCOPED_TRACE(r.text);
        EXPECT_EQ(decoded(r.text), r.data);
        EXPECT_EQ(decoded(wrapped(r.text, 72)), r.data);
    }
}

TEST(base64, encodefedinpieces)
{
    std::string data = allbytes();
    // No piece size is a multiple of 3, so groups straddle calls and the encoder has to carry the
    // leftover bytes over.
    for (size_t piece : {1, 2, 5}) {
        std::ostringstream out;
        base64encoder e(out, 72);
        for (size_t at = 0; at < data.size(); at += piece)
            e.encode(data.data() + at, static_cast<unsigned>(std::min(piece, data.size() - at)));
        e.finish();
        EXPECT_EQ(out.str(), wrapped(rows[6].text, 72));
    }
}

TEST(base64, edgecases)
{
    EXPECT_EQ(encoded("abc", 72), "YWJj\r\n");
    EXPECT_EQ(encoded("a", 72), "YQ==\r\n");
    EXPECT_EQ(encoded("", 72), "");
    EXPECT_EQ(encoded("", 0), "");

    // 54 bytes at 72: the line and its CR LF come with the last group; finish adds nothing.
    std::ostringstream out;
    base64encoder e(out, 72);
    std::string data(54, 'x');
    e.encode(data.data(), 54);
    EXPECT_EQ(out.str().size(), 74u);
    EXPECT_EQ(out.str().substr(72), "\r\n");
    e.finish();
    EXPECT_EQ(out.str().size(), 74u);

    EXPECT_EQ(decoded("YWJj"), "abc");
    // Blanks, line ends and a stray '=' between the characters are skipped.
    EXPECT_EQ(decoded("Y W\r\nJ=j=="), "abc");
    EXPECT_EQ(decoded("YQ=="), "a");
    // A lone character carries only 6 bits; just the size of the result is checked, not its value.
    EXPECT_EQ(decoded("Y").size(), 1u);
    EXPECT_EQ(decoded("YWJ"), "ab");
    EXPECT_EQ(decoded(""), "");
    EXPECT_EQ(decoded("!!**"), "");
}
