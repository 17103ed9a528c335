/*
 * Checks a string class whose copies share one text until one of them is changed. The tests keep
 * two empty forms apart, null and empty text, and follow which operations produce which. Others
 * look at text addresses to tell a shared representation from a new one, since equal contents
 * would not show the difference. The last group reads words from streams and checks the stream's
 * state flags along with the text.
 */
#include "core/refstring.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace {

// Copies by length rather than up to the first zero byte, so embedded zeros and wrong lengths show
// in a comparison.
std::string bytes(const refstring& s)
{
    return std::string(s.c_str(), s.length());
}

// Two refstrings share one representation exactly when changing one in place
// (upper) shows in the other; probe on copies so the originals stay.
bool sharesrep(const refstring& a, const refstring& b)
{
    // Equal text addresses stand for a shared representation. Empty strings answer false, as their
    // addresses would prove nothing.
    return a.length() > 0 && a.c_str() == b.c_str();
}

} // namespace

TEST(refstring, twoemptyforms)
{
    // The first is null, the second an empty text. Both have length 0 and print nothing, yet they
    // compare unequal, so code that means "no characters" has to ask isempty or length.
    refstring a, b("");
    EXPECT_TRUE(a.isempty());
    EXPECT_TRUE(b.isempty());
    EXPECT_EQ(a.length(), 0u);
    EXPECT_EQ(b.length(), 0u);
    EXPECT_STREQ(a.c_str(), "");
    EXPECT_STREQ(b.c_str(), "");
    EXPECT_FALSE(a == b);
    EXPECT_FALSE(b == a);
    EXPECT_TRUE(a == refstring());
    EXPECT_FALSE(a.equals(""));
    EXPECT_TRUE(b.equals(""));
    EXPECT_TRUE(a.isnull());
    EXPECT_FALSE(b.isnull());
    std::ostringstream out;
    out << a << b;
    EXPECT_EQ(out.str(), "");
}

TEST(refstring, nullcstring)
{
    // A null pointer gives the empty form, not the null one, and a count passed with it is
    // ignored. Only default construction makes a null string here.
    refstring a(static_cast<const char*>(nullptr));
    EXPECT_FALSE(a.isnull());
    EXPECT_EQ(a.length(), 0u);
    refstring b(static_cast<const char*>(nullptr), 5);
    EXPECT_FALSE(b.isnull());
    EXPECT_EQ(b.length(), 0u);
    refstring c("x");
    c = static_cast<const char*>(nullptr);
    EXPECT_FALSE(c.isnull());
    EXPECT_EQ(c.length(), 0u);
    EXPECT_TRUE(c.equals(nullptr));
}

TEST(refstring, embeddedzero)
{
    // The length comes from the count, so the stream writes all three bytes while a C string
    // reader stops after the first.
    const char buf[] = {'a', 0, 'b'};
    refstring s(buf, 3);
    EXPECT_EQ(s.length(), 3u);
    EXPECT_STREQ(s.c_str(), "a");
    std::ostringstream out;
    out << s;
    EXPECT_EQ(out.str(), std::string(buf, 3));
}

TEST(refstring, charforms)
{
    refstring s('x');
    EXPECT_EQ(bytes(s), "x");
    s = 'y';
    EXPECT_EQ(bytes(s), "y");
    s += 'z';
    EXPECT_EQ(bytes(s), "yz");
}

TEST(refstring, copysharesandcountsdown)
{
    refstring a("hello");
    {
        // The copies die at the end of this block, and the original must still own its text
        // afterwards.
        refstring b(a);
        EXPECT_TRUE(sharesrep(a, b));
        refstring c;
        c = b;
        EXPECT_TRUE(sharesrep(a, c));
        c = c; // self-assignment keeps the representation
        EXPECT_TRUE(sharesrep(a, c));
    }
    EXPECT_EQ(bytes(a), "hello");
    refstring n;
    refstring m(n);
    EXPECT_TRUE(m.isnull());
}

TEST(refstring, substringtable)
{
    struct row {
        const char* src;
        unsigned pos, count;
        const char* expect;
    } rows[] = {
        {"abcd", 10, 5, ""}, {"abcd", 1, 100, "bcd"}, {"abcd", 0, 4, "abcd"}, {"abcd", 4, 1, ""},
        {"abcd", 1, 2, "bc"},  {"", 0, 3, ""},         {"abcd", 2, 0, ""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.src) + " " + std::to_string(r.pos) + " " + std::to_string(r.count));
        // The source is a temporary that is gone after this statement, so the result must keep its
        // text valid by itself. A position past the end gives an empty text, and a count that is
        // too large is cut: position 1, count 100 of "abcd" gives "bcd".
        substring s(refstring(r.src), r.pos, r.count);
        EXPECT_EQ(bytes(s), r.expect);
        EXPECT_FALSE(s.isnull());
    }
    substring fromnull(refstring(), 0, 3);
    EXPECT_FALSE(fromnull.isnull());
    EXPECT_EQ(fromnull.length(), 0u);
}

