// scriptengine: the context in which a .wds script runs. SMTP, POP3, IMAP4
// and HTTP sessions each hold one for their whole life: they bind it to their
// connection (setsession), name the script root (setscript), fill it
// (loadmessage, or setheader/setform for a page) and run a script (runscript).
//
// One context belongs to one session thread; nothing here locks. Output goes
// through three `scriptoutput` sinks (connection, standard output, debug log)
// so that tests can capture the bytes.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "core/refstring.h"
#include "core/skiplist.h"
#include "script/ldapconnection.h"

class mailstore;
class configbase;
class session;
class netsocket;
class listensocket;
class smtpsender;
class nntpsender;
class imapsender;
class imapclient;
class pop3client;
class remotemailbox;
class httpsclient;

// A byte sink the engine writes its output to.
class scriptoutput {
public:
    virtual ~scriptoutput() = default;
    // Writes every byte; answers count, or 0 or less when nothing could be written.
    virtual int write(const char* data, int count) = 0;
};

// The first position in `text` where `word` begins, compared over the word's
// length ignoring case; null when there is none or either is null. An empty
// word is found at the start.
const char* stristr(const char* text, const char* word);

// An RFC 822 date to seconds since 1970 on the local-time scale: the instant
// the date names plus the C library's `timezone` (seconds west of UTC); so
// callers compare it with now + timezone. 0 for a null or empty text, the
// current time when the text cannot be read. Two-digit years: 00-49 are
// 20yy, 50-99 are 19yy. A date before 1970 counts as -1 before the zone
// offset is applied.
int64_t parsemaildate(const char* text);
inline int64_t parsemaildate(const refstring& text) { return parsemaildate(text.c_str()); }

// Zone of a parsed date: west set means the offset is added to get UTC.
struct datezone {
    int west = 0;
    int hours = 0;
    int minutes = 0;
};
// Fills the broken-down date and its zone: 1, or 0 when the text is not a date.
int parsedatefields(datezone& zone, struct tm& fields, const char* text);

// Copy of the text with trailing blanks and leading white space dropped, one
// pair of surrounding `quote` characters removed, and, with `escapes`,
// backslash escapes resolved (\r \n \t; "\$" stays as it is).
refstring unquote(const refstring& text, char quote, int escapes);

// Address parts of one address header value.
refstring extractaddress(const refstring& value);
refstring extractname(const refstring& value);
refstring extractlocalpart(const refstring& value);
refstring extractdomain(const refstring& value);

// Leading decimal integer with an optional sign (0 when there is none), 32-bit wrapping.
int32_t leadinginteger(const char* text);
// A number as the language stores it: "%g".
refstring formatnumber(double value);

// A list file: its non-empty lines joined with ','. A missing file gives ""
// and 0; otherwise 1. The last line counts only when it ends with a line feed.
int readlist(refstring& out, const refstring& path);
// Writes each non-empty entry of a ',' list as one line ending in LF,
// replacing the file durably; an entry starting with '"' runs at least to the
// next '"'. 1 when written, 0 when the file could not be written.
int writelist(const refstring& list, const refstring& path);

class scriptengine {
public:
    // Levels of the block stack and loops of the loop stack.
    static constexpr int maxlevels = 32;
    static constexpr int maxloops = 31;

    // Block level states.
    enum { levelrunning = 1, levelsearching = 0, leveldead = 2, leveldone = -1, levelskipping = -2 };

    // Borrows the session's store clone and configuration (a configfile).
    // Either may be null: without a store messages are read straight from
    // their files; without a configuration debug lines go to the debug sink,
    // else to standard error, and there is no time limit.
    scriptengine(mailstore* store, configbase* config);
    ~scriptengine();
    scriptengine(const scriptengine&) = delete;
    scriptengine& operator=(const scriptengine&) = delete;

    // Binds to a session's connection (page output and protocol actions use
    // it; the session stays the owner): with a session, echo and print output
    // go to the service's debug log instead of standard output. The session's
    // cancel hook may call cancel(). Keeps copies
    // of the peer's host name and address. Answers 1.
    int setsession(session* s, const refstring& peername, const refstring& peeraddress);
    // Root against which file names in scripts resolve (empty: the working
    // directory) and the user-mode flag. Answers usermode.
    int setscript(const refstring& rootdir, int usermode);

    // Reads the stored message's header block into $h and the one-letter
    // variables for user and domain (mode 0 header only, 1 with the body in
    // `messagetext`, 2 and above also the header text); with `autosubmitted`
    // the line "Auto-Submitted: auto-generated" is added at the end of the
    // header block. A file that cannot be read loads as an empty message.
    // Does nothing while `noload` is set. Answers 1.
    int loadmessage(const refstring& path, const refstring& user, const refstring& domain, int mode,
                    int autosubmitted);

