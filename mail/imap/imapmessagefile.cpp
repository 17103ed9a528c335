/*
 * Reads a stored message through one open file and drops the '.' that begins a line. rawposition
 * counts bytes taken from the file and position counts bytes given out, so they drift apart by one
 * for each dropped dot. next(), size() and read() share the file position and linestart, which
 * carries over between reads so that a dot at the start of a buffer is judged by how the previous
 * one ended. size() rewinds when it counts, and seek() when it moves back.
 */
#include "mail/imap/imapmessagefile.h"

#include <cstring>

#include "store/mailstore.h"
#include "store/storefile.h"

uint64_t imapmessagefile::clientsize(mailstorebase* store, const refstring& path)
{
    imapmessagefile file(store, path);
    return file.size();
}

imapmessagefile::imapmessagefile(mailstorebase* s, const refstring& path) : store(s)
{
    file = store->openfile(path, 1);
    filebytes = store->filesize(file);
    opened = store->good(file) != 0;
    buffer.resize(piecesize + 4);
}

imapmessagefile::~imapmessagefile()
{
    if (file)
        store->close(file);
}

bool imapmessagefile::next(std::string& piece)
{
    if (!file)
        return false;
    int n = store->readline(file, buffer.data(), piecesize + 3, '\n', 0);
    if (n <= 0)
        return false;
    // The store ends a last line without line end with one: not ours.
    rawposition += static_cast<uint64_t>(n);
    if (rawposition > filebytes) {
        // With a 3-byte file "abc" the store answers "abc\n": n is 4, rawposition 4 passes
        // filebytes 3, and n falls back to 3.
        n -= static_cast<int>(rawposition - filebytes);
        rawposition = filebytes;
        if (n <= 0)
            return false;
    }
    const char* text = buffer.data();
    // A later piece of a long line comes with linestart false, so a '.' at its front is kept as
    // text.
    if (linestart && text[0] == '.') {
        ++text;
        --n;
    }
    piece.assign(text, static_cast<size_t>(n));
    linestart = n > 0 && text[n - 1] == '\n';
    if (n == 0)
        linestart = false;
    position += static_cast<uint64_t>(n);
    return true;
}

uint64_t imapmessagefile::inode() const
{
    return file ? file->inode : 0;
}

void imapmessagefile::restart()
{
    store->rewind(file);
    linestart = true;
    position = 0;
    rawposition = 0;
}

uint64_t imapmessagefile::size()
{
    if (counted != ~static_cast<uint64_t>(0))
        return counted;
    restart();
    // The 8 bytes ".a\n..b\nc" count as 6: one dot goes at the start and one after the first line
    // end.
    uint64_t bytes = 0;
    // Counted, not copied: the dots are only looked for.
    while (rawposition < filebytes) {
        uint64_t left = filebytes - rawposition;
        int n = store->read(file, buffer.data(), left < piecesize ? static_cast<int>(left) : piecesize);
        if (n <= 0)
            break;
        rawposition += static_cast<uint64_t>(n);
        const char* p = buffer.data();
        const char* end = p + n;
        bytes += static_cast<uint64_t>(n);
        if (linestart && *p == '.')
            --bytes;
        // Every line end followed by a '.' in this read; one at the very
        // end decides for the next read.
        while (p < end) {
            const char* nl = static_cast<const char*>(memchr(p, '\n', static_cast<size_t>(end - p)));
            if (!nl)
                break;
            if (nl + 1 < end && nl[1] == '.')
                --bytes;
            p = nl + 1;
        }
        linestart = end[-1] == '\n';
    }
    counted = bytes;
    restart();
    return counted;
}

size_t imapmessagefile::read(char* out, size_t max)
{
    size_t taken = 0;
    // A read that held nothing but a dropped dot gives nothing: read on.
    while (taken == 0 && max > 0 && rawposition < filebytes) {
        uint64_t left = filebytes - rawposition;
        size_t want = left < max ? static_cast<size_t>(left) : max;
        // store->read takes its length as an int, so the cap keeps the cast below in range.
        if (want > static_cast<size_t>(1 << 30))
            want = static_cast<size_t>(1 << 30);
        int n = store->read(file, out, static_cast<int>(want));
        if (n <= 0)
            return 0;
        rawposition += static_cast<uint64_t>(n);
        char* p = out;
        char* end = out + n;
        char* to = out;
        bool dropped = false;
        if (linestart && *p == '.') {
            ++p;
            dropped = true;
        }
        while (p < end) {
            char* nl = static_cast<char*>(memchr(p, '\n', static_cast<size_t>(end - p)));
            char* stop = nl ? nl + 1 : end;
            // Nothing moves until the first dot is dropped.
            if (dropped)
                memmove(to, p, static_cast<size_t>(stop - p));
            to += stop - p;
            p = stop;
            // Skipping the dot leaves to behind p, and later pieces slide down: "a\n.b" becomes
            // "a\nb" and 3 is returned for 4 bytes read.
            if (nl && p < end && *p == '.') {
                ++p;
                dropped = true;
            }
        }
        linestart = end[-1] == '\n';
        taken = static_cast<size_t>(to - out);
    }
    position += taken;
    return taken;
}

bool imapmessagefile::seek(uint64_t target)
{
    if (target < position)
        restart();
    // Dropped dots shift client offsets against file offsets, so moving forward means reading and
    // discarding; buffer is just scratch space here.
    while (position < target) {
        uint64_t left = target - position;
        // Never past the target: a read gives at most what it asks for.
        if (read(buffer.data(), left < piecesize ? static_cast<size_t>(left) : piecesize) == 0)
            return false;
    }
    return true;
}