TEST(refstring, replacetable)
{
    // Matches are taken from left to right without overlap: in "aaa" the first two letters become
    // "b" and the last stays, giving "ba". Inserted text is not searched again, or replacing "ab"
    // by "abab" would never end.
    struct row {
        const char* text;
        const char* from;
        const char* to;
        const char* expect;
    } rows[] = {
        {"aaa", "aa", "b", "ba"},
        {"a.b.c", ".", "", "abc"},
        {"abc", "", "x", "abc"},
        {"abc", "x", "y", "abc"},
        {"abab", "ab", "abab", "abababab"},
        {"xyz", "xyz", "", ""},
        {"a/b/c", "/", "\\", "a\\b\\c"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.text) + " " + r.from + " -> " + r.to);
        EXPECT_EQ(bytes(refstring(r.text).replace(r.from, r.to)), r.expect);
    }
}

TEST(refstring, replacesharesinthespecialcases)
{
    // With nothing to search for, or a null replacement, the result shares the source's text. A
    // real match builds a new one even when the text comes out the same.
    refstring s("abc");
    EXPECT_TRUE(sharesrep(s, s.replace("", "x")));
    EXPECT_TRUE(sharesrep(s, s.replace(nullptr, "x")));
    EXPECT_TRUE(sharesrep(s, s.replace("a", nullptr)));
    EXPECT_TRUE(refstring().replace("a", "b").isnull());
    EXPECT_FALSE(refstring("").replace("a", "b").isnull());
    EXPECT_FALSE(sharesrep(s, s.replace("a", "a")));
}

TEST(refstring, replacechar)
{
    EXPECT_EQ(bytes(refstring("a@b@c").replacechar('@', '|')), "a|b|c");
    // The result is two bytes long, not four: the zero byte and the slash behind it are dropped.
    const char buf[] = {'a', '/', 0, '/'};
    EXPECT_EQ(bytes(refstring(buf, 4).replacechar('/', '\\')), "a\\"); // up to the first zero byte
    EXPECT_EQ(refstring().replacechar('a', 'b').length(), 0u);
}

TEST(refstring, padto)
{
    refstring s("abc");
    s.padto(5, '-');
    EXPECT_EQ(bytes(s), "abc--");

    // A text already longer than the width is left alone and goes on sharing with its copy.
    refstring t("abcde");
    refstring copy(t);
    t.padto(3, '-');
    EXPECT_EQ(bytes(t), "abcde");
    EXPECT_TRUE(sharesrep(t, copy));

    refstring n;
    n.padto(2, 'x');
    EXPECT_EQ(bytes(n), "xx");
}

TEST(refstring, trimright)
{
    struct row {
        const char* text;
        const char* expect;
    } rows[] = {{"ab  ", "ab"}, {"   ", ""}, {"ab", "ab"}, {"", ""}, {" a b ", " a b"}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.text);
        refstring s(r.text);
        // The copy keeps the old text alive, so its address can't be reused and the comparison
        // below means something.
        refstring copy(s);
        s.trimright(' ');
        EXPECT_EQ(bytes(s), r.expect);
        EXPECT_FALSE(s.isnull());
        EXPECT_FALSE(s.c_str() == copy.c_str()); // always a new representation
        EXPECT_EQ(bytes(copy), r.text);
    }
    refstring n;
    n.trimright(' ');
    EXPECT_EQ(n.length(), 0u);
}

TEST(refstring, upperlowerunshare)
{
    // A shared text has to be split off before the change, or the other holder would change with
    // it.
    refstring a("MiXed 1");
    refstring b(a);
    a.upper();
    EXPECT_EQ(bytes(a), "MIXED 1");
    EXPECT_EQ(bytes(b), "MiXed 1");
    b.lower();
    EXPECT_EQ(bytes(b), "mixed 1");

    refstring only("abc");
    const char* before = only.c_str();
    only.upper();
    EXPECT_EQ(only.c_str(), before); // private: changed in place
    EXPECT_EQ(bytes(only), "ABC");

    refstring empty;
    empty.upper();
    EXPECT_TRUE(empty.isnull());
}

