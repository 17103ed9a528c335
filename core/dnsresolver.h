// dnsresolver: finds the mail host of a domain over one TCP connection to a
// name server. For each type in the order MX, AAAA, A, ANY it asks until an
// answer holds an MX record or an A record gives an address (or ANY was
// asked), and picks the MX host with the lowest preference above the
// caller's floor.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "core/netsocket.h"
#include "core/refstring.h"

class dnsresolver : public clientsocket {
public:
    // Query types, asked in this order.
    enum { typemx = 15, typeaaaa = 28, typea = 1, typeany = 255 };
    // Asked only through queryrecords.
    enum { typeptr = 12 };

    dnsresolver();
    ~dnsresolver() override;

    // Connects to the name server (name or dotted address) on `port`
    // (callers pass "53"): 1, or the negative error of clientsocket::connect.
    using clientsocket::connect;

    // The chosen MX host (without its final dot) or dotted address, in
    // `result` until the next query; null for none. `floor` is the preference
    // already tried (-1 admits every one); on return it holds the chosen MX
    // preference, or 65535 when no MX host was chosen; it is left unchanged
    // when the sequence ended without an answer. `ttl` gets the time to live
    // of the last answer record read.
    // Null at once when not connected, or for a domain with an empty label or
    // a label above 63 bytes, or one whose query does not fit 512 bytes.
    // A failed write or read, a reply shorter than announced, a reply whose id
    // or question does not match, or a malformed reply closes the connection
    // and answers null.
    const char* query(const refstring& domain, int32_t& floor, uint32_t& ttl);

    // Every MX record of the domain in one MX question: (preference, host
    // without its final dot) sorted by preference, those of equal preference
    // in the order of the answer; a null MX gives the empty host. `ttl` gets
    // the smallest time to live among them. Answers their count: 0 when the
    // answer holds none (no address look-up is made; see query), -1 when not
    // connected or the exchange failed as in query (the connection closed).
    int queryallmx(const refstring& domain, std::vector<std::pair<uint16_t, refstring>>& out, uint32_t& ttl);

    // Every record of `type` in one question, in the order of the answer: an
    // A record as a dotted address, a PTR record as a name without its final
    // dot (other types are skipped). Answers their count: 0 for none or a
    // name error (servfail tells a failing server apart), -1 when not
    // connected or the exchange failed as in query (the connection closed).
    int queryrecords(const refstring& name, uint16_t type, std::vector<refstring>& out);

    // Closes the connection when it is open; 1.
    int disconnect() override;

    char namebuffer[256];   // MX host name being assembled
    char result[256];       // the answer of the last query
    // 1 when the last query or queryallmx got a reply whose code says the
    // server could not answer (server failure, refused...): nothing is known
    // of the domain, which is not the same as a name without records.
    int servfail = 0;
};

// The system's name servers (first two IPv4 "nameserver" lines of
// /etc/resolv.conf). When the file cannot be read both outputs are left
// unchanged; otherwise each is set ("" when not named).
void getsystemnameservers(refstring& primary, refstring& alternate);
