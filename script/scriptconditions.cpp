// The condition of an if or elseif line: one test, tried against the forms
// in a fixed order; the first form whose fields can all be read decides.
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <time.h>
#include <vector>

#include "script/argpattern.h"
#include "script/scriptengine.h"

namespace {

// Decides the test of one if or elseif line. condition tries each form's pattern through fits,
// which leaves the fields in a shared vector, then works out the left-hand value and compares it.
// anyword walks the word lists of begins and contains, and limitwith reads the limits of size and
// age. Some tests also change the script's variables, whatever their outcome. matched tells the
// caller whether any form could read the line, which a plain false does not show.
constexpr size_t maxword = 1023;

bool same(const refstring& s, const char* text)
{
    return strcmp(s.c_str(), text) == 0;
}

// Walks a begins/contains word list; answers true as soon as `test` accepts a word.
template <typename F> bool anyword(const std::string& list, F test)
{
    size_t pos = 0;
    for (;;) {
        // Quoted and bare pieces that touch form one word, and separators inside quotes belong to
        // it: a"b c"d gives "ab cd". An unclosed quote takes the rest of the list.
        std::string word;
        while (pos < list.size() && list[pos] != ',' && !isspace((unsigned char)list[pos])) {
            if (list[pos] == '"') {
                size_t close = list.find('"', pos + 1);
                size_t end = close == std::string::npos ? list.size() : close;
                word.append(list, pos + 1, end - pos - 1);
                pos = close == std::string::npos ? list.size() : close + 1;
            } else
                word += list[pos++];
        }
        // A longer word is cut, so only its first 1023 characters are tested.
        if (word.size() > maxword)
            word.resize(maxword);
        // The test comes before the check for the end, so an empty list, or one that starts with a
        // separator, offers one empty word. Later runs of separators are skipped whole: "a,,b"
        // gives just "a" and "b".
        if (test(word))
            return true;
        while (pos < list.size() && (list[pos] == ',' || isspace((unsigned char)list[pos])))
            pos++;
        if (pos >= list.size())
            return false;
    }
}

// Limit with a one-letter unit suffix (upper case only).
int64_t limitwith(const refstring& text, char u1, int64_t m1, char u2, int64_t m2, char u3, int64_t m3)
{
    // The last character picks the multiplier: with the size units "10K" gives 10240. Any other
    // ending, "k" included, leaves the number as read.
    int64_t value = leadinginteger(text.c_str());
    char last = text.isempty() ? 0 : text.c_str()[text.length() - 1];
    if (last == u1)
        value *= m1;
    else if (last == u2)
        value *= m2;
    else if (last == u3)
        value *= m3;
    return value;
}

} // namespace

