// httpsession: the web server side of one accepted connection. The HTTP
// listener makes one per connection: onstart (TLS at once on the HTTPS
// port), then oninput once per request, ondone. Every connection, TLS
// included, is owned by an event loop (httploop.h), which runs each request
// once its whole head is buffered.
//
// Files: httpsession.cpp (life cycle, input buffer, response heads, end of a
// request), httprequest.cpp (request line and header lines, framing),
// httpresolve.cpp (sites, users, directories and access rules),
// languagesuffix.cpp, httpstatic.cpp (what a resolved GET, HEAD or POST
// gets: redirect, file, ranges, 404), httplisting.cpp (directory listings),
// httpput.cpp (PUT and DELETE), accesslog.cpp (the access-log line),
// rootdirs.cpp (the document roots each thread keeps open),
// tunnel.cpp (CONNECT), proxyforward.cpp (the forwarding proxy and its
// copies in proxycache.cpp); in the loops' mode bodyintake.cpp (bodies
// taken in before a pool run), pooloutput.cpp (a pool run's answer handed
// to the loop) and answersource.cpp (its producer handed to the loop).
//
// Framing: the loop buffers input until a whole request head is there
// (bounded: 8,191 bytes a line, 100 header lines, 64 KiB in all); one call
// of oninput then reads that head and answers it, and its body is taken in
// (by the loop, before a pool run) or dropped, so that no request is ever
// taken from a body. A head that breaks the rules is answered with a fixed
// page and the connection closes.
//
// Files are opened once, beneath their document root (openat2), and served
// from that descriptor: a symlink or rename can not lead outside the root
// between the check and the read.
#pragma once

#include <fcntl.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <utility>
#include <vector>

#include "core/session.h"
#include "webnews/http/headscan.h"
#include "webnews/http/rootdirs.h"
#include "script/scriptengine.h"

class configfile;
class mailstore;

class httpsession : public session {
public:
    // Bounds of a request head.
    static constexpr size_t maxline = 8191;         // bytes of one line with its line end
    static constexpr int maxheaders = 100;
    static constexpr size_t maxhead = 64 * 1024;
    // A body the server does not want is read and dropped up to this size;
    // a larger one closes the connection after the answer.
    static constexpr uint64_t maxdiscard = 64 * 1024;
    // Bodies up to this size are sent in the write of their head.
    static constexpr uint64_t smallbody = 16 * 1024;
    // More byte ranges than this get the whole file.
    static constexpr size_t maxranges = 16;

    httpsession(mailstore* liststore, configfile* configuration, uint32_t socketflags, char terminatorbyte);
    ~httpsession() override;

    // Session base onstart, TLS on the HTTPS port (0 when that fails: the
    // connection is closed), the script engine bound. Answers 1.
    int onstart() override;
    // One request: 1 to go on, 0 to end the session, -1 when no request
    // line could be read (peer gone, idle timeout).
    int oninput() override;
    // The session base's ondone. Answers 1.
    int ondone() override;
    // How long a new connection may take to send its first head.
    int firstheadseconds() const { return headseconds; }
    // The connection came in on HTTPS_PORT: TLS from its first byte.
    bool onhttpsport();

    // --- request record (reset at every request line but keepalive, busy, tlson) ---
    int keepalive = 0;
    int ishead = 0, ispost = 0, isput = 0, isdelete = 0, isoptions = 0, istrace = 0, isconnect = 0, isget = 0;
    int busy = 0;
    int tlson = 0;
    int isrange = 0;
    int nocache = 0, nostore = 0;
    int upgradetls = 0, connectionupgrade = 0;
    int isproxy = 0;
    std::string method;             // the request line's method word as sent
    std::string url;                // request target as sent; resolution may append an index name
    std::string version;            // "HTTP/0.9" when the request line has none
    std::string contenttype;        // up to the first ';'
    std::string host, port;
    std::string authscheme, credentials;
    std::string loginname, password; // Basic credentials as sent (never logged)
    std::string user;               // set only once a password check passed
    std::string referer, useragent, cookie, acceptlanguage, ifmodifiedsince;
    std::string range;              // Range value after its '=' ("0-" when none)
    std::string contentrange;       // Content-Range value after its unit word
    std::string connecthost, connectport;
    std::string proxyheaders;
    std::map<std::string, std::string> headermap; // "HTTP_" + NAME -> value; a later line replaces
    uint64_t contentlength = 0;
    uint64_t bytesin = 0, bytesout = 0;
    uint32_t requestcount = 0;
    int64_t starttime = 0;          // monotonic milliseconds at the request line
    double versionnumber = 0.9;
    int status = 0;