TEST(refstring, appendtable)
{
    // Source and target are the same object here, so the old text must be read before it is given
    // up.
    refstring s("ab");
    s += s;
    EXPECT_EQ(bytes(s), "abab");

    refstring t("x");
    t += refstring("yz");
    t += "w";
    t += static_cast<const char*>(nullptr);
    t += 'q';
    EXPECT_EQ(bytes(t), "xyzwq");

    // Appending null to a null string adds no characters but still turns it into the empty form.
    refstring n;
    n += static_cast<const char*>(nullptr);
    EXPECT_FALSE(n.isnull()); // a new representation is still built
    EXPECT_EQ(n.length(), 0u);

    refstring keep("keep");
    refstring share(keep);
    share += "!";
    EXPECT_EQ(bytes(keep), "keep");
    EXPECT_EQ(bytes(share), "keep!");
}

TEST(refstring, plusforms)
{
    refstring a("ab");
    EXPECT_EQ(bytes(a + 'c'), "abc");
    EXPECT_EQ(bytes(a + "cd"), "abcd");
    EXPECT_EQ(bytes(a + a), "abab");
    EXPECT_EQ(bytes('x' + a), "xab");
    EXPECT_EQ(bytes("xy" + a), "xyab");
    EXPECT_EQ(bytes(a), "ab");
}

TEST(refstring, equality)
{
    EXPECT_TRUE(refstring("abc") == refstring("abc"));
    EXPECT_FALSE(refstring("abc") == refstring("abd"));
    const char b1[] = {'a', 0, 'b'};
    EXPECT_FALSE(refstring(b1, 3) == refstring("a")); // lengths differ
    EXPECT_TRUE(refstring("abc").equals("abc"));
    EXPECT_FALSE(refstring("abc").equals("ab"));
}

TEST(refstring, atpointsintothetext)
{
    refstring s("abc");
    EXPECT_EQ(*s.at(1), 'b');
    EXPECT_EQ(s.at(0), s.c_str());
}

TEST(refstring, readwords)
{
    // Reading skips leading blanks, takes the word and swallows one blank behind it. The last word
    // ends at the end of input, which sets eof but not fail; only the next read, finding no word,
    // fails.
    std::istringstream in("  abc def");
    refstring a, b, c;
    in >> a;
    EXPECT_EQ(bytes(a), "abc");
    EXPECT_TRUE(in.good());
    EXPECT_EQ(in.peek(), 'd'); // the blank after abc was consumed
    in >> b;
    EXPECT_EQ(bytes(b), "def");
    EXPECT_TRUE(in.eof());
    EXPECT_FALSE(in.fail());
    in >> c;
    EXPECT_EQ(c.length(), 0u);
    EXPECT_TRUE(in.fail());
    EXPECT_TRUE(in.eof());
}

TEST(refstring, readfailedprefixleavestargetunchanged)
{
    // Skipping blanks reaches the end before any word starts, so the read fails before it touches
    // the target. A stream that had already failed behaves the same way.
    std::istringstream in("   ");
    refstring t("keep");
    in >> t;
    EXPECT_TRUE(in.fail());
    EXPECT_TRUE(in.eof());
    EXPECT_EQ(bytes(t), "keep");

    std::istringstream bad("word");
    bad.setstate(std::ios::failbit);
    bad >> t;
    EXPECT_EQ(bytes(t), "keep");
}

TEST(refstring, readwithoutskipws)
{
    // The blanks before a word are skipped even with noskipws set: the first read passes two
    // spaces and a tab, the second the newline left over from the pair.
    std::istringstream in("  \tabc\n\nxyz");
    in >> std::noskipws;
    refstring a, b, c;
    in >> a;
    EXPECT_EQ(bytes(a), "abc");
    in >> b;
    EXPECT_EQ(bytes(b), "xyz");
    EXPECT_TRUE(in.eof());
    EXPECT_FALSE(in.fail());

    // With noskipws the stream's own check doesn't look for input, so it passes on an empty stream
    // and the target is cleared before the read fails.
    std::istringstream end("");
    end >> std::noskipws;
    refstring t("keep");
    end >> t;
    EXPECT_TRUE(end.fail());
    EXPECT_TRUE(end.eof());
    EXPECT_EQ(t.length(), 0u); // the prefix passed: the target gets the empty word
}

TEST(refstring, readlongword)
{
    std::string word(1000, 'w');
    // Changing letters make a lost, repeated or swapped stretch visible, which a run of one letter
    // would hide.
    for (size_t i = 0; i < word.size(); i++)
        word[i] = static_cast<char>('a' + i % 26);
    std::istringstream in(word + " tail");
    refstring s;
    in >> s;
    EXPECT_EQ(bytes(s), word);
    in >> s;
    EXPECT_EQ(bytes(s), "tail");
}
