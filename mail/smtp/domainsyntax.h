// domainsyntax: the domain of a mail address as RFC 5321 writes it (section
// 4.1.2 Domain, 4.1.3 address literal), before any comparison or routing.
#pragma once

#include <string>

// True for a Domain (labels of letters, digits, '-' and '_', no '-' at either
// end of a label, at most 255 characters) or an address literal
// ("[192.0.2.1]", "[IPv6:2001:db8::1]"). A trailing dot is taken off first.
bool checkdomain(std::string& domain);

// True when `domain` is an address literal ("[...]").
bool isaddressliteral(const std::string& domain);

// The address an address literal names ("192.0.2.1", "2001:db8::1"); the
// domain itself when it is none.
std::string literaladdress(const std::string& domain);
