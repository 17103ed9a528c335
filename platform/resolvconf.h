// The system's name servers: the first two IPv4 "nameserver" lines of
// /etc/resolv.conf (IPv6 and malformed entries are skipped).
#pragma once

#include <string>

// Reads `path`. When the file cannot be opened answers false and leaves both
// outputs unchanged; otherwise sets primary and alternate (each "" when the
// file names fewer servers) and answers true.
bool readnameservers(const std::string& path, std::string& primary, std::string& alternate);

// readnameservers("/etc/resolv.conf", ...).
bool systemnameservers(std::string& primary, std::string& alternate);
