// libFuzzer target: the netascii decoder on junk in two pieces (split at the
// first byte's value), and local text sent in blocks then read back whole.
#include <cstdint>
#include <string>

#include "webnews/tftp/netascii.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const char* text = reinterpret_cast<const char*>(data + 1);
    size_t length = size - 1;
    size_t at = data[0] % (length + 1);
    std::string whole, split;
    netasciidecoder a, b;
    a.decode(text, length, whole);
    a.finish(whole);
    b.decode(text, at, split);
    b.decode(text + at, length - at, split);
    b.finish(split);
    if (whole != split || whole.size() > length)
        __builtin_trap();

    size_t room = 1 + data[0] % 16;
    netasciiencoder e;
    std::string wire;
    size_t taken = 0;
    for (;;) {
        std::string block;
        e.encode(nullptr, 0, block, room);
        taken += e.encode(text + taken, length - taken, block, room);
        wire += block;
        if (block.size() < room)
            break;
    }
    std::string back;
    netasciidecoder d;
    d.decode(wire.data(), wire.size(), back);
    d.finish(back);
    if (taken != length || back != std::string(text, length))
        __builtin_trap();
    return 0;
}
