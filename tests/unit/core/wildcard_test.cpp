#include "core/wildcard.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct row {
    const char* subject;
    const char* pattern;
    int nocase;
    int literal;
    int expect;
};

void runtable(const row* rows, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        const row& r = rows[i];
        SCOPED_TRACE(std::string("subject '") + (r.subject ? r.subject : "(null)") + "' pattern '" +
                     (r.pattern ? r.pattern : "(null)") + "' nocase " + std::to_string(r.nocase) + " literal " +
                     std::to_string(r.literal));
        EXPECT_EQ(wildcardmatch(r.subject, r.pattern, r.nocase, r.literal), r.expect);
    }
}

} // namespace

TEST(wildcard, partedgecases)
{
    const row rows[] = {
        // A star matches everything, also nothing; the empty pattern only nothing.
        {"", "*", 0, 0, 1},
        {"anything at all", "*", 0, 0, 1},
        {"", "", 0, 0, 1},
        {"a", "", 0, 0, 0},
        {"", "a", 0, 0, 0},
        {"a.txt", "*.txt", 0, 0, 1},
        {"a.b.txt", "*.txt", 0, 0, 1},
        {"a.txt.bak", "*.txt", 0, 0, 0},
        {"ba", "*a", 0, 0, 1},
        {"bab", "*a", 0, 0, 0},
        {"aXbYc", "a*b*c", 0, 0, 1},
        {"a.txt", "*.t?t", 0, 0, 1},
        // Subject used up, rest of the pattern begins with * @ or $.
        {"abc", "abc*xyz", 0, 0, 1},
        {"abc", "abc@", 0, 0, 1},
        {"abc", "abc$", 0, 0, 1},
        {"x5y", "x#y", 0, 0, 1},
        {"xay", "x#y", 0, 0, 0},
        {"xay", "x!y", 0, 0, 1},
        {"x5y", "x!y", 0, 0, 0},
        {"id", "id@", 0, 0, 1},
        {"id1", "id@", 0, 0, 1},
        {"id123", "id@", 0, 0, 1},
        {"id12.z", "id@.z", 0, 0, 1},
        {"mail.log", "MAIL.*", 1, 0, 1},
        {"mail.log", "MAIL.*", 0, 0, 0},
        // Literal: only * and \ keep their meaning.
        {"a?c", "a?c", 0, 1, 1},
        {"abc", "a?c", 0, 1, 0},
        {"abbbc", "a*c", 0, 1, 1},
        {"ac", "a*c", 0, 1, 1},
        {"*", "\\*", 0, 0, 1},
        {"a", "\\*", 0, 0, 0},
        {"", "\\*", 0, 0, 0},
        {"*", "\\*", 0, 1, 1},
        {"a", "\\*", 0, 1, 0},
        {"a*b", "a\\*b", 0, 1, 1},
        {"axb", "a\\*b", 0, 1, 0},
    };
    runtable(rows, std::size(rows));
}

TEST(wildcard, nullnevermatches)
{
    EXPECT_EQ(wildcardmatch(nullptr, "*", 0, 0), 0);
    EXPECT_EQ(wildcardmatch("a", nullptr, 0, 0), 0);
    EXPECT_EQ(wildcardmatch(nullptr, nullptr, 1, 1), 0);
    EXPECT_EQ(wildcardmatchnocase(nullptr, ""), 0);
}