    // Runs one script file over the loaded message: 1 when the message is
    // kept, 0 when the discard action ran. A missing script writes "Filter '"
    // + path + "' not found. No action taken." to the debug log and answers 1.
    // The run ends at SCRIPTTIMEOUT (checked before each line and blocking
    // action) or after cancel(). The variable and header maps are emptied at the end.
    int runscript(const refstring& messagepath, const refstring& scriptpath);

    // Asks a running script to stop before its next line (any thread).
    void cancel() { cancelled.store(1); }
    // True once the run's deadline passed or cancel() was called; blocking
    // actions check it and give up.
    bool expired();
    // Milliseconds left until the run's deadline (0 once passed); -1 without one.
    int64_t remainingms();

    // Executes one action text (as the interpreter cut it from a line): 0 to
    // go on, 1 to stop the script.
    int doaction(const char* text);

    // Form input of a page. parseform keeps the media type and the body
    // (read by the caller), sets noload, splits a multipart body (text parts
    // become fields; each file part is stored as a new file under
    // rootdir/"form-uploads" and its path relative to the root becomes the
    // "filename" field and the part's own field) and the query string.
    // readrequest takes user, password and host and splits a URL-encoded
    // body that parseform left. Answer 1.
    int parseform(uint32_t contentlength, int post, int put, const refstring& query, const refstring& mediatype,
                  const std::string& body, const std::string& boundary);
    int readrequest(const refstring& username, const refstring& secret, const refstring& host);
    // "a=1&b=x+y" into form fields, each name and value decoded once.
    void splitform(const char* text, size_t length);
    uint32_t bodylength = 0;           // body bytes readrequest still has to split
    std::string bodytext;

    // Maps. Variables are case-sensitive; headers, form fields and attributes
    // are keyed lower-cased. Getters answer "" for an unknown name; setters
    // replace and answer the value.
    refstring getvar(const refstring& name) const;
    refstring setvar(const refstring& name, const refstring& value);
    refstring getheader(const refstring& name) const;
    refstring setheader(const refstring& name, const refstring& value);
    refstring getform(const refstring& name) const;
    refstring setform(const refstring& name, const refstring& value);
    refstring getattribute(const refstring& name) const;
    refstring setattribute(const refstring& name, const refstring& value);

    // $name references and backslash escapes of a script string resolved;
    // with `shellquoted` each value is one shell word (shellquote), so a
    // value cannot add commands to a command line.
    refstring expandvars(const refstring& text, bool shellquoted = false);
    // The same with `put` appending each variable's value to the text made so far.
    refstring expandwith(const refstring& text,
                         const std::function<void(std::string& out, const refstring& value)>& put);
    // An LDAP target ("host, filter") as a value: a variable's value that
    // lands inside an assertion value of the filter (after its '=', before
    // the ')') is escaped (RFC 4515); the filter's own text, and a value that
    // stands where a whole filter goes, stay as they are.
    refstring expandfilter(const refstring& text);
    // Searches the LDAP target "host, filter" (a prepared value): every value
    // of the attribute that _LDAP_EMAIL_ATTRIB names, joined with ','. A
    // server that cannot be reached sets exitstatus 1 and gives "".
    refstring ldapaddresses(const refstring& target);
    // An action's or condition's argument as a value: one pair of double
    // quotes and the escapes removed, then $name references resolved.
    refstring prepared(const refstring& text) { return expandvars(unquote(text, '"', 1)); }
    // Path of a file a script names, confined to `directory`: "" when the name
    // is absolute (with an empty directory), holds "..", a control byte or an
    // empty segment; a leading separator means the directory itself.
    refstring scriptpath(const refstring& directory, const refstring& name);

    // Sets U, A, D, E and _ from one address header value.
    void setaddressvars(const refstring& value);
    // Sets f and r from the "From:" and "Reply-To:" lines of a header text.
    void setsendervars(const refstring& headertext);
    // The text as one single-quoted /bin/sh word.
    static std::string shellquote(const std::string& text);
    // Runs the command line through /bin/sh with variable b on its standard
    // input; with `replacebody` its standard output becomes b (empty when the
    // command fails). The child runs in its own process group and is killed
    // when the run's time limit passes or the run is cancelled. Answers 1.
    int pipe(const refstring& command, int replacebody);
    // The variables every run starts with (time, peer, user, Reply-To address).
    void setbuiltins();

    // One line to the debug log (a time stamp in front, a line end added).
    void debuglog(const refstring& line);
    // Bytes to the trace stream: standard output while `tostdout` is set,
    // otherwise the debug log.
    void trace(const char* data, int count);
    void trace(const refstring& text) { trace(text.c_str(), (int)text.length()); }

    // Output sinks; null restores the default (standard output, the
    // configuration's debug log or standard error, the bound connection).
    void setstdoutsink(scriptoutput* sink) { stdoutsink = sink; }
    void setdebugsink(scriptoutput* sink) { debugsink = sink; }
    void setconnectionsink(scriptoutput* sink) { connectionsink = sink; }
    // Where page output and protocol writes go; null without a connection.
    scriptoutput* connectionoutput();

