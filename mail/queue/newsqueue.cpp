/*
 * Posts one queued article per deliver() call to the news host. It opens an nntpposter, sends
 * POST, copies the stored header with its identifier header renamed, copies the body unchanged,
 * then sends the closing text and waits for the final reply. The inherited process() calls
 * deliver() and acts on the pair it gives back: the result tells accepted or not, and *status
 * tells a retry (0) from a final failure.
 */
#include "mail/queue/newsqueue.h"

#include <ostream>
#include <string>

#include "core/configfile.h"
#include "core/linepiece.h"
#include "core/servicelog.h"
#include "mail/queue/nntpposter.h"
#include "store/mailstore.h"
#include "store/queueline.h"

namespace {

// Replaces every "Message-ID:" of a header line.
std::string renamemessageid(const char* line, int length)
{
    std::string s(line, static_cast<size_t>(length));
    static const std::string from = "Message-ID:", to = "X-Message-ID:";
    // The search goes on behind the new text, because "X-Message-ID:" itself contains
    // "Message-ID:". A match at 0 continues at 13; continuing at 1 would find the same text at 2
    // and never end.
    for (size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size()))
        s.replace(p, from.size(), to);
    return s;
}

} // namespace

newsqueue::newsqueue(const refstring& portname, mailstorebase* source, configfile* configuration)
    : queuerunner(portname.isempty() ? refstring("119") : portname, source, configuration, queuenews)
{
}

newsqueue::~newsqueue()
{
    // Joined here and not only in the base destructor: a worker still running calls the virtual
    // deliver(), which needs this class intact.
    stopping = 1;
    join();
}

int newsqueue::deliver(const refstring& base, const refstring& id, const refstring&, const refstring& recipients,
                       int* status, uint32_t, long size)
{
    *status = 0;
    refstring host = config->setting(&configsettings::NEWSHOST);
    refstring nntpport = config->setting(&configsettings::NNTP_PORT);
    if (nntpport.isempty())
        nntpport = port;
    nntpposter poster(*config);
    poster.verbose = config->VERBOSE;
    // With no host set or no connection the article stays queued, since *status is still 0.
    if (host.isempty() || poster.open(host, nntpport) <= 0)
        return 0;
    storefile* in = store->openfile(base, 1);
    if (!in || !in->stream) {
        if (in)
            store->close(in);
        poster.quit();
        return 0;
    }
    int r = poster.post(id);
    if (r < 0) {
        config->log(0) << "Could not post to: '" << host << "'\n" << std::flush;
        store->close(in);
        poster.quit();
        return 0;
    }
    if (r == 0) {
        config->log(0) << "Not accepted by: '" << host << "'\n" << std::flush;
        *status = 1;
        store->close(in);
        poster.quit();
        return 0;
    }

    // The header line by line, then the rest as stored; the stored text
    // is in wire form already (CR LF, dot-stuffed).
    bool ok = true;
    textendtracker ending;
    char line[1024];
    int n;
    bool linestart = true;
    while (ok && (n = store->readline(in, line, sizeof line - 2, '\n', 0)) > 0) {
        // A long header line comes in several pieces. Only a piece that follows a '\n' starts a
        // line, so a lone "\n" cut off from its line is not taken for the blank line that ends the
        // header.
        bool start = linestart;
        linestart = line[n - 1] == '\n';
        std::string out = renamemessageid(line, n);
        ok = poster.write(out.data(), static_cast<int>(out.size())) == static_cast<int>(out.size());
        // The tracker is given the stored piece, not the renamed one; the renaming does not touch
        // how the line ends.
        ending.sent(line, n);
        if (start && (line[0] == '\r' || line[0] == '\n'))
            break;
    }
    char buffer[1024];
    while (ok && (n = store->read(in, buffer, sizeof buffer)) > 0) {
        ok = poster.write(buffer, n) == n;
        ending.sent(buffer, n);
    }
    store->close(in);
    if (!ok) {
        // Dropped without QUIT; tried again later.
        poster.close();
        return 0;
    }
    const char* end = ending.endline();
    int accepted = 0;
    // Without a positive final reply the article counts as not accepted and is posted again later,
    // even if only the reply was lost.
    if (poster.write(end, static_cast<int>(std::char_traits<char>::length(end))) > 0 && poster.readreply() > 0) {
        config->log(0) << "Message to='" << recipients << "' with id='" << logescape(id) << "' size=" << size
                       << " accepted for delivery by host='" << host << "'\n"
                       << std::flush;
        accepted = 1;
    } else {
        config->log(0) << "Delivery incomplete to host '" << host << "', for: '" << recipients
                       << "', will try again later\n"
                       << std::flush;
    }
    poster.quit();
    return accepted;
}
