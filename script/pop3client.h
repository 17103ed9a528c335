// pop3client: reads a remote mailbox over POP3 (RFC 1939) with CAPA and STLS
// (RFC 2449, RFC 2595): the message count and sizes from STAT and LIST,
// whole messages (RETR) or headers (TOP n 1), deletion (DELE, final at QUIT).
#pragma once

#include <vector>

#include "script/remotemailbox.h"

class pop3client : public remotemailbox {
public:
    // Most message numbers kept from LIST; a larger STAT count is cut to it.
    static constexpr int maxmessages = 1000000;

    pop3client();
    ~pop3client() override;

    // QUIT when connected, then the base's.
    int disconnect() override;
    // Port "110" when empty; greeting, CAPA, STLS when asked and offered.
    int open(const refstring& host, const refstring& port, const refstring& certfile, int verify) override;
    // USER, PASS, STAT and LIST.
    int login(const refstring& user, const refstring& password) override;
    int deletemessage(int number) override;
    int fetch(int number) override;
    // The size from LIST; 0 outside 1 to count.
    uint32_t messagesize(int number) override;
    // 1 for "+", -1 for anything else or silence; the read's result when it failed.
    int readreply() override;
    // QUIT and its reply; -1 when not connected.
    int quit();

    int stlsoffered = 0;

private:
    // A command and its reply.
    int request(const char* text, int secretfrom = -1);
    // Reads the lines of a multi-line answer up to "." into `each`; -1 when
    // it ended early.
    template <typename F> int readlines(F each);

    std::vector<uint32_t> sizes;
};