    // --- resolution results ---
    std::string scriptpath, scriptname, querytext, pathinfo;
    std::string docroot, userhome;
    std::string filepath, dirpath;  // docroot + "/" + relpath
    std::string relpath;            // the target below docroot ("" is docroot itself)
    std::string docrooturl;         // the URL path docroot answers to ("" for the site's root)
    std::vector<std::string> segments; // the decoded URL path, without empty and "." segments
    uint64_t filesize = 0;
    time_t filetime = 0;
    long filetimensec = 0;          // the nanoseconds of filetime (entity tags)
    int fileexists = 0, direxists = 0;
    int incgibin = 0, isgateway = 0, isisapi = 0, isscript = 0, isnph = 0, isssi = 0, dirlistok = 0;
    int gatewayallowed = 0;         // a gateway may run for this target (SSI exec too)
    std::string ssicgiroot;         // the CGI root of the request's site
    int userrequest = 0;            // the path began with "/~" and a user root served it
    int indexfound = 0;             // an index file of the directory was found: redirect to it
    int rangeheader = 0;            // a Range header in bytes was given
    int rootfd = -1;                // docroot, open for the request (rootref holds it)
    std::shared_ptr<const rootdir> rootref;
    int targetfd = -1;              // the file or directory found, opened beneath docroot
    bool targetkept = false;        // targetfd is the thread's (openfiles): never closed here

    // The script engine of script pages, made at the first page: most
    // connections never run one, and it is large to make.
    scriptengine& engine();

    // Decisions of resolution (httpresolve.cpp): 1 to serve the request
    // (the fields above filled), 0 when it was answered here; in loop mode
    // also resolvepenalty or resolveinpool.
    int resolve();
    // "-" and a language tag when a variant of `directory` exists for the
    // client's Accept-Language among the LANG tags, else "".
    std::string languagesuffix(const std::string& directory);
    // For an entry ending in '@': entry + the host without its prefix
    // ("/=PREFIX", else "www.") equals the account, case ignored.
    bool matchprefixedaccount(const std::string& entry, const std::string& account);
    // Splits decoded Basic credentials at their first ':'; false (both
    // untouched) when there is none.
    static bool decodebasic(const std::string& creds, std::string& name, std::string& secret);

    // The access-log line of the request in the LOGFILEFORMAT format, under lock 12.
    void logaccess();

    // Milliseconds of the monotonic clock (request times).
    static int64_t monotonicms();
    // Reason text of a status code, upper case as the fixed pages show it.
    static const char* reasonof(int code);
    // The fixed page of a status: "<html><head><title>404 NOT FOUND</title>...".
    static std::string fixedpage(int code);

protected:
    // --- input (httpsession.cpp) ---
    // 1 and one line without its line end; 0 when the peer closed or went
    // quiet; -1 when the line is longer than maxline.
    int readheadline(std::string& line, size_t limit);
    // Up to `count` body bytes into `buffer`: buffered bytes first, then one
    // read. 0 at the end of the stream.
    int readbody(char* buffer, size_t count);
    // Reads and drops what is left of the body when it is small; otherwise
    // the connection closes after the answer.
    void finishbody();
    uint64_t bodyleft = 0;
    // The client sent "Expect: 100-continue" and waits for our word before
    // its body: "100 Continue" goes out at the first read of the body.
    int continuepending = 0;
    // While a head is read: when it must be complete (monotonic ms), so a
    // peer that sends it a byte or a line at a time holds its place no
    // longer than HTTPHEADTIMEOUT; 0 otherwise. A new connection's first
    // head is timed from the accept, later ones from their first byte.
    int64_t headdeadline = 0;
    int headseconds = 20;

