// ldapconnection: the script engine's access to an LDAP directory (protocol
// version 3 through libldap): connect, a simple bind, a subtree search whose
// entries come back as lists of (attribute, value) pairs.
//
// The host is a plain name (ldap:// on the given port, 389 when none) or an
// LDAP URI: "ldaps://host[:port]", or "ldap://host[:port]/????!StartTLS"
// (the StartTLS extension, critical or not, is always required here). TLS
// verifies the server's certificate and name against the CA file when one
// is set, else the system's store; a failed TLS start fails the connect,
// never falling back to plain text. Every call waits at most the time limit.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "core/refstring.h"

// The attributes of one directory entry: one pair per value of each
// attribute, in the order the server sent them.
class ldapentrylist {
public:
    virtual ~ldapentrylist() = default;
    void append(const refstring& name, const refstring& value) { pairs.emplace_back(name, value); }
    // Removes the head pair: 1, or 0 when the list is empty.
    int dropfront();
    std::deque<std::pair<refstring, refstring>> pairs;
};

class ldapconnection {
public:
    ldapconnection() = default;
    virtual ~ldapconnection();
    ldapconnection(const ldapconnection&) = delete;
    ldapconnection& operator=(const ldapconnection&) = delete;

    // Opens the connection (and TLS where the host asks for it): 1, or 0
    // when the host text is not usable, the server cannot be reached or TLS
    // fails (`errortext` says why).
    int connect(const refstring& host, const refstring& port);
    // Simple bind (empty name: anonymous). With retry, a server that went
    // away is reconnected and bound once more. True when the server accepted.
    bool bind(const refstring& name, const refstring& password, int retry);
    // Subtree search from `base`: every attribute, or only `attribute` when
    // it is not empty; an empty filter finds every entry. Appends one list
    // per entry and answers their number; 0 without a connection or on any
    // error code (kept in `resultcode`). With retry a lost server is bound
    // again with the kept name and the search made once more.
    int search(std::vector<ldapentrylist>& result, const refstring& filter, const refstring& attribute,
               const refstring& base, int retry);
    // Closes the connection: 1, or 0 when there was none.
    int unbind();

    // Longest wait of one call in milliseconds; 0 or less: the library's default.
    void settimelimit(int64_t milliseconds) { timelimitms = milliseconds; }
    // CA certificates in PEM form that TLS trusts instead of the system's store.
    void setcafile(const refstring& path) { cafile = path; }
    bool connected() const { return handle != nullptr; }

    // A value made safe for an assertion value of a search filter: '*',
    // '(', ')', '\' and NUL as a backslash and two hex digits (RFC 4515).
    static std::string escapefiltervalue(const char* data, size_t length);

    int resultcode = 0;
    refstring errortext;

private:
    int open();
    void close();

    void* handle = nullptr;   // LDAP*, kept out of this header
    refstring host, port, bindname, bindpassword, cafile;
    int64_t timelimitms = 0;
};
