// nntpposter: the small NNTP client with which the news queue posts one
// article upstream: connect and greeting, MODE READER, POST, the article,
// its final reply, QUIT. One poster per delivery, on the worker's thread.
#pragma once

#include "core/refstring.h"
#include "core/tlsconnection.h"

class configbase;

class nntpposter : public tlsclientconnection {
public:
    // Socket flags 0, terminator '\n', socket timeout 300 seconds; `config`
    // takes the trace (its debug log) and outlives the poster.
    explicit nntpposter(configbase& config);
    ~nntpposter() override;

    // Connects and reads the greeting, then switches a mode-switching server
    // to reader mode: the greeting's result (positive when it is 2xx or
    // 3xx), or a negative connection error.
    int open(const refstring& hostname, const refstring& portname);
    // One reply line (continuation lines while the fourth character is '-'):
    // -1 when not connected, on 299 seconds of silence or for a code that
    // begins with a digit above '3'; 0 when the connection closed; else the
    // byte count of the last line.
    int readreply();
    // -1 without sending for an empty identifier; else "POST" and its reply.
    int post(const refstring& id);
    // "QUIT" and its reply when connected, then close. Answers 1.
    int quit();
    int disconnect() override { return quit(); }

    // Sends a command line (with CR LF), traced; the write's result.
    int sendcommand(const char* text);

    configbase& config;
    int verbose = 0;
    char reply[1024];
};
