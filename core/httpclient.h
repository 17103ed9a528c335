// httpclient: fetches one URL at a time over HTTP/1.0 (GET, or POST of
// URL-encoded form fields), optionally through a proxy, with Basic
// authorization sent after a challenge, cookies kept between the requests of
// one object, and 302 redirects followed (at most 10). The body goes to a
// file; `fetch` answers it as a string. Failures are a short text beginning
// with a status number (500 for failures of the client itself).
//
// `httpsclient` speaks TLS for "https" URLs, verifying the server's
// certificate against the system trust store and its host name; through a
// proxy it tunnels with CONNECT first.
//
// One object is used by one thread at a time.
#pragma once

#include <cstdint>
#include <string>

#include "core/lists.h"
#include "core/refstring.h"

class clientsocket;
class tlsclientconnection;

struct httpcookie {
    refstring domain;
    refstring path;
    refstring namevalue; // "name=value"
    refstring expires;   // recorded, not applied
};

// The cookie jar, newest first.
class cookielist : public linkedlist<httpcookie> {
public:
    cookielist() = default;
};

class cookielistiter : public listiter<httpcookie> {
public:
    explicit cookielistiter(linkedlist<httpcookie>& l) : listiter(l) {}
};

class httpclient {
public:
    static constexpr int maxredirects = 10;

    httpclient();
    virtual ~httpclient();
    httpclient(const httpclient&) = delete;
    httpclient& operator=(const httpclient&) = delete;

    // Virtual operations in slot order.
    // Called about once a second: non-zero to go on, 0 to cancel. secondsleft
    // is -1 while unknown. The base answers 1.
    virtual int progress(int percent, long secondsleft);
    // Called after the connection is made (and, through a proxy for https,
    // after the tunnel is open): non-zero to go on. The base answers 1.
    virtual int onconnect(const refstring& scheme);

    // Later requests go through this proxy (empty host: direct).
    void setproxy(const refstring& host, const refstring& port);
    // Stores base64 of user ":" password; sent only after a 401 from the
    // scheme, host and port of the URL given to fetchtofile (never from a
    // redirect target elsewhere), and then only to that origin.
    void setauthorization(const refstring& user, const refstring& password);
    // Appends "&" (when not first) and urlencodeform(name) "=" urlencodeform(value).
    void addformfield(const refstring& name, const refstring& value);
    // Empties the extra header lines, the User-Agent line included.
    void clearheaders();
    // Appends text (each line ended by the caller with CR LF).
    void addheader(const refstring& text);

    // Writes the response body to `filename`. Answers 1 for a 2xx response
    // received whole; 0 for a status outside 200..299 or a redirect target
    // that does not parse (the body received is in the file); -1 on failure
    // (errortext says why): no connection, write error, cancel, a stall, a
    // read error or a body shorter than its Content-Length.
    int fetchtofile(const char* url, const char* filename, int post);
    // The body as text (CR LF becomes LF), or the error text when
    // fetchtofile answered -1. Answers what fetchtofile answered.
    int fetch(refstring& out, const char* url, int post);

    // The user's proxy from the environment (https_proxy for https, else
    // http_proxy; "http://host:port/" or "host:port"), unless no_proxy lists
    // the host or is "*". Outputs untouched and 0 when none.
    static int getproxysettings(refstring& host, refstring& port, const char* scheme = "http",
                                const char* targethost = "");

    // Blank to '+', each of  " # % & ' + / < >  to %XX; other bytes unchanged.
    static refstring urlencodeform(const refstring& text);

    // Fields.
    clientsocket* connection;     // owned; a tlsclientconnection in httpsclient
    int status = 0;               // code of the last status line (0 before one)
    refstring proxyhost;
    refstring proxyport;
    refstring authorization;      // base64 of user:password; empty: none
    refstring formdata;
    refstring headerlines;        // starts as "User-Agent: Harrowin-LIB\r\n"
    cookielist cookies;
    char errortext[256];
    int stopflag = 0;
    int sendauthorization = 0;    // set by a 401 for `authorigin`
    refstring authorigin;         // "scheme://host:port" that asked for authorization
    refstring fetchorigin;        // origin of the URL given to fetchtofile; only it may ask
    int stallseconds = 300;       // no data for longer than this fails the request
    // The host of the request in progress (for certificate name checks).
    refstring targethost;
    // Every request head sent and every response head line received, in
    // turn, with the credentials of Authorization lines masked; only the
    // newest `maxexchangelog` bytes are kept.
    refstring exchangelog;
    static constexpr unsigned maxexchangelog = 65536;

protected:
    int request(const refstring& scheme, const refstring& host, const refstring& port,
                const refstring& path, const char* filename, int post, int redirects);
    int fail(const char* format, const char* a = "", const char* b = "");
    void logexchange(const std::string& text);
    // Opens a CONNECT tunnel through the proxy to host:port: 1 or 0.
    int opentunnel(const refstring& host, const refstring& port);
};

class httpsclient : public httpclient {
public:
    httpsclient();
    ~httpsclient() override;
    // "https": client handshake with verification of the server (trust
    // store, host name); every other scheme answers 1.
    int onconnect(const refstring& scheme) override;

    tlsclientconnection* tls; // same object as `connection`
};
