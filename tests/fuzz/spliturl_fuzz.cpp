// libFuzzer target: splitURL on any text (up to its first 0 byte).
#include <cstdint>
#include <cstring>
#include <string>

#include "core/spliturl.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string url(reinterpret_cast<const char*>(data), size);
    url.resize(strlen(url.c_str()));
    refstring scheme, host, port, path, fragment;
    int r = splitURL(url.c_str(), scheme, host, port, path, fragment);
    if (r != (url.empty() ? 0 : 1))
        __builtin_trap();
    // Every part is a piece of the url, so together they cannot be longer.
    size_t parts = scheme.length() + host.length() + port.length() + path.length() + fragment.length();
    if (parts > url.size() || strchr(host.c_str(), '/') || strpbrk(scheme.c_str(), ":/#?"))
        __builtin_trap();
    return 0;
}
