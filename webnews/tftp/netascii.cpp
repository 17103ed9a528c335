/*
 * Translates line ends byte by byte, keeping half a pair in the object between calls, so each
 * transfer needs its own object.
 */
#include "webnews/tftp/netascii.h"

void netasciidecoder::decode(const char* data, size_t length, std::string& out)
{
    for (size_t i = 0; i < length; ++i) {
        char c = data[i];
        if (pendingcr) {
            pendingcr = false;
            if (c == '\n') {
                out += '\n';
                continue;
            }
            // The waiting CR was no line end, so it is kept; CR CR LF gives CR LF, as the second
            // CR waits in turn.
            out += '\r';
            if (c == '\0')
                continue;
        }
        if (c == '\r')
            pendingcr = true;
        else
            out += c;
    }
}

void netasciidecoder::finish(std::string& out)
{
    if (pendingcr)
        out += '\r';
    pendingcr = false;
}

size_t netasciiencoder::encode(const char* data, size_t length, std::string& out, size_t room)
{
    if (holding && out.size() < room) {
        out += held;
        holding = false;
    }
    size_t taken = 0;
    while (!holding && taken < length && out.size() < room) {
        char c = data[taken++];
        if (c != '\n' && c != '\r') {
            out += c;
            continue;
        }
        out += '\r';
        held = c == '\n' ? '\n' : '\0';
        // With room 4 and three bytes in out, an LF adds CR and is held; the next call puts it
        // first.
        holding = true;
        if (out.size() < room) {
            out += held;
            holding = false;
        }
    }
    return taken;
}
