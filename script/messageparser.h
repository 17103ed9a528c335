// messageparser: the parsed form of one fetched message, built line by line:
// the top-level header fields, the body text, and (with extract) one record
// per MIME part. It decodes quoted-printable, base64, uuencoded data and
// RFC 2047 words. Everything a sender controls is bounded: nesting depth,
// header lines, header length, attachment count and the message size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/refstring.h"

// Decodes quoted-printable in place: "=" and two hexadecimal digits give a
// byte (a non-digit counts as 0, a zero byte is dropped); "=" before a line
// end (CR LF or LF) is a soft break and eats only the line end. Answers the
// new length and terminates the text with a zero byte when there is room.
size_t qpdecode(char* buffer, size_t length);

// RFC 2047 words of a header value decoded ("Q" data unquoted, "B" data
// decoded from base64); `charset` receives the last word's charset.
refstring decodeheaderwords(const refstring& text, refstring& charset);

// uudecoding of one "begin" block.
class uudecoder {
public:
    // Reads mode and file name from the "begin %d %255[^\r\n]" line; the
    // output never grows beyond `limit` bytes.
    uudecoder(const char* beginline, size_t limit);
    // Appends the bytes of one encoded line; with `dotstuffed`, a leading
    // '.' of the line is skipped first.
    void decodeline(const char* line, size_t length, bool dotstuffed = false);
    size_t length() const { return out.size(); }
    // Appends the terminating zero byte (not counted by length()).
    void finish();
    const std::string& data() const { return out; }

    int mode = 0;
    refstring name;

private:
    std::string out;
    size_t limit;
};

struct attachmentrecord {
    std::string data;
    refstring name;
    refstring type;
    refstring contentid;
};

class messageparser {
public:
    static constexpr size_t maxmessage = 134217728; // 128 MiB
    static constexpr int maxdepth = 32;             // multiparts and enclosed messages
    static constexpr int maxheaderlines = 10000;    // fields kept of one message
    static constexpr size_t maxheaderlength = 65536;
    static constexpr size_t maxattachments = 1000;
    static constexpr size_t maxboundary = 255;

    // Options, read at begin().
    uint32_t raw = 0, extract = 0, preferhtml = 0, decodewords = 0, keepcr = 0;

    // Drops the previous message and starts a new one, in its header
    // (inbody 0) or in its body.
    void begin(int inbody = 0);
    // One line as received, with its line end (the last line may lack one).
    // false once the message has passed maxmessage bytes: it is incomplete.
    bool feedline(const char* line, size_t length);
    // Ends the message: the open part is closed, missing fields are filled.
    void finish();
    // Drops everything (an empty message).
    void clear();

    // The results.
    std::string body;
    std::map<std::string, refstring> headers;   // lower-cased name -> first value (To, Cc joined)
    refstring subject, from, replyto, to, cc, date, messageid, references, sensitivity, notifyto,
        contenttype, charset, contentid, contentlocation, contentbase, wordcharset;
    int priority = 0;
    std::vector<attachmentrecord> attachments;
    size_t received = 0;          // bytes fed
    bool unterminated = false;    // a multipart whose closing boundary never came
    bool overflow = false;        // more than maxmessage bytes

private:
    struct partinfo {
        refstring type, charset, name, contentid, location, boundary;
        int encoding = 0;         // 0 plain, 1 quoted-printable, 2 base64, 3 uuencode
        bool multipart = false, alternative = false, rfc822 = false;
    };
    struct level {
        std::string boundary;     // "--" + boundary
        bool alternative = false;
        size_t firstrecord = 0;   // attachments made inside this multipart
    };

    void headerline(std::string& line);
    void endheader();
    // One header line without its line end.
    void headerinput(const char* line, size_t length);
    void bodyline(const std::string& line, bool startofline);
    void closepart();
    void appenddecoded(const std::string& data, const partinfo& p, bool outside);
    void keepfield(const std::string& name, const std::string& value);
    void setpriority(const std::string& name, const std::string& value);
    refstring words(const std::string& value);
    std::string lineend() const { return keepcr ? "\r\n" : "\n"; }

    bool inheader = true;
    bool toplevel = true;         // the header being read is the message's own
    bool inpart = false;          // body lines belong to a part (not a preamble)
    bool skipping = false;        // between a closing boundary and the next part
    int headerlines = 0;
    int depth = 0;                // enclosed messages and multiparts open
    bool prioritybyimportance = false;
    std::string pending;          // the header line being unfolded
    std::string carry;            // pieces of a header line longer than one read
    bool midline = false;         // the last body piece ended without a line end
    partinfo part;                // the part whose header or body is read
    std::string parttext;         // its undecoded body
    std::vector<level> stack;
};
