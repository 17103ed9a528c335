// The control socket of the running program: a Unix stream socket in the
// installation's data folder through which `wdmailtray --menu ITEM` gives the
// tray's menu commands. The socket file has mode 0600, and a connection is
// accepted only from a process of the same user or of root (SO_PEERCRED).
//
// The conversation is lines of text ("\n"-terminated); `controlchannel`
// reads them with a bound on the length and a time limit.
#pragma once

#include <string>
#include <sys/types.h>

class controlserver {
public:
    controlserver() = default;
    ~controlserver();
    controlserver(const controlserver&) = delete;
    controlserver& operator=(const controlserver&) = delete;

    // Replaces a stale socket file (the caller holds the instance lock), binds
    // and listens. 1, or 0 with errno set.
    int open(const char* path);
    // The listening descriptor (-1 when closed), for poll.
    int fd() const { return listenfd; }
    // Accepts one waiting connection. -1 when none is waiting or the peer is
    // neither this user nor root (that connection is closed at once).
    int accept();
    // Closes the socket and removes its file.
    void close();

    // The user id of a connected peer, or -1.
    static long peeruid(int connection);

private:
    int listenfd = -1;
    std::string socketpath;
};

// Connects to the control socket at `path`: the descriptor, or -1 with errno set.
int controlconnect(const char* path);

class controlchannel {
public:
    explicit controlchannel(int descriptor = -1) : fd(descriptor) {}
    ~controlchannel();
    controlchannel(const controlchannel&) = delete;
    controlchannel& operator=(const controlchannel&) = delete;

    // Reads one line without its "\n" (and a CR before it). 1 a line, 0 the
    // peer closed, -1 time limit (milliseconds, negative: none), error or a
    // line longer than `maxlength`.
    int readline(std::string& line, int timeoutms, size_t maxlength = 65536);
    // Writes the text and "\n" whole; false when the peer is gone or does
    // not take it within a few seconds.
    bool writeline(const std::string& text);
    // True when the peer closed its end (input waiting is not a close).
    bool peerclosed();
    // True when a line or the end of input is waiting.
    bool readable(int timeoutms);
    void close();

    int fd;

private:
    std::string buffer;
    bool ended = false;
};

// Escaping of one field of a line: backslash, CR, LF and TAB become "\\",
// "\r", "\n" and "\t".
std::string controlescape(const std::string& text);
std::string controlunescape(const std::string& text);
