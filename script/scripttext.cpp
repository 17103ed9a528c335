// Text actions: splitting into numbered variables, replacing, measuring,
// URL and HTML encoding, HTML to plain text, past dates and random numbers.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <time.h>
#include <vector>

#include "core/htmlescape.h"
#include "core/urlcodec.h"
#include "script/argpattern.h"
#include "script/mimeencode.h"
#include "script/scriptactions.h"
#include "script/scriptengine.h"

namespace {

// Splits an action's call text into arguments with a scanf-style pattern, expands the arguments
// through the engine and stores the result in script variables. Most actions write to the variable
// named by their first argument, which is used as written and not expanded. The two splitting
// actions instead fill the variables 1, 2, 3 and so on, then put the count in # and in the
// selection entry of the current loop depth. Every action returns 0, so a script sees the outcome
// only through the variables.
std::vector<refstring> fields(const char* text, const char* pattern)
{
    std::vector<refstring> f;
    argpattern(text, pattern, f);
    return f;
}

// Only CR LF pairs become LF; a CR standing alone stays. Going through c_str also ends the text at
// its first NUL.
std::string withoutcr(const refstring& text)
{
    return std::string(text.replace("\r\n", "\n").c_str());
}

// Sets variable n to the field with trailing blanks removed.
void setfield(scriptengine& e, int n, std::string fieldtext)
{
    while (!fieldtext.empty() && fieldtext.back() == ' ')
        fieldtext.pop_back();
    e.setvar(refstring(std::to_string(n).c_str()), refstring(fieldtext.c_str()));
}

} // namespace

// Each separator character is used once in turn and the last one repeats. With separators ":;" the
// text "a: b;c" gives a, b and c, and # is 3. Numbered variables above the count are not cleared
// here, so values from an earlier, longer split can remain.
int splitaction(scriptengine& e, const char* text)
{
    auto f = fields(text, "split(%255[^,], %1023[^)])");
    std::string separators = e.prepared(f[0]).c_str();
    std::string input = withoutcr(e.prepared(f[1]));
    size_t which = 0;
    char separator = separators.empty() ? '\0' : separators[0];
    int count = 0;
    int n = 1;
    bool found = false;
    std::string field;
    for (size_t i = 0; i < input.size(); i++) {
        if (separator == '\0' || input[i] != separator) {
            field += input[i];
            continue;
        }
        found = true;
        setfield(e, n++, field);
        count++;
        field.clear();
        if (which + 1 < separators.size())
            separator = separators[++which];
        // Tests the separator chosen for the next field, not the one just matched. When the next
        // one is a blank, blanks must stay in the input because they delimit fields, so two in a
        // row produce an empty field.
        if (separator != ' ')
            while (i + 1 < input.size() && isspace((unsigned char)input[i + 1]))
                i++;
    }
    // Text without a separator always yields one field, even when empty, while an empty rest after
    // a separator is not counted: "a:" split at ":" gives 1.
    if (!field.empty() || !found) {
        setfield(e, n, field);
        count++;
    }
    e.setvar("#", formatnumber(count));
    e.selections[e.loopdepth].splitcount = count & 255; // one byte, as split loops read it
    return 0;
}

// Splits at a whole word, so "x and y" split at "and" gives x and y: setfield drops the blank
// before the word and the loop below skips those after it. Unlike splitaction, empty input gives a
// count of 0 and sets no numbered variable.
int wsplitaction(scriptengine& e, const char* text)
{
    bool nocase = strncmp(text, "wspliti(", 8) == 0;
    auto f = fields(text, nocase ? "wspliti(%255[^,], %1023[^)]" : "wsplit(%255[^,], %1023[^)]");
    std::string word = e.prepared(f[0]).c_str();
    std::string input = withoutcr(e.prepared(f[1]));
    int count = 0;
    int n = 1;
    std::string field;
    for (size_t i = 0; i < input.size();) {
        // An empty word matches nowhere: the text stays one field.
        bool match = !word.empty() && input.size() - i >= word.size() &&
                     (nocase ? strncasecmp(input.c_str() + i, word.c_str(), word.size()) == 0
                             : input.compare(i, word.size(), word) == 0);
        if (!match) {
            field += input[i++];
            continue;
        }
        setfield(e, n++, field);
        count++;
        field.clear();
        i += word.size();
        while (i < input.size() && isspace((unsigned char)input[i]))
            i++;
    }
    if (!field.empty()) {
        setfield(e, n, field);
        count++;
    }
    e.setvar("#", formatnumber(count));
    e.selections[e.loopdepth].splitcount = count & 255; // one byte, as split loops read it
    return 0;
}

int replaceaction(scriptengine& e, const char* text)
{
    auto f = fields(text, "replace($%255[^,], %1023[^,], %255[^,], %255[^)]");
    refstring from = e.prepared(f[2]);
    refstring value = e.prepared(f[1]);
    // An empty search text leaves the value as it is, and the target variable is still set.
    e.setvar(f[0], from.isempty() ? value : value.replace(from.c_str(), e.prepared(f[3]).c_str()));
    return 0;
}

int strlenaction(scriptengine& e, const char* text)
{
    auto f = fields(text, "strlen($%255[^,], %255[^)]");
    e.setvar(f[0], formatnumber((double)e.prepared(f[1]).length()));
    return 0;
}

int urlencodeaction(scriptengine& e, const char* text)
{
    auto f = fields(text, "urlencode($%255[^,], %255[^)]");
    e.setvar(f[0], urlencode(e.prepared(f[1])));
    return 0;
}

int htmlencodeaction(scriptengine& e, const char* text)
{
    auto f = fields(text, "htmlencode($%255[^,], %255[^)]");
    e.setvar(f[0], htmlescape(e.prepared(f[1])));
    return 0;
}

int htmlaltaction(scriptengine& e, const char* text)
{
    auto f = fields(text, "htmlalt($%255[^,], %255[^)]");
    e.setvar(f[0], refstring(htmltotext(e.prepared(f[1]).c_str()).c_str()));
    return 0;
}

int fdateaction(scriptengine& e, const char* text)
{
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    auto f = fields(text, "fdate($%255[^,], %1023[^)]");
    double days = strtod(e.prepared(f[1]).c_str(), nullptr);
    // Written as a negated range test so that NaN, which fails both comparisons, also falls back
    // to 0. The bounds keep days * 86400 below about 8.64e11, well inside int64_t.
    if (!(days > -1e7 && days < 1e7))
        days = 0; // out of any calendar: today
    // Fractions count: 1.5 takes off 129600 seconds. A negative number gives a future date.
    time_t t = (time_t)(e.now() - (int64_t)(days * 86400));
    struct tm u {};
    gmtime_r(&t, &u);
    char buf[64];
    snprintf(buf, sizeof buf, "%d-%s-%d", u.tm_mday, months[(u.tm_mon % 12 + 12) % 12], u.tm_year + 1900);
    e.setvar(f[0], buf);
    return 0;
}

int randaction(scriptengine& e, const char* text)
{
    auto f = fields(text, "rand($%255[^,], %1023[^)]");
    long n = strtol(e.prepared(f[1]).c_str(), nullptr, 10);
    // rand() % n is 0 to n - 1, so adding 1 gives 1 to n: for 6, the results run from 1 to 6. Text
    // that is not a number reads as 0 and takes the "0" branch, which also keeps n from being a
    // zero divisor.
    e.setvar(f[0], n < 1 ? refstring("0") : refstring(std::to_string(rand() % n + 1).c_str()));
    return 0;
}