    // --- output (httpsession.cpp) ---
    // Sends every byte; false when the connection failed.
    bool sendall(const char* data, size_t length, bool more = false);
    bool sendall(const std::string& data, bool more = false) { return sendall(data.data(), data.size(), more); }
    // Copies `count` bytes of the open file from `offset` to the peer.
    bool sendfiledata(int fd, uint64_t offset, uint64_t count);
    // Status line, Server and Date (first response), the Connection line.
    std::string headstart(int code, const char* reason = nullptr);
    // A complete answer with a fixed page (and extra head lines).
    void sendfixed(int code, const std::string& extralines = "");
    // Access line; closes the connection when keep-alive is off; busy cleared.
    void endrequest();
    // Ends the connection: at once, or in a pool run once the loop has
    // written what the run answered.
    void endconnection();
    // Answers a broken request head and ends the connection.
    int refuse(int code);
    // CONNECT at the end of its head (tunnel.cpp): for an admitted client, a
    // byte tunnel to an allowed target. Answers 1 when the loop takes over
    // the relay (upstream connected, its answer queued), else 0: the
    // session ends once its answer is out.
    int tunnel();

    // --- the forwarding proxy (proxyforward.cpp) ---
    // At a request line (not CONNECT): 1 when an admitted client's absolute
    // "http://" or "https://" URL goes upstream; a URL naming this server
    // gets its path as the target instead.
    int isproxyrequest();
    // A loop does not look a name up: whether the URL's host is this server
    // is settled in the pool, which serves its path itself when it is.
    int proxylookup = 0;
    std::string lookuphost, lookuppath;
    void settleproxylookup();
    // Relays one request and its answer (`headers`: the client's lines to
    // forward, ended); 1 when an answer reached the client, 0 when an error
    // answer was sent or the relay broke. `hascontentlength` is set when the
    // answer's end was known (the connection may stay open).
    int forwardproxy(const std::string& headers, int& hascontentlength);
    // The rest of the answer (`left` bytes, or to its end) from the
    // upstream socket, which the loop reads as the client does: 1, or 0 when
    // the relay broke.
    int handupstream(tlsconnection& remote, bool haslength, uint64_t left);
    // 1 when a usable committed copy of the target exists, with its date.
    int checkproxycache(time_t& datetime, std::string& datetext);
    // Sends the committed copy (a HEAD request its head only): 1, or 0 when
    // it was missing or broken (removed).
    int getproxycache();
    std::string proxyhost, proxyport; // upstream server
    std::string forwardtarget;        // after the method on the upstream request line
    std::string proxyauthority;       // host[:port] of the absolute URL: the upstream Host
    int proxyhttps = 0;               // the URL began with "https://"
    // At a session's end: the proxy-cache purge, by one session an hour.
    void purgeproxycache();
    // The TLS server handshake on this connection; on failure the
    // connection closes and 0 is answered.
    int enabletls();
    // RFC 2817: the 101 answer, then TLS; earlier input is dropped.
    int upgradetotls();

    // --- request reading (httprequest.cpp) ---
    // Starts a request from its request line: 1, or a status to refuse with.
    int startrequest(const std::string& line);
    // One header line: 0, or a status to refuse with.
    int headerline(const std::string& line);
    void resetrecord();
    // Framing state of the head being read.
    int headercount = 0;
    int hostseen = 0;
    int contentlengthseen = 0;
    int transferencoding = 0;       // 0 none, 1 chunked, 2 other codings
    uint64_t contentlengthvalue = 0;

    // --- serving (httpstatic.cpp, httplisting.cpp, httpput.cpp) ---
    void serveget();
    void servefile();
    void servelisting();
    void serveput();
    void servedelete();
    std::string contenttypeof(const std::string& path);
    // The value of a request header by its map key ("HTTP_IF_RANGE"), or null.
    const std::string* headervalue(const char* key) const;
    // The decoded path, each segment encoded again, '/'-separated.
    std::string encodedpath() const;
    // The found file's descriptor becomes `fd`; the one before is closed
    // unless the thread keeps it.
    void settarget(int fd, bool kept);
    void closetarget();

    // Gateways (httpgateway.cpp): `head` holds the head lines the session
    // prepared (Server and Date on the first response, the TLS
    // advertisement), `path` the resolved target; each answers 1 when it
    // served the request, setting `hascontentlength` when its response
    // carried a Content-Length (else the connection closes after it), and
    // 0 when it served nothing (the request is then answered 404).
    void servegateway();
    int runCGI(const std::string& head, const std::string& path, int& hascontentlength);
    int CallISAPI(const std::string& head, const std::string& path, int& hascontentlength);
    int runscript(const std::string& head, const std::string& path, int& hascontentlength);