TEST(wildcard, classesandruns)
{
    const row rows[] = {
        {"a", "?", 0, 0, 1},
        {"", "?", 0, 0, 0},
        {"ab", "?", 0, 0, 0},
        {"a1b22c", "a@b@c", 0, 0, 1},
        {"abc", "a@bc", 0, 0, 1}, // an empty run of digits
        {"aXYZ9", "a$9", 0, 0, 1},
        {"a9", "a$9", 0, 0, 1},
        {"ABc", "$", 0, 0, 1},
        {"AB1", "$", 0, 0, 0},
        {"1", "#", 0, 0, 1},
        {"12", "#", 0, 0, 0},
        {"\\", "\\\\", 0, 0, 1},
        {"a\\b", "a\\\\b", 0, 0, 1},
        {"a#b", "a\\#b", 0, 0, 1},
        {"a1b", "a\\#b", 0, 0, 0},
        {"?", "\\?", 0, 0, 1},
        {"x", "\\?", 0, 0, 0},
        {"?", "\\?", 0, 1, 1},
        // Case folding applies to both sides and to literal comparison.
        {"INBOX.Sent", "inbox.*", 1, 1, 1},
        {"Inbox", "INBOX", 1, 0, 1},
        {"Inbox", "INBOX", 0, 0, 0},
        {"A.TXT", "*.txt", 1, 0, 1},
        {"news.Comp.Lang", "news.*.lang", 1, 0, 1},
        {"192.168.1.7", "192.168.1.*", 1, 0, 1},
        {"192.168.10.7", "192.168.1.*", 1, 0, 0},
        {"host.example.com", "*.example.com", 1, 0, 1},
        {"example.com", "*.example.com", 1, 0, 0},
        // Literal turns the classes into plain characters outside a star.
        {"a#", "a#", 0, 1, 1},
        {"a5", "a#", 0, 1, 0},
        {"a!", "a!", 0, 1, 1},
        {"a@", "a@", 0, 1, 1},
        {"a1", "a@", 0, 1, 0},
        {"a$", "a$", 0, 1, 1},
    };
    runtable(rows, std::size(rows));
}

// Behaviour the Part declares and that configuration files and clients rely
// on, although a plain glob would answer otherwise.
TEST(wildcard, declaredquirks)
{
    const row rows[] = {
        // After a star, a run that stops at punctuation returns to the main
        // loop for good: later mismatches are final, no further retry.
        {"ab-ab.c", "*ab.c", 0, 0, 0},
        {"ba-a.x", "*a.x", 0, 0, 0},
        {"abab.c", "*ab.c", 0, 0, 0},
        // ... while a run stopping at a letter or digit is retried.
        {"xa.ba.c", "*a.c", 0, 0, 1},
        {"xabc", "*abc", 0, 0, 1},
        {"ababc", "*abc", 0, 0, 1},
        // The end check looks only at the first character left in the pattern.
        {"abc", "abc@xyz", 0, 0, 1},
        {"abc", "abc$q", 0, 0, 1},
        {"abc", "abc*q", 0, 0, 1},
        {"", "@", 0, 0, 1},
        {"", "$#!", 0, 0, 1},
        {"abc", "abc?", 0, 0, 0},
        {"abc", "abc#", 0, 0, 0},
        // ... also with literal on, where @ and $ otherwise match themselves.
        {"abc", "abc@", 0, 1, 1},
        {"abc", "abc$", 0, 1, 1},
        // @ and $ take every digit or letter there is; nothing is given back.
        {"id11", "id@1", 0, 0, 0},
        {"ba", "$a", 0, 0, 0},
        // Inside a star's run ? is a plain character: *? needs a real question mark...
        {"ab", "*?", 0, 0, 0},
        {"a?", "*?", 0, 0, 1},
        // ... unless the run stops at it, which hands it back to the main loop.
        {"xab", "*a?", 0, 0, 1},
        // A star followed by @ or $: the scan runs to the end, the end check matches.
        {"abc", "*@", 0, 0, 1},
        {"abc", "*$", 0, 0, 1},
        // # and ! keep their class meaning inside a star even with literal on.
        {"a5", "*#", 0, 1, 1},
        {"a#", "*#", 0, 1, 0},
        {"1b", "*!", 0, 1, 1},
        {"5", "*5", 0, 1, 1},
        // A backslash inside a star's run is compared as itself.
        {"a*", "*\\*", 0, 0, 0},
        {"a\\*", "*\\*", 0, 0, 1},
        // An escape that ends the pattern never matches a character.
        {"a", "a\\", 0, 0, 0},
        {"x", "\\", 0, 0, 0},
        {"", "\\", 0, 0, 0},
        {"abc", "abc\\*", 0, 0, 0},
    };
    runtable(rows, std::size(rows));
}

TEST(wildcard, nocaseform)
{
    EXPECT_EQ(wildcardmatchnocase("Mail.LOG", "mail.*"), 1);
    EXPECT_EQ(wildcardmatchnocase("a?c", "a?c"), 1);
    EXPECT_EQ(wildcardmatchnocase("abc", "a?c"), 1); // literal is off
    EXPECT_EQ(wildcardmatchnocase("x", "y"), 0);
}
