/*
 * A blocking NNTP client in which each command is written and then answered through readreply().
 * The calls go open(), post(), the article with write(), readreply() for the verdict, then quit().
 * The last reply line stays in `reply` until the next read.
 */
#include "mail/queue/nntpposter.h"

#include <cstring>
#include <string>

#include "core/configbase.h"
#include "mail/smtp/smtpclient.h"

namespace {

// A reply of more continuation lines than this is hostile, not talkative.
constexpr int maxreplylines = 1000;

} // namespace

nntpposter::nntpposter(configbase& configuration) : tlsclientconnection(0, '\n'), config(configuration)
{
    timeout = 300;
    reply[0] = 0;
}

nntpposter::~nntpposter() = default;

int nntpposter::sendcommand(const char* text)
{
    if (verbose)
        tracelog(config, text);
    return write(text, static_cast<int>(std::strlen(text)));
}

int nntpposter::readreply()
{
    for (int lines = 0; lines < maxreplylines; ++lines) {
        reply[0] = 0;
        if (!connected)
            return -1;
        // Waits in steps of one second so that a dropped connection is noticed early. The count
        // starts anew for each line, not for the whole reply.
        int waited = 0;
        while (waitinput(1, 0) <= 0) {
            if (!connected || ++waited >= 299)
                return -1;
        }
        int n = readline(reply, static_cast<int>(sizeof reply) - 1);
        if (n <= 0) {
            reply[0] = 0;
            return n == 0 ? 0 : -1;
        }
        reply[n] = 0;
        if (verbose)
            tracelog(config, reply);
        if (reply[0] > '3')
            return -1;
        // "200 ready" ends the reply, "200-ready" asks for another line; a line under four bytes
        // also ends it.
        if (n < 4 || reply[3] != '-')
            return n;
    }
    return -1;
}

int nntpposter::open(const refstring& hostname, const refstring& portname)
{
    int r = connect(hostname, portname);
    if (r < 0)
        return r;
    r = readreply();
    if (r <= 0)
        return r;
    // A server that lists us as a peer answers POST with 401 until then.
    if (sendcommand("MODE READER\r\n") <= 0)
        return -1;
    // A refusal such as 500 gives -1 and is passed over; only a closed connection (0) fails the
    // open.
    int mode = readreply();
    if (mode == 0)
        return 0;
    return r;
}

int nntpposter::post(const refstring& id)
{
    if (id.isempty())
        return -1;
    if (sendcommand("POST\r\n") <= 0)
        return -1;
    return readreply();
}

int nntpposter::quit()
{
    if (connected) {
        if (write("QUIT\r\n", 6) > 0)
            readreply();
    }
    close();
    return 1;
}
