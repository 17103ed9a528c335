// Lines that wait for a restart: what a parse makes of each, compared with
// what the running program took from its files at start.
#include <cstdint>
#include <set>
#include <string>

#include "core/configparse.h"
#include "core/locks.h"
#include "core/netsocket.h"

namespace {

// The listeners' ports: an empty one listens on the default.
struct portkeyword {
    const char* keyword;
    refstring configsettings::*member;
};
// A port keyword in this table falls back to its default when empty, so a file without the line
// and a file that names the default port compare as equal.
const portkeyword listenerports[] = {
    {"SMTP_PORT", &configsettings::SMTP_PORT}, {"POP3_PORT", &configsettings::POP3_PORT},
    {"IMAP_PORT", &configsettings::IMAP_PORT}, {"QMTP_PORT", &configsettings::QMTP_PORT},
    {"HTTP_PORT", &configsettings::HTTP_PORT}, {"FTP_PORT", &configsettings::FTP_PORT},
    {"TFTP_PORT", &configsettings::TFTP_PORT}, {"NNTP_PORT", &configsettings::NNTP_PORT},
};

struct numberkeyword {
    const char* keyword;
    confignumber<int32_t> configsettings::*member;
};
const numberkeyword startnumbers[] = {
    {"NOSMTP", &configsettings::NOSMTP}, {"NOPOP", &configsettings::NOPOP},     {"NOIMAP", &configsettings::NOIMAP},
    {"NOQMTP", &configsettings::NOQMTP}, {"NOPRINT", &configsettings::NOPRINT}, {"NOHTTP", &configsettings::NOHTTP},
    {"NOFTP", &configsettings::NOFTP},   {"NOTFTP", &configsettings::NOTFTP},   {"NONEWS", &configsettings::NONEWS},
    {"MAXSERVERS", &configsettings::MAXSERVERS},
};

} // namespace

std::string portnumber(const std::string& text)
{
    // Two spellings that resolveport maps to the same number give the same text and so do not
    // count as a change. Text with a negative result is kept as written, and then the spelling
    // itself is compared.
    int n = resolveport(text.c_str());
    return n >= 0 ? std::to_string(n) : text;
}

std::string restartvalue(const std::string& keyword, const configsettings& s, const skiplist<refstring>* symbols)
{
    for (const portkeyword& k : listenerports)
        if (keyword == k.keyword) {
            const refstring& text = (s.*k.member).isempty() ? configbase::defaults().*k.member : s.*k.member;
            return portnumber(text.c_str());
        }
    // No default is filled in here: an empty ADMIN_PORT stays empty, so going from none to some
    // port shows as a difference.
    if (keyword == "ADMIN_PORT")
        return s.ADMIN_PORT.isempty() ? "" : portnumber(s.ADMIN_PORT.c_str());
    for (const numberkeyword& k : startnumbers)
        if (keyword == k.keyword)
            return std::to_string((s.*k.member).get());
    if (keyword == "BIND")
        return s.BIND.c_str();
    // The news pull exists from start or not at all; its server may change.
    if (keyword == "NEWSHOST")
        return s.NEWSHOST.isempty() ? "" : "set";
    if (keyword == "PROXY" && symbols) {
        stringlist ports;
        symbols->findall(ports, refstring("_proxy"));
        // The set sorts the ports and drops repeats, so moving PROXY lines around in the file is
        // no change. Ports 8080, 110 and 8080 give "110,8080"; the order is that of text, not of
        // numbers.
        std::set<std::string> sorted;
        refstring port;
        while (ports.popfront(port))
            sorted.insert(portnumber(port.c_str()));
        std::string out;
        for (const std::string& p : sorted)
            out += (out.empty() ? "" : ",") + p;
        return out;
    }
    // A keyword not handled above, or PROXY without a symbol table, gives an empty text. If the
    // value held from the start was empty for the same reason, the two agree and nothing is
    // reported.
    return "";
}

std::set<std::string> restartports(const std::string& value)
{
    // Splits the list that restartvalue joined for PROXY, so that ports can be compared one by
    // one.
    std::vector<std::string> ports = configtext::list(value);
    return {ports.begin(), ports.end()};
}

void heldwithoutline(configfile::parsestate& p, const std::string& file)
{
    // For PROXY the ports are compared singly: with "110,8080" held and "8080" parsed now, one
    // message names port 110, and a port that is new in the files is not reported here. Another
    // keyword is reported when the parse saw no line for it and its value now differs from the
    // held one, as when a deleted line brings back a different default.
    for (const auto& [keyword, held] : p.held) {
        std::string now = restartvalue(keyword, p.s, p.symbols.get());
        if (keyword == "PROXY") {
            std::set<std::string> ports = restartports(now);
            for (const std::string& port : restartports(held.value))
                if (!ports.count(port))
                    p.errors.push_back(file + ": no PROXY line for port " + port +
                                       ": waits for a restart; until then it is forwarded");
            continue;
        }
        if (!p.heldseen.count(keyword) && now != held.value)
            p.errors.push_back(file + ": no " + keyword + " line: waits for a restart; until then " + held.says);
    }
}

void configfile::holdforrestart(const std::vector<std::pair<std::string, std::string>>& keywords)
{
    // The shared pointer keeps this snapshot alive while the values are worked out. Before a first
    // snapshot exists, the defaults stand in and PROXY is held as empty.
    std::shared_ptr<const configsnapshot> now = snapshot();
    std::map<std::string, restartheld> held;
    for (const auto& [keyword, says] : keywords)
        held[keyword] = {restartvalue(keyword, now ? now->settings : configbase::defaults(),
                                      now ? now->symbols.get() : nullptr),
                         says};
    // Lock 0 covers just the swap, since the new map is built beforehand. The map is replaced
    // whole: a keyword from an earlier call that is not in this list is no longer held.
    lockguard g(0);
    heldforrestart = std::move(held);
}
