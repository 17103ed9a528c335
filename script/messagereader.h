// Reads a stored message for the script engine: through the session's store
// when there is one, else straight from the file (contexts built without a
// store). Lines come back whole: a line longer than the store's line buffer
// is joined from its pieces, so its tail can never pass for a header line.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "core/refstring.h"

class mailstore;
class storefile;

class messagereader {
public:
    explicit messagereader(mailstore* s) : store(s) {}
    ~messagereader() { close(); }
    messagereader(const messagereader&) = delete;
    messagereader& operator=(const messagereader&) = delete;

    // Opens for reading; false when the file cannot be read (it then reads as empty).
    bool open(const refstring& path);
    // The file's size in bytes (0 when not open), clamped to 32 bits.
    uint32_t size() const { return length; }
    // The next line with its line end (a last line may lack one); false at the end.
    bool readline(std::string& line);
    // Up to count bytes; 0 at the end.
    int read(char* buffer, int count);
    void close();

private:
    mailstore* store;
    storefile* file = nullptr;
    FILE* direct = nullptr;
    uint32_t length = 0;
};
