// Extension libraries of the web server: one loaded library each, kept in a
// process-wide table from the first request for it until the process ends
// (a library that failed to load stays there too, so later requests fail at
// once). A call builds its own control block and connection handle; the
// handle is retired when the call ends, after which the library's callbacks
// given it fail.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "webnews/gateways/wdisapi.h"

// What one call needs of its session.
struct isapicall {
    std::map<std::string, std::string> variables; // upper-case name -> value
    std::string method, querytext, pathtranslated, contenttype;
    uint64_t contentlength = 0;
    // Up to `count` body bytes: the count, 0 at the end, -1 on an error.
    std::function<int(char* buffer, size_t count)> read;
    // Every byte to the client: false on an error.
    std::function<bool(const char* data, size_t length)> write;
    // Results: body bytes read and response bytes written.
    uint64_t bytesread = 0, byteswritten = 0;
};

class isapiextension {
public:
    // Loads the library (dlopen, now-binding, local symbols) and finds its
    // HttpExtensionProc; on failure a line goes to the standard error stream
    // and the entry stays unusable. Only a full path is loaded.
    explicit isapiextension(const std::string& librarypath);
    virtual ~isapiextension();
    isapiextension(const isapiextension&) = delete;
    isapiextension& operator=(const isapiextension&) = delete;

    // Calls the library for one request: 1 when it ran (the call's counters
    // filled), 0 when the library is unusable or the call threw.
    int run(isapicall& call);

    const std::string path;

private:
    void* handle = nullptr;
    PFN_HTTPEXTENSIONPROC entry = nullptr;
};

// The table's entry for `librarypath`, created (and loaded) on its first use,
// under lock 0. Never null; entries live until the process ends.
isapiextension* findisapi(const std::string& librarypath);
