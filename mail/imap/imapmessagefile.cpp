#include "mail/imap/imapmessagefile.h"

#include <cstring>
#include <vector>

#include "store/mailstore.h"

uint64_t imapmessagefile::clientsize(mailstorebase* store, const refstring& path)
{
    storefile* file = store->openfile(path, 1);
    uint64_t bytes = 0, dots = 0;
    bool linestart = true;
    std::vector<char> buffer(piecesize);
    int n;
    while ((n = store->read(file, buffer.data(), piecesize)) > 0) {
        const char* p = buffer.data();
        const char* end = p + n;
        bytes += static_cast<uint64_t>(n);
        if (linestart && *p == '.')
            ++dots;
        // Every line end followed by a '.' in this read; one at the very
        // end decides for the next read.
        while (p < end) {
            const char* nl = static_cast<const char*>(memchr(p, '\n', static_cast<size_t>(end - p)));
            if (!nl)
                break;
            if (nl + 1 < end && nl[1] == '.')
                ++dots;
            p = nl + 1;
        }
        linestart = end[-1] == '\n';
    }
    store->close(file);
    return bytes - dots;
}

imapmessagefile::imapmessagefile(mailstorebase* s, const refstring& path) : store(s)
{
    file = store->openfile(path, 1);
    filebytes = store->filesize(file);
    opened = store->good(file) != 0 || store->filesize(file) == 0;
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
        n -= static_cast<int>(rawposition - filebytes);
        rawposition = filebytes;
        if (n <= 0)
            return false;
    }
    const char* text = buffer.data();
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