    // Test hooks: the current time the engine uses (0: the real clock) and
    // the run time limit in milliseconds (negative: the SCRIPTTIMEOUT setting).
    void setclock(int64_t fixednow) { clocknow = fixednow; }
    void settimelimit(int64_t milliseconds) { timelimitms = milliseconds; }
    int64_t now() const;

    // Members, in the order of the context's data model.
    refstring messagepath;
    refstring runmessage;
    refstring messagetext;
    refstring rootdir;
    refstring peeraddress;
    refstring peername;
    refstring user;
    refstring domain;
    refstring password;
    refstring recipient;
    refstring realm;
    refstring requesttext;
    refstring empty;
    uint32_t bytecount = 0;
    uint32_t discard = 0;
    uint32_t loaded = 0;
    uint32_t usermode = 0;
    uint32_t noload = 0;
    mailstore* store;
    configbase* config;
    netsocket* connection = nullptr;   // borrowed from the session
    session* boundsession = nullptr;
    listensocket* listener = nullptr;  // owned
    // The client objects of the sending, connection and remote-mailbox
    // actions: the senders and the two remote mailboxes are made by the
    // constructor (`mailbox` is `imap` at first) and deleted by the
    // destructor; their protocol traces go to the debug log. `web` is made
    // by the web client actions.
    smtpsender* sender = nullptr;
    nntpsender* newssender = nullptr;
    imapsender* foldersender = nullptr;
    imapclient* imap = nullptr;
    pop3client* pop3 = nullptr;
    remotemailbox* mailbox = nullptr;
    httpsclient* web = nullptr;
    skiplist<refstring> variables;
    skiplist<refstring> headers;
    skiplist<refstring> form;
    skiplist<refstring> attributes;
    uint32_t status = 200;
    uint32_t tostdout = 1;
    // The connection a connection action made (owned; freed when a later
    // one replaces it and at the end of the run), and whether the session's
    // own connection is set aside until the run ends. The session's
    // connection is never freed here.
    netsocket* ownconnection = nullptr;
    int replacedsession = 0;
    // Frees the context's own connection and makes `next` (owned; may be
    // null) the connection, setting the session's aside.
    void replaceconnection(netsocket* next);
    // End of a run: frees the own connection and the listening socket and
    // gives the session its connection back.
    void releaseconnections();
    // Milliseconds left before the run's deadline; -1 when there is none.
    int64_t millisecondsleft() const;
    // Set by readrequest: in a page the account and local folder actions act
    // only for a request user whose password checks.
    uint32_t pagerequest = 0;

    // Interpreter state.
    uint32_t currentuid = 0;
    int32_t exitstatus = 0;
    int loopdepth = 0;
    int stoprequested = 0;             // an action asked to stop the script
    std::vector<refstring> lines;      // the running script's logical lines
    size_t nextline = 0;               // index of the next logical line to run
    int level = 0;                     // current block level
    int levels[maxlevels] = {};        // state of each block level
    refstring runningscript;           // path of the running script, for log lines

    // The selection of one loop depth: a selected file's lines.
    struct selection {
        std::vector<std::string> lines;
        size_t current = 0;            // the line a line loop stands on
        refstring listfile;            // where commit writes the lines
        char delimiter = '\t';
        bool changed = false;
        std::vector<ldapentrylist> rows;   // entries of select ldap, in order
        int splitcount = 0;            // fields of the last split action at this depth (one byte)
    };
    // One open loop: its kind, the line after its for each, its pass and block level.
    struct looprecord {
        int kind = 0;
        size_t resume = 0;
        int iteration = 0;
        int blocklevel = 0;
        std::vector<std::string> items; // the names or values a name or split loop walks
    };
    selection selections[maxloops + 2];
    looprecord loopstack[maxloops + 2];
    // Empties every selection and loop at the start of a run.
    void resetloops();

private:
    int executeline(const refstring& line);
    int runactions(const char* text);
    void setstatement(const refstring& target, const refstring& op, const refstring& rest);
    // The condition of an if or elseif line: its truth; matched 0 when the
    // line fits no condition form.
    bool condition(const char* line, int& matched);
    // Selections, loops and row statements: 1 when the line is one.
    int loopstatement(const char* line);
    // "next" on a level whose loop has ended.
    void nextstatement(const char* line);
    // Whether an action's context condition holds.
    bool holds(int when);
    void startdeadline();
    void clearmaps();

    scriptoutput* stdoutsink = nullptr;
    scriptoutput* debugsink = nullptr;
    scriptoutput* connectionsink = nullptr;
    scriptoutput* boundsink = nullptr;  // owned adapter over `connection`
    int64_t clocknow = 0;
    int64_t timelimitms = -1;
    int64_t deadlinems = 0;             // monotonic; 0 for none
    std::atomic<int> cancelled{0};
};
