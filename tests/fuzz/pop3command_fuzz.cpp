// libFuzzer target: the POP3 session's command reader over any bytes.
#include "mail/pop3/pop3server.h"
#include "tests/fuzz/sessionfuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Kept for the life of the process: its sessions outlive any static.
    static auto* h = new sessionfuzz::harness<pop3server>("wdmail.txt", SERVICE_MAIL, "");
    h->run(data, size);
    return 0;
}
