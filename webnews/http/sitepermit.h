// sitepermit: the web configuration's PERMIT and EXCLUDE decision for the
// peer of a session, shared by the web server and the port forwarder.
#pragma once

#include <string>

class session;

// Looks the peer up under "<form>/=PERMIT" for each form in turn, then
// (unless a "<form>/=EXCLUDEFIRST" of forms 1 to count-1 is set, or of
// form 0 when it is the only one) under
// "<form>/=EXCLUDE": 1 when some permit list names it and no exclude list
// does. Peers are named by their address and by the part of their host
// name after its first '.'.
int sitepermits(session& s, const std::string* forms, int count);