    // --- server-side includes (ssi.cpp) ---
    static constexpr int maxincludedepth = 16;
    static constexpr size_t maxssipage = 16 * 1024 * 1024;
    // Sends the page with its directives carried out.
    void servessi();
    // One line (line feed included) processed onto `out`; false when the
    // page grew past maxssipage.
    bool ssi(std::string& out, const std::string& line, int depth);
    // A program's output for #exec: all of it (cgimode 0) or its body.
    std::string ssiexec(const std::string& program, int cgimode);
    // Every line of a file processed onto `out`.
    bool ssifile(std::string& out, const std::string& path, int depth);
    std::string timeformat = "%c";

    // --- CGI programs (cgiprogram.cpp) ---
    // The program's absolute path, its directory and the argv that runs it
    // (interpreter words, the path); false when the path has no extension.
    bool cgicommand(const std::string& path, std::string& program, std::string& directory,
                    std::vector<std::string>& argv);
    // The child's whole environment: a fixed base and the CGI variables.
    std::vector<std::string> cgienvironment(const std::string& program);
    // The CGI variables alone (program and extension gateways), in order.
    std::vector<std::pair<std::string, std::string>> cgivariables(const std::string& program);
    // Next body bytes for a child's input (0 at the end of the body).
    size_t cgibody(char* buffer, size_t count);
    // A program's standard input, made of the whole body before it starts,
    // so that no program waits on its client nor takes a cut body for a
    // whole one: the spool file itself, a pipe holding a small body, or
    // /dev/null (-2). 1 with `fd` set (the caller closes what is not the
    // spool file); 0 when the body was cut short; -1 when it could not be kept.
    int cgiinput(int& fd);
    // Hands the program's output (or the proxy's upstream socket) to the
    // loop: the rest of the answer goes as the client reads.
    void handsource(int fd, pid_t child, uint64_t left, bool lengthknown);
    // The 500 answer of a gateway that could not run, with no prepared lines.
    void gatewayfailed();
    // Set by cancel (time limit, shutdown): the running child is ended.
    std::atomic<int> gatewaycancel{0};

public:
    // Ends a running gateway (called from the listener's thread).
    void cancel() override;

protected:

