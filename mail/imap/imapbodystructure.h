// The BODYSTRUCTURE (and BODY) of a message, built line by line from the
// whole message as stored. Parts without Content-Type are text/plain in
// us-ascii and without Content-Transfer-Encoding 7bit (RFC 2045); only part
// headers count; a multipart that never closes ends with the message; a
// message/rfc822 part carries the envelope and structure of the message in
// it. Past `maxdepth` levels or `maxparts` parts the rest is plain body.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/refstring.h"
#include "mail/imap/imapenvelope.h"

class imapbodystructure {
public:
    static constexpr int maxdepth = 32;
    static constexpr size_t maxparts = 10000;
    // Longest header line kept once folded lines are joined.
    static constexpr size_t maxheader = 65536;

    imapbodystructure();

    // One line of the message as stored, its line end included (folded
    // header lines come one by one, as stored).
    void line(const char* text, size_t length);
    // After the last line: the structure, "(" ... ")", valid IMAP for any
    // input. The object is then spent.
    std::string finish();
    // The top-level message's envelope (complete once its header ended).
    const imapenvelope& envelope() const { return parts[0].envelope; }

    // After finish: the bytes and lines fed, and the byte range of a
    // section ("" the message, "HEADER", "TEXT", "1.2", "2.HEADER",
    // "2.TEXT", "1.MIME"; the HEADER.FIELDS forms give the header's range).
    // False when the message has no such part.
    uint64_t bytes() const { return offset; }
    bool sectionrange(const std::string& section, uint64_t& start, uint64_t& end) const;

private:
    enum phase { inheader, inbody, ended };
    struct part {
        int parent = -1;
        int depth = 0;
        phase state = inheader;
        refstring type, subtype, charset, boundary, encoding;
        bool typedefaulted = true;
        bool inheritsmessage = false;  // a part of multipart/digest: message/rfc822 by default
        bool leaf = true;              // no children are made (a plain part, or limits reached)
        uint64_t headerstart = 0;
        uint64_t bodystart = 0, bodyend = 0;
        uint64_t linestart = 0, lineend = 0;
        std::vector<int> children;
        imapenvelope envelope;
        std::string pending;           // the header line being joined
    };

    void headerline(part& p);
    void endheader(int index);
    void newpart(int parent);
    void close(int index);
    // The open multipart whose boundary this line is, and whether it closes it.
    int boundaryof(const char* text, size_t length, bool& closing) const;
    void write(std::string& out, int index) const;

    std::vector<part> parts;
    int current = 0;
    uint64_t offset = 0;
    uint64_t lines = 0;
    bool limited = false;  // maxparts reached: no more parts
};
