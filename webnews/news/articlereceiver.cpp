/*
 * Turns the pieces of an incoming article into stored text. After begin has reset the state for
 * one article, feed takes each piece, looks for the end line and the end of the header, and hands
 * the text to store, which counts it, writes it and gathers the overview. Trouble is only flagged
 * in toobig and writefailed, so feed still finds the end line afterwards.
 */
#include "webnews/news/articlereceiver.h"

#include "store/mailstore.h"

void articlereceiver::begin(mailstorebase* s, storefile* f, uint64_t ceiling)
{
    target = s;
    file = f;
    limit = ceiling;
    bytes = 0;
    toobig = writefailed = headersdone = 0;
    headerlines = 0;
    atlinestart = 1;
    overview = overviewfields();
}

void articlereceiver::headerline(const char*, int) {}

std::string articlereceiver::headerend()
{
    return std::string();
}

void articlereceiver::store(const char* data, int length)
{
    if (length <= 0)
        return;
    bytes += static_cast<uint64_t>(length);
    if (bytes > limit) {
        toobig = 1;
        return;
    }
    if (writefailed || !target || !file)
        return;
    if (target->write(file, data, length) != length)
        writefailed = 1;
    overview.feed(data, static_cast<size_t>(length));
}

int articlereceiver::feed(const char* piece, int length)
{
    if (length <= 0)
        return 0;
    bool complete = piece[length - 1] == '\n';
    bool crlf = complete && length >= 2 && piece[length - 2] == '\r';
    // A long line may come in several pieces; only a piece that follows a newline starts a line,
    // so a tail of "." CR LF ends nothing.
    bool linestart = atlinestart != 0;
    atlinestart = complete ? 1 : 0;

    if (linestart && complete) {
        if (length == 3 && piece[0] == '.' && crlf)
            return 1;
        if (length == 2 && piece[0] == '.') {
            // ".\n": not an end line; kept as a line holding one dot.
            store("..\r\n", 4);
            return 0;
        }
    }
    if (linestart && !headersdone) {
        if (complete && length <= 2) {
            std::string added = headerend();
            store(added.data(), static_cast<int>(added.size()));
            headersdone = 1;
        } else {
            ++headerlines;
            headerline(piece, length);
        }
    }
    // The piece "abc" LF is stored as "abc" and CR LF, so bytes grows by 5, not 4.
    if (complete && !crlf) {
        store(piece, length - 1);
        store("\r\n", 2);
    } else {
        store(piece, length);
    }
    return 0;
}
