// Message reception of the SMTP session: DATA, the message lines into a
// file of the queue directory, and the sequence at the end of the data.
//
// End of data is CR LF "." CR LF only: a "." line ended by a bare LF, or
// one that follows a line ended by a bare LF, does not end the message
// (otherwise a message could smuggle a second one past the next hop). Such a
// line is stored dot-stuffed, and every bare LF is stored as CR LF, so the
// stored wire form never holds an end of data of its own. A bare CR is
// stored as a blank for the same reason.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <ostream>
#include <string>

#include "core/configfile.h"
#include "core/linepiece.h"
#include "core/locks.h"
#include "core/textcase.h"
#include "mail/smtp/smtpsession.h"
#include "store/mailstore.h"

void smtpsession::startdata()
{
    message = store->newtempfile(messagepath, config->setting(&configsettings::QUEUE));
    if (!message) {
        messagepath = "";
        reply("452 Can't store message!\r\n");
        resettransaction();
        state = statedone;
        return;
    }
    reply("354 Enter mail, end with \".\" on a line by itself\r\n");
    resolver.disconnect();

    time_t now = time(nullptr);
    // Time and session alone repeat for messages of one connection within a
    // second; receivers drop a repeated Message-ID as a duplicate.
    static std::atomic<uint32_t> messagecounter{0};
    char id[300];
    std::snprintf(id, sizeof id, "%08lX.%08lX.%08lX@%s", static_cast<unsigned long>(now),
                  static_cast<unsigned long>(sessionnumber),
                  static_cast<unsigned long>(messagecounter.fetch_add(1) + 1), localhostname.c_str());
    messageid = id;
    hasmessageid = hasdate = starttlsrequired = headerdone = 0;
    deferred = "";
    size = 0;
    hops = 1;
    atlinestart = 1;
    lastendedcrlf = 1;
    storefailed = 0;

    std::string head = std::string("Return-Path: <") + sender.c_str() + ">\r\n";
    head += std::string("Received: from ") + peerhostname.c_str() + " ([" + peeraddress.c_str() + "]) by " +
            localhostname.c_str() + " with id " + messageid.c_str() + "; " + rfc1123date(now).c_str() + "\r\n";
    if (store->write(message, head.data(), static_cast<int>(head.size())) != static_cast<int>(head.size()))
        storefailed = 1;
    state = statedata;
}

int smtpsession::readdata()
{
    activitytime = now();
    if (!connected) {
        session::close();
        return -1;
    }
    char* buf = linebuffer;
    int have = readlinepiece(*this, buf, linebuffersize - 1, timeout);
    if (have <= 0) {
        session::close();
        return -1;
    }
    buf[have] = 0;
    storedataline(buf, have);
    return 1;
}

void smtpsession::storedataline(const char* line, int length)
{
    // A bare CR is stored as a blank: passed on, "\r.\r" would end the data
    // early at a next hop that takes a lone CR as a line end. (A piece never
    // ends with the CR of a CR LF: readdata keeps that CR for the next one.)
    std::string cleaned;
    for (int i = 0; i < length; ++i) {
        if (line[i] == '\r' && (i + 1 == length || line[i + 1] != '\n')) {
            if (cleaned.empty())
                cleaned.assign(line, static_cast<size_t>(length));
            cleaned[static_cast<size_t>(i)] = ' ';
        }
    }
    if (!cleaned.empty())
        line = cleaned.c_str();

    bool complete = length > 0 && line[length - 1] == '\n';
    bool crlf = complete && length >= 2 && line[length - 2] == '\r';
    bool linestart = atlinestart != 0;
    atlinestart = complete ? 1 : 0;

    if (linestart && complete) {
        bool dotonly = (length == 2 && line[0] == '.') || (length == 3 && line[0] == '.' && crlf);
        if (dotonly && crlf && lastendedcrlf) {
            enddata();
            return;
        }
        lastendedcrlf = crlf ? 1 : 0;
        if (dotonly) {
            // Not an end of data: kept as a line holding one dot.
            writedata("..\r\n", 4);
            return;
        }
        if (!headerdone) {
            if (length > 2) {
                if (startsnocase(line, "Deferred-Delivery:")) {
                    const char* v = std::strchr(line, ':') + 1;
                    while (*v == ' ' || *v == '\t')
                        ++v;
                    std::string value;
                    for (; *v && *v != '\r' && *v != '\n' && value.size() < 255; ++v)
                        value += *v;
                    while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
                        value.pop_back();
                    deferred = value.c_str();
                } else if (startsnocase(line, "Received:")) {
                    ++hops;
                } else if (startsnocase(line, "Message-ID:")) {
                    hasmessageid = 1;
                } else if (startsnocase(line, "Date:")) {
                    hasdate = 1;
                } else if (startsnocase(line, "X-STARTTLS-Required:")) {
                    starttlsrequired = 1;
                }
            } else {
                std::string added;
                if (!hasmessageid)
                    added += std::string("Message-ID: <") + messageid.c_str() + ">\r\n";
                if (!hasdate)
                    added += std::string("Date: ") + rfc1123date(time(nullptr)).c_str() + "\r\n";
                if (!added.empty())
                    writedata(added.data(), static_cast<int>(added.size()));
                headerdone = 1;
            }
        }
    } else if (complete) {
        lastendedcrlf = crlf ? 1 : 0;
    }

    if (complete && !crlf) {
        // A bare LF is stored as CR LF.
        writedata(line, length - 1);
        writedata("\r\n", 2);
    } else {
        writedata(line, length);
    }
}

