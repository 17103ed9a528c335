// The one pattern matcher of the system: host and address lists, routes,
// newsgroup patterns, file patterns and IMAP LIST/LSUB mailbox patterns.
//
// Pattern characters: * any run (with the limited retry the configuration
// files rely on), ? one character, # one digit, ! one letter, @ a run of
// digits, $ a run of letters, \ takes the next character literally. With
// `literal` on, only * and \ keep their meaning. With `nocase` on, both sides
// are compared through toupper.
#pragma once

// 1 when the subject matches the pattern, else 0; a null subject or pattern
// never matches. nocase and literal: non-zero = on.
int wildcardmatch(const char* subject, const char* pattern, int nocase, int literal);

// wildcardmatch with nocase on and literal off: host lists, routes,
// newsgroup patterns, the web server.
int wildcardmatchnocase(const char* subject, const char* pattern);
