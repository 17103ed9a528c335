/*
 * Wraps one libldap handle in blocking calls for connecting, binding and searching. connect stores
 * host and port, and open turns them into a URI, sets the options and makes the connection; bind
 * keeps its name and password. Those kept values let bind and search rebuild a connection that was
 * lost, each repeating its own work at most once. The handle is set only after a complete connect,
 * and TLS where asked, and is null at all other times. Calls leave the library's code in
 * resultcode, while errortext is written by connect and open alone.
 */
#include "script/ldapconnection.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <sys/time.h>

#include <lber.h>
#include <ldap.h>

namespace {

LDAP* ld(void* handle)
{
    return static_cast<LDAP*>(handle);
}

bool startsnocase(const char* text, const char* prefix)
{
    return strncasecmp(text, prefix, strlen(prefix)) == 0;
}

// Splits milliseconds into seconds and microseconds: 2500 gives 2 and 500000. Both callers test
// for more than 0 first, which keeps the two parts from being negative.
timeval totimeval(int64_t milliseconds)
{
    timeval tv{};
    tv.tv_sec = (time_t)(milliseconds / 1000);
    tv.tv_usec = (suseconds_t)(milliseconds % 1000) * 1000;
    if (tv.tv_sec == 0 && tv.tv_usec == 0)
        tv.tv_usec = 1000;
    return tv;
}

// A host name or address that can stand in a URI as it is.
bool plainhost(const std::string& h)
{
    if (h.empty() || h.size() > 255)
        return false;
    // The colon is let through for IPv6 addresses. Characters such as '/', '?', '@' and blanks are
    // refused, so the host can't add further parts to the URI built from it.
    for (char c : h)
        if (!isalnum((unsigned char)c) && c != '.' && c != '-' && c != '_' && c != ':')
            return false;
    return true;
}

bool validport(const std::string& p)
{
    // Five digits at most keep strtol far from overflow, and signs and blanks are refused here.
    // The range test then takes "65535" but not "0" or "65536".
    if (p.empty() || p.size() > 5 || p.find_first_not_of("0123456789") != std::string::npos)
        return false;
    long n = strtol(p.c_str(), nullptr, 10);
    return n > 0 && n < 65536;
}

std::string bracketed(const std::string& h)
{
    // A colon marks an IPv6 address, which a URI needs in brackets to tell it from the port: "::1"
    // becomes "[::1]".
    return h.find(':') != std::string::npos ? "[" + h + "]" : h;
}

} // namespace

int ldapentrylist::dropfront()
{
    if (pairs.empty())
        return 0;
    pairs.pop_front();
    return 1;
}

ldapconnection::~ldapconnection()
{
    close();
}

std::string ldapconnection::escapefiltervalue(const char* data, size_t length)
{
    static const char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(length);
    for (size_t i = 0; i < length; i++) {
        unsigned char c = (unsigned char)data[i];
        // The two halves of the byte index the hex digits: '*' is 0x2a, so it becomes "\2a". The
        // length is passed in, so a zero byte is escaped like the others and doesn't end the
        // value.
        if (c == '*' || c == '(' || c == ')' || c == '\\' || c == 0) {
            out += '\\';
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += (char)c;
        }
    }
    return out;
}

void ldapconnection::close()
{
    if (handle)
        ldap_unbind_ext_s(ld(handle), nullptr, nullptr);
    handle = nullptr;
}

int ldapconnection::connect(const refstring& hostname, const refstring& porttext)
{
    close();
    // Host and port are stored, not just used, because bind calls open again with them when the
    // server has gone away.
    host = hostname;
    port = porttext.isempty() ? refstring("389") : porttext;
    resultcode = 0;
    errortext = "";
    return open();
}

