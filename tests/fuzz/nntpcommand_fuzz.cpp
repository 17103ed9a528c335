// libFuzzer target: the NNTP session's command reader (AUTHINFO, group and
// article selection, POST) over any bytes.
#include "tests/fuzz/sessionfuzz.h"
#include "webnews/news/nntpserver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Kept for the life of the process: its sessions outlive any static.
    static auto* h = new sessionfuzz::harness<nntpserver>("wdnews.txt", SERVICE_NEWS, "");
    h->run(data, size);
    return 0;
}
