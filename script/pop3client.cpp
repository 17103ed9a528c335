/*
 * Drives a POP3 session as a strict exchange of one command and one reply. Request sends a line
 * and readreply keeps the answer in replybuffer, where login later parses the STAT figures;
 * multi-line answers then go through readlines, and message text through the base's parsemessage.
 * The calls must follow the order open, login, fetch or deletemessage, disconnect, because login
 * fills the count and the size table that fetch checks against.
 */
#include "script/pop3client.h"

#include <cstdio>
#include <cstring>
#include <string>

pop3client::pop3client()
{
    // The base starts with 1, which makes parsemessage count bytes; with 0 it reads up to the "."
    // line, so the LIST size never decides where a message ends.
    sizeknown = 0;
}

pop3client::~pop3client() = default;

int pop3client::readreply()
{
    int n = awaitline(replybuffer, sizeof replybuffer);
    if (n <= 0)
        return n == 0 ? 0 : n;
    return replybuffer[0] == '+' ? 1 : -1;
}

int pop3client::request(const char* text, int secretfrom)
{
    snprintf(command, sizeof command, "%s", text);
    if (sendcommand(command, secretfrom) < 0)
        return -1;
    // The reply must be taken before the next command goes out, or later replies would be matched
    // to the wrong commands.
    return readreply();
}

template <typename F> int pop3client::readlines(F each)
{
    char line[1024];
    for (;;) {
        int n = awaitline(line, sizeof line);
        if (n <= 0)
            return -1;
        if (line[0] == '.' && (line[1] == '\r' || line[1] == '\n' || line[1] == 0))
            return 1;
        // A leading dot that does not end the list was doubled by the sender, so "..x" reaches the
        // callback as ".x".
        each(line[0] == '.' ? line + 1 : line);
    }
}

int pop3client::open(const refstring& hostname, const refstring& portname, const refstring& certfile, int verify)
{
    stlsoffered = 0;
    int r = remotemailbox::open(hostname, portname.isempty() ? refstring("110") : portname, certfile, verify);
    if (r <= 0)
        return r;
    r = readreply();
    if (r <= 0)
        return r;
    auto capa = [this] {
        if (request("CAPA") > 0)
            return readlines([this](const char* line) {
                if (std::strncmp(line, "STLS", 4) == 0)
                    stlsoffered = 1;
            });
        // A refused CAPA is no failure: the session goes on with stlsoffered unchanged.
        return 1;
    };
    if (capa() < 0)
        return -1;
    if (starttlsflag && stlsoffered) {
        r = request("STLS");
        if (r <= 0)
            return r;
        if (!starttls(certfile))
            return -1;
        // What the server offered before the handshake no longer counts, so the list is asked for
        // again over TLS.
        stlsoffered = 0;
        if (capa() < 0)
            return -1;
    }
    return 1;
}

int pop3client::login(const refstring& user, const refstring& pass)
{
    if (!isconnected())
        return -1;
    // A line end inside a name would start a second command.
    if (std::strpbrk(user.c_str(), "\r\n") || std::strpbrk(pass.c_str(), "\r\n"))
        return -1;
    std::string u = std::string("USER ") + user.c_str();
    int r = request(u.c_str());
    if (r <= 0)
        return r ? r : -1;
    std::string p = std::string("PASS ") + pass.c_str();
    // "PASS " is five characters long, so the trace shows "PASS ****".
    r = request(p.c_str(), 5);
    if (r <= 0)
        return r ? r : -1;
    username = user;
    password = pass;
    r = request("STAT");
    if (r <= 0)
        return r ? r : -1;
    long count = 0;
    unsigned long long total = 0;
    // One number is enough: "+OK 3 1200" gives count 3, and an unreadable answer counts as an
    // empty mailbox. The total is only parsed; totalsize is summed from LIST.
    if (std::sscanf(replybuffer, "+OK %ld %llu", &count, &total) < 1 || count < 0)
        count = 0;
    if (count > maxmessages)
        count = maxmessages;
    messagecount = static_cast<int32_t>(count);
    totalsize = 0;
    sizes.assign(static_cast<size_t>(count), 0);
    if (count > 0) {
        r = request("LIST");
        if (r <= 0)
            return r ? r : -1;
        if (readlines([this](const char* line) {
                int n = 0;
                unsigned long size = 0;
                // The range check keeps the index inside sizes, which has messagecount entries: "2
                // 340" sets sizes[1] to 340.
                if (std::sscanf(line, "%d %lu", &n, &size) == 2 && n >= 1 && n <= messagecount) {
                    sizes[static_cast<size_t>(n - 1)] = static_cast<uint32_t>(size);
                    totalsize += static_cast<uint32_t>(size);
                }
            }) < 0)
            return -1;
    }
    return 1;
}

uint32_t pop3client::messagesize(int number)
{
    // Disconnect empties sizes but leaves messagecount, hence the second bound.
    if (number < 1 || number > messagecount || static_cast<size_t>(number) > sizes.size())
        return 0;
    return sizes[static_cast<size_t>(number - 1)];
}

int pop3client::fetch(int number)
{
    if (number < 1 || number > messagecount || !isconnected())
        return -1;
    char text[64];
    snprintf(text, sizeof text, headersonly ? "TOP %d 1" : "RETR %d", number);
    int r = request(text);
    if (r <= 0)
        return r ? r : -1;
    r = parsemessage(messagesize(number), 0);
    // A failed fetch leaves the previous number in place.
    if (r > 0)
        currentnumber = number;
    return r;
}

int pop3client::deletemessage(int number)
{
    if (!isconnected())
        return -1;
    char text[64];
    snprintf(text, sizeof text, "DELE %d", number);
    return request(text);
}

int pop3client::quit()
{
    if (!isconnected())
        return -1;
    return request("QUIT");
}

int pop3client::disconnect()
{
    if (isconnected())
        quit();
    sizes.clear();
    return remotemailbox::disconnect();
}