int ldapconnection::open()
{
    std::string h = host.c_str();
    std::string uri;
    bool starttls = false;
    // With a URI the separate port is ignored; only the URI's own port counts.
    if (startsnocase(h.c_str(), "ldap://") || startsnocase(h.c_str(), "ldaps://")) {
        LDAPURLDesc* d = nullptr;
        if (ldap_url_parse(h.c_str(), &d) != LDAP_URL_SUCCESS || !d) {
            errortext = "not an LDAP URI";
            resultcode = LDAP_PARAM_ERROR;
            return 0;
        }
        bool tls = strcasecmp(d->lud_scheme, "ldaps") == 0;
        bool unknowncritical = false;
        for (char** e = d->lud_exts; e && *e; e++) {
            // A leading '!' marks a critical extension and is skipped before the names are
            // compared. With ldaps a StartTLS extension is accepted but changes nothing, since TLS
            // is already in use.
            const char* x = *e[0] == '!' ? *e + 1 : *e;
            if (strcasecmp(x, "StartTLS") == 0 || strcasecmp(x, "X-StartTLS") == 0)
                starttls = !tls;
            else if (*e[0] == '!')
                unknowncritical = true;
        }
        // Name and port are copied because ldap_free_urldesc releases the parsed parts before the
        // checks below use them.
        std::string name = d->lud_host ? d->lud_host : "";
        int number = d->lud_port;
        // Only scheme, host and port: base, scope and filter come from the script.
        uri = std::string(tls ? "ldaps" : "ldap") + "://" + bracketed(name);
        if (number > 0)
            uri += ":" + std::to_string(number);
        ldap_free_urldesc(d);
        if (unknowncritical || !plainhost(name)) {
            errortext = unknowncritical ? "unknown critical extension in the LDAP URI" : "no host in the LDAP URI";
            resultcode = LDAP_PARAM_ERROR;
            return 0;
        }
    } else {
        std::string p = port.c_str();
        if (!plainhost(h) || !validport(p)) {
            errortext = "not a host name and port";
            resultcode = LDAP_PARAM_ERROR;
            return 0;
        }
        uri = "ldap://" + bracketed(h) + ":" + p;
    }

    LDAP* l = nullptr;
    // This only prepares the handle; the server is first contacted further down, once the options
    // are set.
    int rc = ldap_initialize(&l, uri.c_str());
    if (rc != LDAP_SUCCESS || !l) {
        resultcode = rc;
        errortext = ldap_err2string(rc);
        return 0;
    }
    // StartTLS is an extended operation of version 3, so the version has to be set before it.
    int version = LDAP_VERSION3;
    ldap_set_option(l, LDAP_OPT_PROTOCOL_VERSION, &version);
    // The script names its server; referrals would send our bind elsewhere.
    ldap_set_option(l, LDAP_OPT_REFERRALS, LDAP_OPT_OFF);
    if (timelimitms > 0) {
        timeval tv = totimeval(timelimitms);
        // The first option bounds the wait for the network connection, the second the wait for
        // answers in the synchronous calls.
        ldap_set_option(l, LDAP_OPT_NETWORK_TIMEOUT, &tv);
        ldap_set_option(l, LDAP_OPT_TIMEOUT, &tv);
    }
    int demand = LDAP_OPT_X_TLS_DEMAND;
    ldap_set_option(l, LDAP_OPT_X_TLS_REQUIRE_CERT, &demand);
    if (!cafile.isempty())
        ldap_set_option(l, LDAP_OPT_X_TLS_CACERTFILE, cafile.c_str());
    int client = 0;
    // The new TLS context is built from the options set so far, so this must stay after the
    // certificate demand and the CA file. The 0 asks for a client context.
    ldap_set_option(l, LDAP_OPT_X_TLS_NEWCTX, &client);

    // Connecting now, and not at the first bind, lets an unreachable server or a failed TLS
    // handshake show up as a failed connect.
    rc = starttls ? ldap_start_tls_s(l, nullptr, nullptr) : ldap_connect(l);
    if (rc != LDAP_SUCCESS) {
        resultcode = rc;
        char* detail = nullptr;
        ldap_get_option(l, LDAP_OPT_DIAGNOSTIC_MESSAGE, &detail);
        errortext = refstring(ldap_err2string(rc)) + (detail && *detail ? refstring(": ") + detail : refstring(""));
        if (detail)
            ldap_memfree(detail);
        // handle isn't set yet, so close() wouldn't release this one.
        ldap_unbind_ext_s(l, nullptr, nullptr);
        return 0;
    }
    handle = l;
    return 1;
}