void smtpsession::writedata(const char* data, int length)
{
    // Past SIZELIMIT the rest is read and counted but not stored: the answer
    // is the same, and a client cannot fill the disk.
    uint64_t limit = config->SIZELIMIT;
    // The size is the stored file's, so it counts the Return-Path and
    // Received lines once the first data line comes.
    if (size == 0 && message)
        size = store->filesize(message);
    uint64_t before = size;
    size += static_cast<uint64_t>(length);
    if (storefailed || !message || (limit > 0 && before > limit))
        return;
    if (store->write(message, data, length) != length)
        storefailed = 1;
}

void smtpsession::enddata()
{
    std::string outcome;
    char line[1200];
    // Not synced here: a single local copy takes the file over and syncs it
    // before its rename, copies are synced on their own, and a queue entry
    // syncs it before its control file is written.
    if (message)
        message->deferredsync = 1;
    int committed = store->close(message);
    message = nullptr;
    if (!committed)
        storefailed = 1;

    if (size == 0 || storefailed) {
        if (storefailed)
            debuglog("Could not store message '" + messagepath + "'");
        reply("452 Storage failure\r\n");
        store->remove(messagepath);
        outcome = " rejected: out of space";
    } else if (hops >= config->MAXHOPS) {
        std::snprintf(line, sizeof line, "554 Max hops (%d) exceeded\r\n", hops);
        reply(line);
        store->remove(messagepath);
        outcome = " rejected: exceeded max hops";
    } else if (config->SIZELIMIT > 0 && size > config->SIZELIMIT) {
        reply("552 ... Size too big\r\n");
        store->remove(messagepath);
        outcome = " rejected: too big";
    } else if (!runserverfilters()) {
        reply("500 ... Message not accepted due to policy\r\n");
        store->remove(messagepath);
        outcome = " rejected: due to policy";
    } else {
        int failures = 0;
        int commitfailed = 0;
        refstring errors;
        int count = deliver(failures, errors, defaultmailbox(), commitfailed);
        if (commitfailed) {
            reply("451 Message not accepted: local storage failure, try again later\r\n");
            outcome = " not accepted: storage failure";
        } else if (count != 0 && failures == 0) {
            std::snprintf(line, sizeof line, "250 %s Message accepted for delivery\r\n", messageid.c_str());
            reply(line);
            outcome = " accepted for delivery";
            if (notifysuccess)
                outcome += " with DSN";
        } else if (count != 0) {
            // Some copies are delivered: the sender must not send them again.
            // The ones over quota get a delivery status notification instead.
            std::snprintf(line, sizeof line, "250 %s Message accepted for delivery\r\n", messageid.c_str());
            reply(line);
            outcome = std::string(" not delivered to all recipients, exceed quota (") + errors.c_str() + ")";
            failurereport(errors, "exceeded quota");
        } else {
            std::snprintf(line, sizeof line, "552 Message not delivered: exceeded quota (%.900s)\r\n",
                          errors.c_str());
            reply(line);
            outcome = std::string(" not delivered, exceed quota (") + errors.c_str() + ")";
        }
    }
    messagepath = "";
    state = statedone;
    resettransaction();
    {
        lockguard g(12);
        config->log(0) << "Message from='" << sender << "' with id='" << messageid << "' size=" << size << outcome
                       << "\n" << std::flush;
    }
}
