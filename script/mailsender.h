// mailsender: composes an Internet message (addresses, subject, text or HTML
// body, attached and inline files) and hands it to a protocol: smtpsender
// submits it, imapsender stores it in a folder, nntpsender posts it.
//
// The whole message is composed in memory, then transmitted with CR LF line
// ends; senders that end the data with "." (SMTP, NNTP) dot-stuff every
// line, raw messages included. Header values never carry CR or LF.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/lists.h"
#include "core/refstring.h"
#include "script/protocolclient.h"

class mailsender : public protocolclient {
public:
    static constexpr const char* autosubmitted = "\r\nAuto-Submitted: auto-generated";
    static constexpr size_t maxattachments = 1000;

    mailsender();
    ~mailsender() override;

    // QUIT when connected, then closes unless keepconnection.
    int disconnect() override;
    // Connects to the first reachable server of the list (commas or blanks
    // between), TLS at once with tlsnow, then reads the greeting: its result,
    // the last connect error when none answered, 0 when TLS failed.
    virtual int open(const refstring& servers, const refstring& port, const refstring& certfile, int verify);
    // As send, with one "To:" line per To entry and one "Cc:" line per Cc entry.
    virtual int sendlists(const refstring& from, const refstring& replyto, stringlist& tolist, const refstring& subject,
                          const char* body, size_t length, const refstring& organization, stringlist& cclist,
                          const refstring& bcc, const refstring& envelopesender);
    // Writes the message, the end of data and reads the answer (unless
    // noterminator): its result.
    virtual int send(const refstring& from, const refstring& replyto, const refstring& to, const refstring& subject,
                     const char* body, size_t length, const refstring& organization, const refstring& cc,
                     const refstring& bcc, const refstring& envelopesender);
    virtual int login(const refstring& user, const refstring& password);
    virtual void progress(int percent);
    // Message-ID (with messageid) and X-Mailer lines.
    virtual void extraheaders(std::string& out);
    virtual int quit();
    // One reply line: 1 for a 1xx, 2xx or 3xx answer, -1 otherwise or on silence.
    virtual int readreply();
    // Where composed bytes go: the connection (imapsender collects them).
    virtual int emit(const char* data, size_t length);

    // Adds the file when it exists: 1, else 0.
    int attachfile(const refstring& path);
    // Adds a file that the HTML body names by `reference` ("cid:..." or a location).
    int attachinline(const refstring& path, const refstring& reference);
    // Empties the lists; deletes the files with the flag or deletefiles.
    void clearattachments(int deletethem = 0);
    int attachmentcount() const { return static_cast<int>(attached.size() + inlined.size()); }

    static std::string htmltotext(const char* html);

    // Settings.
    refstring charset = "us-ascii";
    refstring bodytype = "text/plain";
    uint32_t rawmessage = 0, qp = 1, eightbit = 0, mime = 1, html = 0, alternative = 0, uuencode = 0, news = 0,
             noterminator = 0, deletefiles = 0, messageid = 0, gmtdate = 0, returnreceipt = 0,
             dispositionnotification = 0, keepconnection = 0, tlsnow = 0, starttlsflag = 0;
    int32_t maxrecipients = 2147483647;
    refstring alternativetext, priority, sensitivity, organizationsetting, originator, sendersetting, errorsto,
        contentbase, mailer;

    // Counters of the last send.
    uint64_t bytessentmessage = 0;
    int sent = 0;
    refstring servers, porttextgiven;

protected:
    // Composes the message into `out`: header lines and body (not the end of data).
    void compose(std::string& out, const refstring& from, const refstring& replyto, const std::vector<std::string>& to,
                 bool tolines, const std::vector<std::string>& cc, const refstring& subject, const char* body,
                 size_t length, const refstring& organization);
    // Sends the composed text with CR LF line ends (dot-stuffed unless
    // noterminator), the end of data, and reads the answer.
    int transmit(const std::string& text);
    // Splits an address list at commas outside double quotes; empty entries
    // and those starting with '\' are left out, leading blanks and '!' skipped.
    static std::vector<std::string> splitaddresses(const refstring& list);
    // A header line "Name: value" with CR and LF in the value made blanks.
    static void headerline(std::string& out, const char* name, const std::string& value);

    char replybuffer[1024];
    std::string pendingline;     // a header line a subclass adds (Auto-Submitted)

private:
    void writebody(std::string& out, const char* body, size_t length);
    void writeattachment(std::string& out, const refstring& path, const std::string& boundary,
                         const refstring& reference, bool related);
    void textpart(std::string& out, const char* text, size_t length);
    std::string newboundary();
    std::string transferencoding() const;

    std::vector<refstring> attached;
    std::vector<std::pair<refstring, refstring>> inlined;
};