bool ldapconnection::bind(const refstring& name, const refstring& password, int retry)
{
    // Both are kept before anything can fail, since search uses them to bind again after a lost
    // connection.
    bindname = name;
    bindpassword = password;
    if (!handle) {
        resultcode = LDAP_SERVER_DOWN;
        return false;
    }
    berval cred;
    // The library takes a non-const pointer but only reads the password. The length goes with it,
    // so the value isn't cut at a zero byte.
    cred.bv_val = const_cast<char*>(password.c_str());
    cred.bv_len = password.length();
    resultcode = ldap_sasl_bind_s(ld(handle), name.isempty() ? nullptr : name.c_str(), LDAP_SASL_SIMPLE, &cred,
                                  nullptr, nullptr, nullptr);
    // The second bind runs with retry 0, so a server that keeps dropping the connection can't
    // cause endless recursion. When open fails, its own code remains in resultcode.
    if (retry && resultcode == LDAP_SERVER_DOWN) {
        close();
        if (!open())
            return false;
        return bind(name, password, 0);
    }
    return resultcode == LDAP_SUCCESS;
}

int ldapconnection::search(std::vector<ldapentrylist>& result, const refstring& filter, const refstring& attribute,
                           const refstring& base, int retry)
{
    if (!handle)
        return 0;
    // libldap wants the attribute names as an array ended by a null pointer.
    char* one[2] = {const_cast<char*>(attribute.c_str()), nullptr};
    timeval tv{};
    timeval* limit = nullptr;
    if (timelimitms > 0) {
        tv = totimeval(timelimitms);
        limit = &tv;
    }
    LDAPMessage* answer = nullptr;
    resultcode = ldap_search_ext_s(ld(handle), base.c_str(), LDAP_SCOPE_SUBTREE,
                                   filter.isempty() ? nullptr : filter.c_str(), attribute.isempty() ? nullptr : one,
                                   0, nullptr, nullptr, limit, LDAP_NO_LIMIT, &answer);
    // Any code but success drops the whole answer: when a size limit is exceeded, the entries that
    // did arrive are freed and not returned.
    if (resultcode != LDAP_SUCCESS) {
        if (answer)
            ldap_msgfree(answer);
        // bind finds the server gone as well and reconnects, because it's given retry 1. The
        // repeated search gets 0, so there is no third attempt.
        if (retry && resultcode == LDAP_SERVER_DOWN && bind(bindname, bindpassword, 1))
            return search(result, filter, attribute, base, 0);
        return 0;
    }
    int count = 0;
    for (LDAPMessage* e = ldap_first_entry(ld(handle), answer); e; e = ldap_next_entry(ld(handle), e)) {
        ldapentrylist entry;
        BerElement* ber = nullptr;
        for (char* a = ldap_first_attribute(ld(handle), e, &ber); a; a = ldap_next_attribute(ld(handle), e, ber)) {
            if (berval** values = ldap_get_values_len(ld(handle), e, a)) {
                // An attribute with three values gives three pairs under the same name; one
                // without values gives none.
                for (berval** v = values; *v; v++)
                    entry.append(refstring(a), refstring((*v)->bv_val, (unsigned)(*v)->bv_len));
                ldap_value_free_len(values);
            }
            ldap_memfree(a);
        }
        // The 0 frees only the cursor: its buffer belongs to the answer, which ldap_msgfree
        // releases later.
        if (ber)
            ber_free(ber, 0);
        // An entry without attributes is added as an empty list, so the count equals the number of
        // lists appended.
        result.push_back(std::move(entry));
        count++;
    }
    ldap_msgfree(answer);
    return count;
}

int ldapconnection::unbind()
{
    if (!handle)
        return 0;
    close();
    return 1;
}
