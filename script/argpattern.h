// The small pattern reader of the script language: scanf-style patterns over
// one text, returning strings, never writing into fixed buffers.
//
// Pattern elements:
//   white space      skips any amount of white space in the text (also none)
//   %[*][W]s         skips white space, then reads up to W non-blank characters
//   %[*][W][set]     reads up to W characters of the set ("[^...]" negated); no skip
//   other character  must equal the next character of the text
// W is the field's width (no width: unlimited); '*' reads without storing.
// A field that reads nothing, or a literal that does not match, ends the
// parse: that field and every later one stay empty.
#pragma once

#include <vector>

#include "core/refstring.h"

// Reads `text` by `pattern`; `fields` gets one entry per stored field (empty
// when not read). Answers the number of stored fields that were read.
int argpattern(const char* text, const char* pattern, std::vector<refstring>& fields);

// The same for patterns whose fields must all be present: true when every
// stored field was read.
bool argmatch(const char* text, const char* pattern, std::vector<refstring>& fields);
