// libFuzzer target: scanhead, the framing of web request heads as they
// arrive, on any bytes with small bounds taken from the first byte. A head
// found complete must lie inside the input and be found at the same place
// with nothing behind it; input cut before its end is never complete, and
// what is ready stays ready as more bytes come.
#include <cstdint>
#include <cstring>

#include "webnews/http/headscan.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    headlimits limits{8191, 100, 64 * 1024};
    if (size >= 1) {
        // Small bounds let short inputs reach them.
        limits.maxline = 8 + (data[0] & 63);
        limits.maxheaders = 1 + (data[0] >> 6);
        limits.maxhead = 16 + (data[0] & 127);
        data++;
        size--;
    }
    const char* text = reinterpret_cast<const char*>(data);
    headscan whole = scanhead(text, size, limits);
    if (whole.complete && (whole.headend == 0 || whole.headend > size || whole.state != headscan::ready))
        __builtin_trap();
    for (size_t cut = 0; cut < size; cut += 1 + cut / 8) {
        headscan part = scanhead(text, cut, limits);
        if (part.state == headscan::ready && whole.state != headscan::ready)
            __builtin_trap();
        if (part.complete && (!whole.complete || part.headend != whole.headend))
            __builtin_trap();
    }
    if (whole.complete) {
        headscan cut = scanhead(text, whole.headend - 1, limits);
        if (cut.complete)
            __builtin_trap();
        headscan again = scanhead(text, whole.headend, limits);
        if (!again.complete || again.headend != whole.headend)
            __builtin_trap();
    }
    return 0;
}
