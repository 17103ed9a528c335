// Streaming base64 (RFC 2045 alphabet, '=' pad) into an output stream, one
// character at a time with put(): HTTP Basic authorization, AUTH LOGIN and
// AUTHENTICATE LOGIN values, MIME attachments.
#pragma once

#include <ostream>

class base64encoder {
public:
    // A line length of 0 or less means no line breaks.
    base64encoder(std::ostream& output, int linelength);

    // Feeds bytes; each completed group of 3 is written at once; with line
    // breaks on, CR LF follows the group that reaches the line length.
    void encode(const char* data, unsigned length);
    // Writes the incomplete group padded with '=', then CR LF when the column
    // is not 0 (also when line breaks are off), then flushes.
    void finish();

private:
    void encodegroup();

    bool wrap;
    int count = 0;          // bytes pending in the group, 0..3
    int column = 0;
    int linelength;
    unsigned char group[3] = {0, 0, 0};
    std::ostream& out;
};

class base64decoder {
public:
    explicit base64decoder(std::ostream& output);

    // Feeds characters; those outside the alphabet ('=', CR, LF, blanks and
    // any other) are skipped; every fourth alphabet character writes 3 bytes.
    void decode(const char* data, unsigned length);
    // Writes the bytes of the incomplete group (1 or 2 characters give one
    // byte, 3 give two), then flushes.
    void finish();

private:
    void decodegroup();

    int count = 0;          // sextets pending, 0..4
    unsigned char group[4] = {0, 0, 0, 0};
    std::ostream& out;
};

#include <string>

// The decoded bytes of one base64 text (an AUTH LOGIN answer), NUL bytes
// included: a caller refuses a name or password that holds one rather than
// let it cut the text short.
std::string base64decodetext(const char* text);
// The base64 form of a text without line breaks.
std::string base64encodetext(const char* text);
