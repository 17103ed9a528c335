// The alias names the system's reverse host look-up gives for an address.
#pragma once

#include <string>
#include <vector>

// Empty for an empty or malformed address and when the look-up fails.
std::vector<std::string> reversealiases(const std::string& dottedaddress);