    // Resolution helpers (httpresolve.cpp).
    int findsymbol(const std::string& key, std::string& value);
    int permitted(const std::string& vhost, const std::string& vuser, const std::string& vdir);
    // "~user" and the first directory of a path's segments (a lone segment
    // with a dot is a file); true when the path is a user's ("/~name").
    static bool keyparts(const std::vector<std::string>& segs, std::string& username, std::string& vuser,
                         std::string& vdir);
    // Whether a client without credentials would get the file at the URL
    // path (segments split at '/'): false where it would get 401 or 403.
    bool openwithoutcredentials(const std::string& urlpath);
    // Before a password is checked: true once the request holds its check
    // slot. On a loop thread it answers false: with penaltyms set when the
    // address must wait, else with checkinpool set (the pool checks; counted
    // on its way, checkadmitted, only when the body is all here). In the
    // pool it takes the slot, or answers false with penaltyms set (the loop
    // waits and runs the request again) or with `abandoned` set (the client
    // went away meanwhile: the session is stopped, nothing is checked).
    bool passwordstep();
    int checkinpool = 0;
    int checkadmitted = 0;
    int abandoned = 0;
    // A failed check: counted and logged; its answer is held back (a
    // connection of a loop: by a hold on its output, also in the pool).
    void passwordfailed();
    int authenticate(const char* keyword, const std::string* keys, int& authrequired, int& xauthok);
    int lookuptarget();
    void probeindex(const std::string& vhost, const std::string& vuser, const std::string& vdir);
    int probeindexfile(const std::string& name);
    void scriptkind();

private:
    // Input as it arrived; grows up to maxbuffered while a head and a small
    // body gather, and is let go while the connection is idle.
    std::vector<char> inbuf;
    size_t inbegin = 0, inend = 0;
    static constexpr size_t inbufstart = 4096;
    static constexpr size_t maxbuffered = maxhead + 2 * maxline + maxdiscard;
    int fill();
    // Makes room at the buffer's end (moves what is left, grows it up to
    // maxbuffered); false when it is full.
    bool roomforinput();
    int plainsocket() const { return !tlsactive(); }
    // Read by cancel from the listener's thread.
    std::atomic<scriptengine*> pageengine{nullptr};
    // A file the loop sends pieces of: one descriptor, however many pieces
    // name it, closed with the last of them (pooloutput.cpp). For a pool
    // run's answer that waits on disk, `address` holds a share of what may
    // wait there (core/peershares.h): taken as bytes are written, given back
    // (and their space freed) as they go out.
    struct outfile {
        int fd = -1;
        std::string address;
        std::atomic<uint64_t> written{0}; // bytes taken from the share
        uint64_t sent = 0;                // given back (the loop's)
        uint64_t freed = 0;               // space let go up to here (the loop's)
        explicit outfile(int descriptor) : fd(descriptor) {}
        outfile(const outfile&) = delete;
        outfile& operator=(const outfile&) = delete;
        ~outfile();
        // Its bytes up to `end` have left it (copied out: never sent by
        // sendfile, whose pages in the socket would lose what is freed).
        void sentupto(uint64_t end);
        bool freesspace() const { return !address.empty(); }
    };
    // Answers waiting for the socket to take them in loop mode: bytes, or a
    // piece of a file.
    struct outpiece {
        std::string bytes;
        size_t done = 0;
        std::shared_ptr<outfile> file;
        uint64_t offset = 0, count = 0;
        // A piece of a file the caller may close first: a descriptor of its
        // own; false when it could not be duplicated.
        bool setfile(int from, uint64_t at, uint64_t length);
    };
    std::deque<outpiece> outq;
    void clearout();
    bool queuebytes(const char* data, size_t length);
    // A pool run's answer on its way to the loop (pooloutput.cpp): pieces in
    // memory up to handmemory bytes, past that in one unnamed file within
    // its address's share of what waits on disk (diskshare, and the whole
    // process's diskshare times processshares), taken by the loop in order.
    // Past both the producer waits for its client: it hands its descriptor
    // to the loop (a program's output, the proxy's upstream) or, in process
    // (an extension, a script page), waits until the loop took what is in
    // memory.
    static constexpr size_t handmemory = 256 * 1024;
    static constexpr uint64_t processshares = 2;
    struct handover {
        std::mutex guard;
        std::condition_variable room; // the loop took what was in memory, or gave up
        std::deque<outpiece> pieces;
        size_t memory = 0;          // bytes of the pieces in memory
        std::shared_ptr<outfile> file;
        uint64_t fileend = 0;
        bool closed = false;        // the loop gave up on the connection
        bool notified = false;      // the loop has been told of pieces it has yet to take
    };
    handover handed;
    // 1 while a pool thread runs the request: its answer goes to `handed`,
    // and its input comes from the buffer and the spool file alone.
    int poolrun = 0;
    // What poolput did with the bytes: all taken; the connection failed;
    // taken, but past what may wait (only with `handing`): the producer
    // stops and hands its descriptor to the loop (handsource).
    enum putresult { putdone, putfailed, putfull };
    putresult poolput(const char* data, size_t length, bool handing = false);
    // One piece of at most handmemory bytes.
    putresult poolputpiece(const char* data, size_t length, bool handing);
    bool poolputfile(int fd, uint64_t offset, uint64_t count);
    void clearhanded();
    // The rest of a request from `from` on (fromhead: a head just read; the
    // pool runs a handed-off one from where the loop stopped).
    int dispatch(int from);
    // In loop mode, work that may block goes to the pool from `from`.
    int defer(int from);
    bool blocksbeforeresolve() const;
    bool blocksafterresolve() const;
    // Output is held until then (monotonic ms): the delay of a failed login.
    // Set by a pool thread, read by the loop.
    std::atomic<int64_t> holduntil{0};
    void holdoutputfor(uint32_t ms) { holduntil = monotonicms() + ms; }
    // HEAD on a script page or an extension: it runs, and of its output
    // only its head goes out (where the scan of that head stands; 0: every
    // write goes out).
    enum { linestart = 1, withinline, aftercr, headdone };
    int discardwrites = 0;
    // How many of these bytes, written next, belong to that head (all of
    // them when nothing is discarded).
    size_t headbytes(const char* data, size_t length);

public:
    // --- event-loop mode (httploop.cpp) ---
    // What a request's step answers: oninput, resumerequest and dispatch
    // their callers (the loop, a pool thread), resolve its own caller.
    enum stepcode {
        stepanswered = 0,           // answered here (or the connection failed)
        stepserve = 1,              // goes on: resolve's request is served
        resolvepenalty = 2,         // resolve: the address's penalty wait comes first
        resolveinpool = 3,          // resolve: the password is checked in the pool
        steppool = 2000,            // the request goes on in the pool
        steppenalty = 2001,         // the loop waits the penalty, then resumes it
        // The connection switched to TLS: the loop drives the handshake, then
        // resumes the request when `handoff` is set.
        stephandshake = 2002,
    };
    // Where a request resumes (`handoff`, dispatch's `from`).
    enum resumepoint {
        fromhead = 0,               // a head just read (nothing to resume)
        fromresolve = 1,            // before the request is resolved
        fromserve = 2,              // resolved: served from here
    };
    // 1 while a loop thread runs the session: nothing may wait then.
    int onloop = 0;
    int handoff = fromhead;         // where the pool (or the loop) resumes the request
    // The request waits this long before its password check (loop mode).
    uint32_t penaltyms = 0;
    int penaltypassed = 0;          // 1: this request holds its check slot; 2: answered
    int penaltywaited = 0;          // the request waited for its address's penalty
    int64_t holdingoutput() const { return holduntil; }
    void releaseoutput() { holduntil = 0; }
    bool peereof = false;           // the peer's end of input was read
    bool closeafterflush = false;   // close once the queued answers are out
    std::atomic<void*> loopconn{nullptr}; // the owning loop's record of it
    void* loopowner = nullptr;      // that loop (set once, by the listener's thread)
    // Reads what the socket holds into the buffer, to EAGAIN, the end of
    // input (peereof) or a full buffer: 1, or -1 when the connection failed.
    int loopread();
    // The buffered input framed (headscan.h).
    headscan scanbuffered() const;
    size_t buffered() const { return inend - inbegin; }
    // Body bytes of an answered request still to come and be dropped;
    // dropbody drops what is buffered and answers true when none is left.
    uint64_t discardleft = 0;
    bool dropbody();
    // A handed-off request's small body is not all here yet: the loop
    // gathers it before a pool thread reads it.
    bool bodywanted() const;
    // What the loop does with a handed-off request's body before the pool
    // runs it (bodyintake.cpp): nothing to wait for; gather it in the
    // buffer (bodywanted); spool it (a body too large for the buffer) to an
    // unnamed file as it arrives (loopspool), so that no pool thread waits
    // for a client; end the connection; or refuse it, answered from its
    // head: over bodylimit (413), past its address's share of spool space
    // (503), no file for it (500).
    enum { intakenone, intakebuffer, intakespool, intakefailed, intakerefused };
    int bodyintake();
    // The request's body is all here: in the buffer or in its spool file.
    bool bodyarrived() const;
    // The largest body taken in for the pool (HTTPBODYLIMIT megabytes).
    uint64_t bodylimit() const;
    // The largest body a script page takes (a larger one gets 413 from its
    // head alone).
    uint64_t scriptbodylimit() const;
    // Moves what came of the spooled body into its file: 1 all there (or
    // the peer's end: the handler meets a short body, as it would have), 0
    // more to come, -1 the connection failed, -2 the file did.
    int loopspool();
    // After -2: a 500 answer, and the connection ends once it is out.
    void spoolfailed();
    // A body not taken in: the answer `code`, and the connection ends once
    // it is out.
    void refuseintake(int code);
    // Lets go of an empty input buffer (an idle connection).
    void trimbuffer();
    // A CONNECT tunnel whose upstream is connected: the upstream socket,
    // handed to the loop, which relays between the two; the listener whose
    // place it holds; bytes the client sent before the relay began.
    int tunnelfd = -1;
    void* tunnelplace = nullptr;
    uint64_t tunnelin = 0;
    // The relay's end: closes the upstream socket, gives back its place,
    // counts and logs the request (the connection then ends).
    void endtunnel(uint64_t in, uint64_t out);
    // An answer's producer that a pool run handed to the loop once the
    // answer passed what may wait for its client (handsource): the loop
    // reads it only as the client takes what is queued, so the producer
    // waits on its own descriptor, and the request ends with it.
    struct answersource {
        int fd = -1;                // a program's output pipe, the proxy's upstream socket
        pid_t child = -1;           // the program, leading a process group of its own
        uint64_t left = UINT64_MAX; // bytes the answer still carries; what comes after is dropped
        bool lengthknown = false;   // the answer said its length: an end short of it is a cut
        bool cut = false;           // it ended short, or broke
        bool ended = false;         // its output has ended (the loop closes fd)
        bool handed() const { return fd != -1 || child != -1; }
    };
    answersource source;
    // Reads one piece of the producer into the queue (past the answer's
    // length: dropped): the bytes read; 0 at its end (`ended` set, and `cut`
    // when it ended short); loopagain when it has nothing now.
    ssize_t readsource();
    // The request's end once its producer has ended (a program: reaped):
    // logged, and the connection kept or closed as the answer says.
    void endsource();
    // The producer's end when the connection goes first (a program's group
    // is ended).
    void dropsource();
    // The client has gone (a reset, or its end with nothing more to read):
    // a queued run is not started for it. Looks at the socket without
    // taking anything from it.
    bool clientgone();
    // What may wait on disk for one address, of spooled bodies and of
    // answers each (4 times HTTPBODYLIMIT).
    uint64_t diskshare() const;
    // An unnamed file in TMPDIR (it goes with its descriptor), or -1.
    static int makespoolfile();
    // The spool file: read by fill before the socket; -1 when none.
    int spoolfd = -1;
    uint64_t spoolwanted = 0;       // body bytes still to come into it
    uint64_t spoolshare = 0;        // what it counts against its address
    void dropspool();
    bool outpending() const { return !outq.empty(); }
    uint64_t outsent = 0;           // bytes flushout has sent (a slow reader's progress)
    // Sends what is queued (on `fd` when given, else the session's handle):
    // 1 all out, 0 the socket is full, -1 failed.
    int flushout(int fd = -1);
    // The loop takes what a pool run handed over into its queue: all of it
    // (the run is over), or only while the queue is empty. True when it took any.
    bool takeoutput(bool all);
    // The loop could not write: the run's further output is refused.
    void closeoutput();
    // Once at adoption: socket options, onstart. False when it failed.
    bool loopstart();
    // The handed-off request from where it stopped (in the pool, or in the
    // loop after a penalty wait or a TLS handshake).
    int resumerequest();
    void startheaddeadline();
    int64_t headdeadlinems() const { return headdeadline; }
    int idleseconds() const { return timeout; }
    int write(const char* buffer, int count) override;
    // A script page's reads of its own connection: in a pool run, only what
    // the loop took in (the pool never waits for a client); a line not
    // there whole is a read that timed out.
    int waitinput(int seconds, int microseconds) override;
    // In a pool run: the connection ends once the run's output is out.
    int close() override;
    int readline(char* buffer, int max) override;

