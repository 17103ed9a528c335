// Receiving one article's text (POST, IHAVE, the news pull) into a store
// file, piece by piece as readlinepiece gives it.
//
// The article ends only at a line that is exactly "." CR LF at a line start.
// Lines are stored in the wire form the store keeps: CR LF line ends (a bare
// LF becomes CR LF) and dot-stuffing kept; a "." line ended by a bare LF,
// which does not end the article, is stored stuffed as "..", so the stored
// text never holds an end line of its own. Past the ceiling nothing more is
// written but the text is read to its end.
#pragma once

#include <cstdint>
#include <string>

#include "webnews/news/newsoverview.h"

class mailstorebase;
class storefile;

class articlereceiver {
public:
    virtual ~articlereceiver() = default;

    // A new article into `file` (the caller's); at most `ceiling` bytes are stored.
    void begin(mailstorebase* store, storefile* file, uint64_t ceiling);
    // One piece; answers 1 when it was the end line (nothing is stored of it).
    int feed(const char* piece, int length);

    // Hooks: the first piece of every header line, and the text written
    // just before the empty line that ends the header.
    virtual void headerline(const char* line, int length);
    virtual std::string headerend();

    uint64_t bytes = 0;        // bytes of the article as stored (counted past the ceiling too)
    int toobig = 0;            // more than the ceiling came
    int writefailed = 0;       // a write to the file failed
    int headersdone = 0;       // the empty line after the header has come
    uint32_t headerlines = 0;  // header lines seen
    overviewfields overview;   // of the text stored

private:
    void store(const char* data, int length);

    mailstorebase* target = nullptr;
    storefile* file = nullptr;
    uint64_t limit = 0;
    int atlinestart = 1;
};
