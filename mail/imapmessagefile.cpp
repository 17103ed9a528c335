/*
 * Reads a stored message line by line and undoes its dot doubling, keeping one count of bytes
 * taken from the file and another of bytes handed out.
 */
#include "mail/imapmessagefile.h"

#include "store/mailstore.h"

imapmessagefile::imapmessagefile(mailstorebase* s, const refstring& path) : store(s)
{
    file = store->openfile(path, 1);
    filebytes = store->filesize(file);
    // An empty file counts as opened.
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
        // With 5 bytes in the file and 2 read, a last "abc" comes back as 4 bytes; the total 6
        // exceeds 5, so n drops to 3.
        n -= static_cast<int>(rawposition - filebytes);
        rawposition = filebytes;
        if (n <= 0)
            return false;
    }
    const char* text = buffer.data();
    // Long lines arrive in pieces; only a piece that begins a line loses its dot.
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
