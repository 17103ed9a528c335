// File helpers of the pages.
#pragma once

#include <string>

// Copies every byte of `source` to `destination` ('\' becomes '/' in both),
// which is replaced whole (written aside, synced, renamed). 1, or 0 when the
// source cannot be read or the copy cannot be written (nothing changed).
int copyfile(const std::string& source, const std::string& destination);

bool fileexists(const std::string& path);