bool scriptengine::condition(const char* line, int& matched)
{
    static const char* const prefixes[] = {"if", "elseif"};
    std::vector<refstring> f;
    // Tries the form with both opening words. After a success f holds that form's fields, so a
    // branch must read them before fits is called again.
    auto fits = [&](const char* rest) {
        for (const char* prefix : prefixes) {
            std::string pattern = std::string(prefix) + rest;
            if (argmatch(line, pattern.c_str(), f))
                return true;
        }
        return false;
    };
    matched = 1;

    // begins and contains
    bool begins = fits(" %255s begins {%[^}]} then");
    // When begins has fitted, the second call is skipped and f keeps its fields.
    if (begins || fits(" %255s contains {%[^}]} then")) {
        const refstring& part = f[0];
        refstring value;
        bool address = false;
        if (same(part, "header.subject"))
            value = getheader("subject");
        else if (same(part, "header.return-path"))
            value = getvar("RETURN-PATH"), address = true;
        else if (same(part, "header.from"))
            value = getheader("from"), address = true;
        else if (same(part, "header.replyto"))
            value = getheader("reply-to"), address = true;
        else if (same(part, "header.to"))
            value = getheader("to"), address = true;
        else if (same(part, "header.cc"))
            value = getheader("cc"), address = true;
        else if (same(part, "header.date"))
            value = getheader("date");
        else if (same(part, "header.content-type") || same(part, "header.mime") || same(part, "body.mimetype"))
            value = getheader("content-type");
        else if (same(part, "body.text")) {
            loadmessage(messagepath, user, domain, 1, 0);
            value = messagetext;
        } else if (same(part, "body.attachment.mime"))
            value = getvar("~");
        else if (same(part, "body.attachment.data"))
            value = getvar("=");
        else
            value = prepared(part);
        if (address)
            setaddressvars(value);
        // p and the address variables are set before the list is expanded, so the words can refer
        // to the value under test. They stay set when the test fails.
        setvar("p", value);
        std::string list = expandvars(f[1]).c_str();
        const char* v = value.c_str();
        // The word's length limits the comparison, so an empty word fits every value. For
        // contains, an empty word fits only a value that is not empty.
        if (begins)
            return anyword(list, [&](const std::string& w) { return strncasecmp(v, w.c_str(), w.size()) == 0; });
        return anyword(list, [&](const std::string& w) {
            return w.empty() ? *v != 0 : stristr(v, w.c_str()) != nullptr;
        });
    }

    // in(list file)
    if (fits(" %255s in(%255[^)]) then")) {
        // A left side that is neither a listed name nor starts with "$" makes the test false, yet
        // the line still counts as matched.
        const refstring& part = f[0];
        refstring value;
        if (same(part, "header.return-path") || same(part, "return-path"))
            value = getvar("RETURN-PATH");
        else if (same(part, "header.from") || same(part, "from"))
            value = getheader("from");
        else if (same(part, "header.replyto") || same(part, "replyto"))
            value = getheader("reply-to");
        else if (part.c_str()[0] == '$')
            value = expandvars(part);
        else
            return false;
        refstring list;
        refstring path = scriptpath(rootdir, prepared(f[1]));
        if (!path.isempty())
            readlist(list, path);
        // E is read back right after this call, so the two steps must keep their order.
        setaddressvars(value);
        refstring address = getvar("E");
        // Without an address to look for, the answer is whether the list holds any text.
        if (address.isempty())
            return !list.isempty();
        return stristr(list.c_str(), address.c_str()) != nullptr;
    }

    // size
    if (fits(" size %255s %255s then")) {
        refstring limittext = expandvars(f[1]);
        // The limit is in bytes: "2M" gives 2097152. Both comparisons are strict, so a message of
        // exactly that size is neither under nor over.
        uint32_t limit = (uint32_t)limitwith(limittext, 'K', 1024, 'M', 1048576, 'G', 1073741824);
        if (same(f[0], "<") || same(f[0], "less"))
            return bytecount < limit;
        if (same(f[0], ">") || same(f[0], "over"))
            return bytecount > limit;
        return false;
    }

    // age
    if (fits(" age %255s %255s then")) {
        // tzset has to run first, as it sets the global timezone, the seconds west of UTC, used on
        // the next line.
        tzset();
        int64_t age = now() + (int64_t)timezone - parsemaildate(getheader("date"));
        // Limits are in seconds, so "2H" is 7200; M means minutes here, not the 1048576 of size.
        int64_t limit = limitwith(expandvars(f[1]), 'M', 60, 'H', 3600, 'D', 86400);
        if (same(f[0], "<") || same(f[0], "less"))
            return age < limit;
        if (same(f[0], ">") || same(f[0], "over"))
            return age > limit;
        return false;
    }

    // "verifies" names no test: such a line reads as a comparison with an
    // unknown operator below, which is false.

    if (fits(" %255s is %255s then"))
        return prepared(f[0]).isempty();
    // Like the is form above, this only asks whether the left side is empty; the word on the right
    // is read but not used. Both must stand before the general comparison, whose three-word
    // pattern would take the same line and find no such operator.
    if (fits(" %255s not %255s then"))
        return !prepared(f[0]).isempty();

    // comparisons, the right-hand side quoted or a word
    if (fits(" %255s %255s \"%255[^\"]\" then") || fits(" %255s %255s %255s then")) {
        // The quoted pattern is tried first so that the right side may contain spaces. Both sides
        // are lowered, so the comparison ignores case.
        refstring left = prepared(f[0]);
        refstring right = prepared(f[2]);
        refstring op = prepared(f[1]);
        left.lower();
        right.lower();
        int order;
        // Numbers are compared only when both sides start with a digit: 10 is then above 9, while
        // as text "10" sorts before "9". "-5" starts with a sign and is compared as text.
        if (isdigit((unsigned char)left.c_str()[0]) && isdigit((unsigned char)right.c_str()[0])) {
            double a = strtod(left.c_str(), nullptr), b = strtod(right.c_str(), nullptr);
            order = a < b ? -1 : a > b ? 1 : 0;
        } else {
            order = strcmp(left.c_str(), right.c_str());
        }
        const char* o = op.c_str();
        if (!strcmp(o, "="))
            return order == 0;
        if (!strcmp(o, "<>"))
            return order != 0;
        if (!strcmp(o, "<"))
            return order < 0;
        if (!strcmp(o, "<="))
            return order <= 0;
        if (!strcmp(o, ">"))
            return order > 0;
        if (!strcmp(o, ">="))
            return order >= 0;
        return false;
    }

    // A single word is compared as written, without expansion, and must be exactly "true" in lower
    // case.
    if (fits(" %255s then"))
        return same(f[0], "true");

    // No form could read the line, so the caller can tell this from a test that failed.
    matched = 0;
    return false;
}
