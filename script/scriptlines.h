// A .wds file cut into logical lines: continuation lines joined, comment
// lines dropped, ends trimmed, leading white space skipped. Loops and blocks
// move through the result by index.
#pragma once

#include <string>
#include <vector>

#include "core/refstring.h"

// Cuts the text of a script file into logical lines. A last physical line
// without its line feed is not taken (nor a continued line it would end).
void splitscriptlines(const std::string& text, std::vector<refstring>& lines);

// Reads and cuts the file; false when it cannot be opened or read (lines
// then stays empty).
bool loadscriptlines(const refstring& path, std::vector<refstring>& lines);
