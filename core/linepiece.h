// Reading message text (SMTP DATA, NNTP articles) from a connection: one
// line, or a piece of a line longer than the buffer. A partial line is
// never handed on before more of it has come, so a "." line split over two
// packets is still seen whole, and a CR is never split from its LF.
#pragma once

class netsocket;

// Reads into `buffer` (not 0-terminated) one line up to and including its
// LF, or at most `max` bytes of a longer line. Answers the bytes read (the
// piece ends a line when its last byte is LF); 0 or less when the
// connection ended, failed or stayed silent for `timeoutseconds`, or when
// the piece did not come whole within the connection's time-out from its
// first byte.
int readlinepiece(netsocket& connection, char* buffer, int max, int timeoutseconds);

// Remembers the last two bytes of a text as it is sent, to end it: ".\r\n"
// after a text that ended with CR LF, else "\r\n.\r\n" (the end line must
// stand at a line start, and a text that ends in CR LF gets no empty line).
class textendtracker {
public:
    void sent(const char* data, int count);
    const char* endline() const;

private:
    char tail[2] = {'\r', '\n'};
};
