// newspullsession: the NNTP client that keeps the "#news" folders filled
// from the upstream news server (NEWSHOST, port NNTP_PORT). A cycle:
// connect, greeting, MODE READER, LIST (no newsgroups.txt yet) or NEWGROUPS
// since the newest group, GROUP for each group a reader asked for, ARTICLE
// for each new article (at most 500 per group and cycle), QUIT; then the
// daily expiry and a sleep of NEWSINTERVAL seconds, ended early when a
// reader wakes it. A failed connection is tried again after the sleep.
//
// The NNTP listener makes the one object and runs it on a thread of its own
// for the life of the listener; `requeststop` (the listener's shutdown)
// ends its sleeps and its connection, and the thread returns.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <string>
#include <utility>

#include "core/lists.h"
#include "core/refstring.h"
#include "core/session.h"
#include "webnews/news/articlereceiver.h"

class configfile;
class mailstore;
class storefile;

class newspullsession : public session {
public:
    enum {
        stategreeting = 0, statelistreply = 1, statelisting = 2, stategroupreply = 4, statearticlereply = 6,
        statearticle = 7, stateclosing = 8, statemodereply = 9,
    };

    // Reads newsgroups.txt into the newsgroup table and the subscriptions
    // of "#news" into the set of groups to fetch.
    newspullsession(mailstore* liststore, configfile* configuration, uint32_t socketflags, char terminatorbyte);
    ~newspullsession() override;

    // Connects to the upstream; a failure is retried by the reconnection
    // cycle. Answers 1.
    int onstart() override;
    // One line from the upstream, or the reconnection cycle when the
    // connection is gone. 1, or 0 once the pull is stopped.
    int oninput() override;
    // Keep the session running after a connection ends, unless stopped.
    int onclose() override;
    int close() override;
    // Ends the sleeps at once.
    void cancel() override;

    // Removes articles older than NEWSEXPIRYDAYS from every group.
    void expire();
    // Writes newsgroups.txt from the table; resets the change counter.
    void savegroups();

    int state = stategreeting;
    int listingmode = 0;            // 0 after LIST, 1 after NEWGROUPS
    uint32_t newest = 0;            // creation time of the newest group
    stringlist groupstovisit;
    std::deque<std::pair<refstring, uint32_t>> work; // (group, article number)
    refstring currentgroup;
    uint32_t groupnext = 0;         // of the group whose GROUP reply is awaited
    uint32_t grouplast = 0;
    uint32_t articlenumber = 0;
    refstring articleid;            // message id of the article being received
    refstring articlename;          // its temporary file
    storefile* articlefile = nullptr;
    uint32_t changes = 0;           // since the table was last saved
    std::atomic<int> stopped{0};

    // Test hook: the day of the month of the last expiry (0: none yet).
    static std::atomic<int> lastexpiryday;

protected:
    void send(const std::string& command);
    void trace(const char* text);
    void listingline(const char* line);
    void endlisting();
    void nextgroup();
    void groupreply(const char* line);
    void nextarticle();
    void articlereply(const char* line);
    void articlepiece(const char* piece, int length);
    void finisharticle();
    void droparticle();
    void reconnect();
    void rebuildsubscribed();
    refstring groupsfile();

    friend class pullreceiver;

private:
    articlereceiver* receiver = nullptr;
    int firstinput = 1;
};
