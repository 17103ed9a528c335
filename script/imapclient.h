// imapclient: reads and manages a mailbox on a remote IMAP4 server: login
// (following a login referral), folders, fetch of whole messages or headers,
// SORT, flags, copy and move, CLOSE (which expunges).
#pragma once

#include <string>
#include <vector>

#include "core/lists.h"
#include "script/remotemailbox.h"

// Appends text as an IMAP quoted string ('\' and '"' escaped): false, and
// nothing appended, when it holds CR, LF or a zero byte.
bool imapquote(std::string& out, const refstring& text);

// The user, host and port of a "[REFERRAL imap://user;AUTH=*@host:port/]"
// reply (user URL-decoded, port "143" when none): false when the text holds
// no usable referral.
bool parsereferral(const char* reply, std::string& user, std::string& host, std::string& port);

class imapclient : public remotemailbox {
public:
    // Most messages a folder may announce; larger counts are cut to it.
    static constexpr uint32_t maxmessages = 1000000;
    static constexpr int maxreferrals = 3;

    imapclient();
    ~imapclient() override;

    int disconnect() override;
    int open(const refstring& host, const refstring& port, const refstring& certfile, int verify) override;
    int login(const refstring& user, const refstring& password) override;
    int deletemessage(int number) override;
    int undelete(int number) override;
    int expunge() override;
    int fetch(int number) override;
    int sort(const refstring& criteria, const refstring& search) override;
    uint32_t messagesize(int number) override;
    int unseen() override { return static_cast<int>(unseencount); }
    int recent() override { return static_cast<int>(recentcount); }
    uint32_t uidvalidity() override { return validity; }
    uint32_t uidnext() override { return nextuid; }
    uint32_t uid(int number) override;
    uint32_t sorteduid(int position) override;
    uint32_t currentid() override { return currentuid; }
    int flags(refstring& out) override;
    int listfolders(const refstring& pattern) override;
    int createfolder(const refstring& name) override;
    int selectfolder(const refstring& name) override;
    int renamefolder(const refstring& oldname, const refstring& newname) override;
    int copymessage(int number, const refstring& folder, int move) override;
    int movemessage(int number, const refstring& folder) override;
    int deletefolder(const refstring& name) override;
    int nextfolder(refstring& out) override;
    // Untagged lines are taken in; the tagged line of the current tag gives
    // 1 for OK and -1 otherwise; another tag gives -1.
    int readreply() override;

    int fetchbyuid(uint32_t id);
    int deletebyuid(uint32_t id);
    int copybyuid(uint32_t id, const refstring& folder, int move);
    int movebyuid(uint32_t id, const refstring& folder) { return copybyuid(id, folder, 1); }

    uint32_t tag = 0;
    int starttlsoffered = 0, uidplusoffered = 0, idleoffered = 0, sortoffered = 0;
    refstring selected;
    uint32_t recentcount = 0, validity = 0, nextuid = 0, unseencount = 0;
    uint32_t currentuid = 0;
    int loggedin = 0, authenticated = 0;
    stringlist folders;     // consumed by nextfolder
    stringlist savedfolders;

private:
    // Formats "<tag> " + text into the command buffer and sends it.
    int sendtagged(const std::string& text, int secretfrom = -1);
    // Sends a tagged command and reads to its tagged answer: what readreply
    // gives, or -1 when not connected or the send failed.
    int exchange(const std::string& text);
    // One response line with its literals joined in (each kept up to a
    // bound): 1, or what the read gave.
    int readresponse(std::string& line);
    // One physical line (at most 8,191 bytes kept): 1, or what the read gave.
    int readphysical(std::string& line);
    // Reads and drops `size` bytes (an unwanted literal): 1 or the failure.
    int skipbytes(uint64_t size, std::string* keep);
    // Takes in one untagged line.
    void untagged(const std::string& line);
    void resettables(uint32_t count);
    int fetchcommand(const std::string& text, int number, uint32_t wanteduid);
    int loginonce(const refstring& user, const refstring& password, int referrals);
    int simple(const char* verb, const refstring& name);

    refstring replyline;    // the last tagged line
    std::vector<uint32_t> sizes, uids, sorted;
    std::string flagtext;
};
