// Textual forms of IMAP4: command arguments, mailbox names between the
// client's INBOX and the store's "inbox", and the one writer of strings in
// replies (quoted when the text is printable 7-bit, else a literal).
#pragma once

#include <cstdint>
#include <string>

#include "core/refstring.h"

// Longest argument a command takes; a longer one is refused, never cut.
constexpr int imapmaxargument = 1023;

// Takes the next argument from `position` and moves it past the argument and
// the white space after it. An argument that begins with `quote` runs to the
// next unescaped `end` (with the double quote a backslash takes the next
// character literally); any other runs to white space. Answers 1 with the
// token, 0 when no argument is left, -1 when it is longer than
// imapmaxargument bytes (position then stays).
int imapnextarg(refstring& token, const char*& position, char quote = '"', char end = '"');

// The literal announced at the end of `text`: "{n}" (the client waits for a
// "+") or "{n+}" (its bytes follow at once), blanks after it ignored. True
// with its size, its form and the offset of its '{'; false when there is
// none or n is no decimal number within 64 bits.
bool imapliteral(const std::string& text, uint64_t& size, bool& synchronizing, size_t& start);

// True when `text` holds, before offset `end` and outside quoted strings, a
// word beginning with '{' (a literal that is not one, or one not at the
// line's end): such a line is BAD.
bool strayliteral(const std::string& text, size_t end);
// Where a literal that follows `text` stands: the top-level argument it
// belongs to (counted from 1 after `words` command words), whether it is
// inside a parenthesised list or brackets, and inside brackets.
void literalplace(const std::string& text, int words, int& argument, bool& nested, bool& inbrackets);
// Words in a command word ("UID FETCH" has two).
int wordcount(const char* text);

// A leading and a trailing double quote left out (only when it begins with one).
refstring& imapunquote(refstring& out, const refstring& text);
// "INBOX" and "INBOX/..." (any case) become "inbox" and "inbox/...".
refstring& imapmailboxin(refstring& out, const refstring& name);
// "inbox" and "inbox/..." (any case), also after the first '/' of a '#'
// name, become "INBOX" and "INBOX/...".
refstring& imapmailboxout(refstring& out, const refstring& name);
// A backslash before every double quote and every backslash.
refstring& imapquote(refstring& out, const refstring& text);
// Upper-cases in place; answers text.
char* strupper(char* text);
// The number in decimal.
refstring& numbertext(refstring& out, unsigned long number);
// Every byte complemented (a key that sorts in reverse), up to the first 0 byte.
refstring& reversekey(refstring& out, const refstring& key);

// Appends `text` as an IMAP string: between double quotes with '"' and '\'
// escaped when every byte is printable 7-bit, else as a literal ("{n}" CR LF
// and the bytes). NUL bytes, which no IMAP4rev1 string may hold, are left out.
void imapstring(std::string& out, const char* text, size_t length);
inline void imapstring(std::string& out, const refstring& text)
{
    imapstring(out, text.c_str(), text.length());
}
// As imapstring, but NIL for the empty text.
void imapnstring(std::string& out, const refstring& text);
