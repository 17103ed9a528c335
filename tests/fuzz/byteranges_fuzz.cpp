// libFuzzer target: parsebyterange on any text against a size taken from
// the first bytes; every range found must lie inside the file.
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "webnews/http/byteranges.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    uint64_t filesize = 0;
    if (size >= 8) {
        std::memcpy(&filesize, data, 8);
        filesize >>= filesize & 63;
        data += 8;
        size -= 8;
    }
    std::vector<byterange> out;
    int verdict = parsebyterange(std::string_view(reinterpret_cast<const char*>(data), size), filesize, out, 16);
    if ((verdict == rangespartial) != !out.empty() || out.size() > 16)
        __builtin_trap();
    for (const byterange& r : out)
        if (r.first > r.last || r.last >= filesize)
            __builtin_trap();
    return 0;
}
