/*
 * Builds each row of the dump in a local array and writes it with a single call; an empty buffer
 * writes nothing.
 */
#include "core/hexdump.h"

#include <cstdio>
#include <ostream>

void hexdumptolog(std::ostream& out, const char* buffer, size_t length)
{
    for (size_t offset = 0; offset < length; offset += 16) {
        // With an eight-digit offset a full row takes 12 + 48 + 16 + 1 = 77 characters, so 128
        // leaves room.
        char line[128];
        int n = std::snprintf(line, sizeof line, "%08zx    ", offset);
        for (size_t i = 0; i < 16; i++) {
            if (offset + i < length)
                n += std::snprintf(line + n, sizeof line - n, "%02x ",
                                   static_cast<unsigned char>(buffer[offset + i]));
            else
                n += std::snprintf(line + n, sizeof line - n, "   ");
        }
        for (size_t i = 0; i < 16 && offset + i < length; i++) {
            unsigned char c = static_cast<unsigned char>(buffer[offset + i]);
            line[n++] = c >= 0x20 && c < 0x7f ? static_cast<char>(c) : '.';
        }
        line[n++] = '\n';
        out.write(line, n);
    }
}
