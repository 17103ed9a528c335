// libFuzzer target: the remote mailbox clients' message parser on junk
// (options from the first byte, lines split at LF), and the decoders it uses.
#include <cstdint>
#include <string>

#include "script/messageparser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    uint8_t o = data[0];
    const char* text = reinterpret_cast<const char*>(data + 1);
    size_t n = size - 1;

    messageparser m;
    m.raw = o & 1;
    m.extract = (o >> 1) & 1;
    m.preferhtml = (o >> 2) & 1;
    m.decodewords = (o >> 3) & 1;
    m.keepcr = (o >> 4) & 1;
    m.begin((o >> 5) & 1);
    size_t at = 0;
    while (at < n) {
        size_t end = at;
        while (end < n && text[end] != '\n')
            end++;
        if (end < n)
            end++;
        if (!m.feedline(text + at, end - at))
            break;
        at = end;
    }
    m.finish();
    if (m.attachments.size() > messageparser::maxattachments || m.headers.size() > messageparser::maxheaderlines)
        __builtin_trap();
    size_t total = m.body.size();
    for (const attachmentrecord& r : m.attachments)
        total += r.data.size();
    // Decoding never makes more than the input (plus line ends turned CR LF).
    if (total > 2 * n + 16)
        __builtin_trap();

    std::string copy(text, n);
    if (qpdecode(copy.data(), copy.size()) > n)
        __builtin_trap();
    refstring charset;
    decodeheaderwords(refstring(text, static_cast<unsigned>(n)), charset);
    return 0;
}
