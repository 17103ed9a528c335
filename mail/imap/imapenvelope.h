// The ENVELOPE of a message, built from its header lines (folded lines
// already joined), and the IMAP address lists it is made of.
#pragma once

#include <string>

#include "core/refstring.h"

class imapenvelope {
public:
    // Stores the value of a Date, Subject, In-Reply-To, Message-Id, From,
    // Sender, Reply-To, To, Cc or Bcc line (keyword case ignored); a later
    // line of a kind replaces the earlier one; other lines are ignored.
    void header(const char* line);
    // The envelope text without the surrounding "ENVELOPE (" and ")": date,
    // subject, the six address lists, in-reply-to and message-id; sender and
    // reply-to repeat from when missing. Valid IMAP for any header values.
    std::string text() const;
    void clear() { *this = imapenvelope(); }

    refstring date, subject, from, sender, replyto, to, cc, bcc, inreplyto, messageid;
};

// Takes the first address off `remaining` (a header value): its display name,
// mailbox and host, each empty when missing. The address ends at the first
// comma outside quotes, angle brackets and parentheses. False when nothing
// but separators was left.
bool imapnextaddress(refstring& remaining, refstring& name, refstring& mailbox, refstring& host);
// Appends the IMAP address list of a header value: NIL when it holds no
// address, else "((name NIL mailbox host)...)".
void imapaddresslist(std::string& out, const refstring& value);
