// nntpsession: the NNTP server side of one connection: an optional login
// (AUTHINFO, a client certificate), the reader commands over the groups in
// the store's "#news" folders, and posting (nntpposting.cpp): articles go
// into local groups at once and, for the first group kept upstream, into
// one queue entry that the news queue posts.
//
// Login states: 0 login needed, 1 user given, 2 serving, 3 receiving an
// article, 4 closing. NEWSLOGIN off starts in state 2.
//
// Files: nntpsession.cpp (greeting, command table, login, TLS),
// nntpreader.cpp (groups, articles, listings), nntpposting.cpp (POST, IHAVE,
// delivery).
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/lists.h"
#include "core/refstring.h"
#include "core/session.h"
#include "webnews/news/articlereceiver.h"

class configfile;
class mailstore;
class storefile;

// The text after `count` words of a command line, up to its end, at most
// `max` bytes.
std::string wordsafter(const char* line, int count, size_t max);

class nntpsession : public session {
public:
    enum { stateneedlogin = 0, stateuser = 1, stateserving = 2, statearticle = 3, stateclosing = 4 };

    nntpsession(mailstore* liststore, configfile* configuration, uint32_t socketflags, char terminatorbyte);
    // Closes an open article file and removes it.
    ~nntpsession() override;

    // Greeting; TLS at once on NNTPS_PORT. 0 when that handshake failed.
    int onstart() override;
    // One command line, or one piece of an article: 1 to go on, 0 when a
    // write failed during a multi-line reply or a prompt (or TLS failed),
    // -1 when nothing could be read.
    int oninput() override;
    // Ends the wait for a pending group at once.
    void cancel() override;

    // "Sun, 06 Nov 1994 08:49:37 +0100": local time with its offset then.
    static refstring rfc822date(time_t t);
    // The mail address in a From: header value (at most 255 characters).
    static refstring parsefromaddress(const char* value);
    // "low-high" of OVER, XOVER, PAT and XHDR: low 0, high 4294967295 when
    // missing; without '-' high is low. 0 (out untouched) when a number is
    // not digits only or does not fit in 32 bits.
    static int parserange(const char* text, uint32_t& low, uint32_t& high);
    static bool inrange(uint32_t low, uint32_t high, uint32_t n) { return low <= n && n <= high; }
    // 1 when the news configuration lists no NEWSGROUPS pattern or one matches.
    int allowed(const refstring& name);

    // Stores the finished article in its local groups and queues it for the
    // first group kept upstream. 1 when everything is committed; on 0
    // nothing of it is left (copies removed, no queue entry).
    int deliverarticle();

    // Members.
    int state = stateneedlogin;
    int loggedin = 0;            // a login (password or certificate) succeeded
    int waitingpass = 0;         // AUTHINFO USER came; AUTHINFO PASS may follow
    int secureport = 0;          // TLS from the start (NNTPS_PORT)
    refstring user;
    refstring password;
    refstring currentgroup;      // lower case, "" for none
    int grouppending = 0;        // the group is known upstream but not fetched yet
    uint32_t currentarticle = 0;
    // The current group's articles: (path, left empty: see articlepath; article number).
    std::vector<std::pair<refstring, uint32_t>> articles;
    long cursor = -1;            // index into articles, -1 for none
    int listingdue = 0;          // GROUP came: articles is made by waitforgroup
    int slave = 0;

    // The article being posted (state 3).
    refstring tempname;
    storefile* articlefile = nullptr;
    refstring messageid;         // without angle brackets
    refstring sender;
    stringlist newsgroups;
    int messageidseen = 0;
    int badmessageid = 0;        // a Message-ID: header that is no id
    int dateseen = 0;
    std::set<std::string> groupsnamed; // lower case, to take each group once
    uint32_t newsgroupsnames = 0; // names taken from Newsgroups: headers
    int ihave = 0;

protected:
    // Sends text and traces it at VERBOSE above 1; the write's result.
    int reply(const char* text);
    int reply(const std::string& text) { return reply(text.c_str()); }
    // Collects the lines of a multi-line reply and sends them in large writes.
    struct multiline {
        explicit multiline(nntpsession& session) : s(session) {}
        nntpsession& s;
        std::string out;
        bool failed = false;
        bool add(const std::string& text);
        bool finish();
    };

    // Command handlers; each answers what oninput answers.
    int cmdquit();
    int cmdnoop();
    int cmdmodereader();
    int cmdstarttls();
    int cmdauthuser();
    int cmdauthpass();
    int cmdarticle();
    int cmdbody();
    int cmdhead();
    int cmdstat();
    int cmdgroup();
    int cmdlistgroup();
    int cmdnext();
    int cmdlast();
    int cmdlistextensions();
    int cmdlist();
    int cmdnewgroups();
    int cmdnewnews();
    int cmdover();
    int cmdpat();
    int cmdpost();
    int cmdihave();
    int cmdslave();

    // Reader helpers (nntpreader.cpp).
    // The lower-cased, trimmed group name of the argument after the command
    // word; "" when the name is not a valid newsgroup name.
    refstring groupargument();
    // Lists the group's folder into `out`; 0 when the folder does not exist.
    // The group's articles as (empty, number); 0 when the folder does not exist.
    int listgroup(const refstring& name, std::vector<std::pair<refstring, uint32_t>>& out);
    // The path of the group's article n.
    refstring articlepath(const refstring& group, uint32_t n);
    // Count, first and last article numbers of a group without listing it;
    // 0 when its folder does not exist.
    int groupsummary(const refstring& name, uint32_t& count, uint32_t& first, uint32_t& last);
    // First and last article numbers of a listing (0 0 when empty).
    static void firstlast(const std::vector<std::pair<refstring, uint32_t>>& list, uint32_t& first, uint32_t& last);
    int islocalgroup(const refstring& name);
    // Subscribes the group under "#news" (and for the logged-in user); wakes
    // the pull when it was not subscribed yet. 1 when it was new.
    int subscribegroup(const refstring& name);
    void waitforgroup();
    // The article of ARTICLE, HEAD, BODY and STAT: 1 with its path, number
    // and message id; 0 when a reply was sent instead.
    int choosearticle(int kind, refstring& path, uint32_t& number, refstring& id);
    int sendarticle(int kind);
    // The message id of a stored article; its arrival time too.
    refstring articleid(const refstring& path, uint32_t* arrival = nullptr);
    void clearlisting();
    // "yyyymmdd" or "yymmdd" and "hhmmss" as local time; 0 when they do not read.
    static int parsedatetime(const char* date, const char* timeofday, time_t& out);

    // Posting (nntpposting.cpp).
    int startarticle(int isihave);
    int articleinput();
    void endarticle();
    void droparticle();

    void traceline(const char* text);

    // Handshake on this connection (TLS-version flag as given); 1 on success.
    int starttls(int tlsv1);

    friend struct nntpcommandtable;
    friend class nntppostreceiver;

private:
    articlereceiver* receiver = nullptr;
    std::atomic<int> cancelled{0};
};
