// libFuzzer target: the IMAP4 session's command reader (tags, literals of
// both forms, the framing of every command) over any bytes.
#include "mail/imap/imapserver.h"
#include "tests/fuzz/sessionfuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Kept for the life of the process: its sessions outlive any static.
    static auto* h = new sessionfuzz::harness<imapserver>("wdmail.txt", SERVICE_MAIL, "");
    h->run(data, size);
    return 0;
}
