// libFuzzer target: the base64 decoder on junk, and encode then decode
// giving back the bytes (line length from the first byte).
#include <cstdint>
#include <sstream>
#include <string>

#include "core/base64.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const char* text = reinterpret_cast<const char*>(data);
    {
        std::ostringstream out;
        base64decoder d(out);
        // Two pieces, so a group can span calls.
        size_t half = size / 2;
        d.decode(text, static_cast<unsigned>(half));
        d.decode(text + half, static_cast<unsigned>(size - half));
        d.finish();
        if (out.str().size() > (size * 3) / 4 + 1)
            __builtin_trap();
    }
    if (size == 0)
        return 0;
    int linelength = static_cast<int8_t>(data[0]);
    std::ostringstream encoded;
    base64encoder e(encoded, linelength);
    e.encode(text + 1, static_cast<unsigned>(size - 1));
    e.finish();
    std::ostringstream decoded;
    base64decoder d(decoded);
    std::string wire = encoded.str();
    d.decode(wire.data(), static_cast<unsigned>(wire.size()));
    d.finish();
    if (decoded.str() != std::string(text + 1, size - 1))
        __builtin_trap();
    return 0;
}