    // --- the loop's socket I/O, plain or TLS (loopsocket.cpp) ---
    // Nothing waits: `loopagain` when the socket (or the TLS layer) has to
    // be ready first; loopinterest says for what.
    static constexpr int loopagain = -2;
    // One receive: bytes; 0 at the end of input (TLS: with or without
    // close_notify); loopagain; -1 when the connection failed.
    ssize_t looprecv(char* buffer, size_t count);
    // One send (TLS: the first records of it): bytes taken; loopagain (TLS:
    // the same bytes are offered again); -1 when the connection failed.
    ssize_t loopsend(const char* data, size_t count, bool more = false);
    // A TLS handshake is under way, driven by the loop (loophandshake).
    bool handshaking = false;
    // One step of it: 1 done (tlson set), 0 not yet, -1 failed (logged;
    // the caller ends the connection).
    int loophandshake();
    // The epoll events to wait for when the loop wants `events`: TLS may
    // need the other direction as well (a handshake, a renegotiation).
    uint32_t loopinterest(uint32_t events) const;
    // OpenSSL holds input that epoll cannot report.
    bool loopinputheld() const { return tlsactive() && !handshaking && tlsbuffered(); }

private:
    // An OPTIONS request that switched to TLS ends (its access line) with the handshake.
    int endafterhandshake = 0;
    bool recvneedswrite = false;    // the last receive waits for the socket to take bytes
    bool sendneedsread = false;     // the last send waits for input (TLS)
};
