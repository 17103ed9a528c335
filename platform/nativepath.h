// Paths at the file-system boundary. Configured and stored paths may use '\'
// (they were written for another system); on this one '/' separates.
#pragma once

#include <string>

// Turns every '\' into '/'.
std::string nativepath(const std::string& path);
