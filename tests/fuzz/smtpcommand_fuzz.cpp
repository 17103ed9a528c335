// libFuzzer target: the SMTP session's command reader (commands, AUTH
// exchanges, envelope parameters, DATA) over any bytes.
#include "mail/smtp/smtpserver.h"
#include "tests/fuzz/sessionfuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Kept for the life of the process: its sessions outlive any static.
    static auto* h = new sessionfuzz::harness<smtpserver>("wdmail.txt", SERVICE_MAIL, "");
    h->run(data, size);
    return 0;
}
