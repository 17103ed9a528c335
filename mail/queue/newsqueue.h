// newsqueue: the queue runner that posts the articles the NNTP server
// queued (flag bit 29) to the upstream news server (NEWSHOST) with an
// nntpposter. The article goes as stored, its "Message-ID:" header renamed
// "X-Message-ID:" so that the upstream gives it its own.
#pragma once

#include "core/refstring.h"
#include "mail/queue/queuerunner.h"

class newsqueue : public queuerunner {
public:
    // port: NNTP_PORT of the news configuration ("119" when empty).
    newsqueue(const refstring& port, mailstorebase* store, configfile* config);
    ~newsqueue() override;

    // 1 when the upstream accepted the article. 0 with *status 0: try again
    // (unreachable, refused POST, failed transfer or final reply); 0 with
    // *status 1: the upstream closed the connection instead of answering POST.
    int deliver(const refstring& base, const refstring& id, const refstring& sender, const refstring& recipients,
                int* status, uint32_t flags, long size) override;
};
