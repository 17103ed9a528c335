// Posting through the NNTP session: POST and IHAVE receive an article into
// a file of the queue directory; at its end it is stored in its local
// groups and queued once for the upstream. "240" (IHAVE: "235") is said only
// after every copy and the queue entry are committed; otherwise the answer
// is 441 (IHAVE: 436 when a later try may succeed, 437 when it cannot) and
// nothing of the article is left. An id some group holds already is
// refused (POST 441, IHAVE 435 before the text, 437 after it). IHAVE's
// codes are RFC 3977's, which feeding peers act on.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "core/configfile.h"
#include "core/linepiece.h"
#include "core/locks.h"
#include "core/servicelog.h"
#include "core/textcase.h"
#include "store/mailstore.h"
#include "store/queueline.h"
#include "webnews/news/newsgroups.h"
#include "webnews/news/newshistory.h"
#include "webnews/news/newsoverview.h"
#include "webnews/news/nntpsession.h"

namespace {

// Without SIZELIMIT an article may still not fill the disk.
constexpr uint64_t articleceiling = 64ull * 1024 * 1024;
// Header lines of one article, and names of its Newsgroups: headers.
constexpr uint32_t maxheaderlines = 1000;
constexpr uint32_t maxnewsgroups = 100;

std::string trimmed(const std::string& s)
{
    size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos)
        return std::string();
    size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

} // namespace

// The header hooks of a posted article.
class nntppostreceiver : public articlereceiver {
public:
    explicit nntppostreceiver(nntpsession& owner) : s(owner) {}

    void headerline(const char* line, int length) override
    {
        std::string text(line, static_cast<size_t>(length));
        if (startsnocase(line, "Newsgroups:")) {
            std::string value = text.substr(11);
            size_t start = 0;
            while (start <= value.size()) {
                size_t comma = value.find(',', start);
                std::string name = trimmed(value.substr(start, comma == std::string::npos ? std::string::npos
                                                                                         : comma - start));
                if (!name.empty() && s.newsgroupsnames < maxnewsgroups) {
                    ++s.newsgroupsnames;
                    // A name that cannot be a folder is not delivered anywhere;
                    // a group named twice gets the article once.
                    std::string key = name;
                    for (char& c : key)
                        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                    if (validnewsgroupname(name.c_str()) && s.groupsnamed.insert(key).second)
                        s.newsgroups.pushback(refstring(name.c_str()));
                }
                if (comma == std::string::npos)
                    break;
                start = comma + 1;
            }
        } else if (startsnocase(line, "From:")) {
            const char* colon = std::strchr(text.c_str(), ':');
            std::string value = trimmed(colon ? colon + 1 : "");
            if (value.size() > 255)
                value.resize(255);
            s.sender = nntpsession::parsefromaddress(value.c_str());
        } else if (startsnocase(line, "Date:")) {
            s.dateseen = 1;
        } else if (startsnocase(line, "Message-ID:")) {
            s.messageidseen = 1;
            // The article's own id names it in the store and the queue (IHAVE
            // gave it already); one that is not an id refuses the article.
            std::string value = trimmed(text.substr(11));
            std::string id = value.size() >= 2 && value.front() == '<' && value.back() == '>'
                                 ? value.substr(1, value.size() - 2)
                                 : std::string();
            if (!s.ihave) {
                if (validmessageid(id))
                    s.messageid = id.c_str();
                else
                    s.badmessageid = 1;
            }
        }
    }

    std::string headerend() override
    {
        std::string added;
        if (!s.messageidseen)
            added += std::string("Message-ID: <") + s.messageid.c_str() + ">\r\n";
        if (!s.dateseen)
            added += std::string("Date: ") + nntpsession::rfc822date(time(nullptr)).c_str() + "\r\n";
        return added;
    }

private:
    nntpsession& s;
};

refstring nntpsession::parsefromaddress(const char* value)
{
    std::string v = value;
    std::string out;
    size_t lt = v.find('<');
    if (lt != std::string::npos) {
        size_t gt = v.find('>', lt + 1);
        out = v.substr(lt + 1, gt == std::string::npos ? std::string::npos : gt - lt - 1);
    } else {
        size_t paren = v.find('(');
        out = trimmed(paren == std::string::npos ? v : v.substr(0, paren));
    }
    if (out.size() > 255)
        out.resize(255);
    // The sender goes into a queue line and a log line: no line ends.
    for (char& c : out)
        if (c == '\r' || c == '\n')
            c = ' ';
    return refstring(out.c_str());
}

int nntpsession::cmdpost()
{
    return startarticle(0);
}

int nntpsession::cmdihave()
{
    return startarticle(1);
}

int nntpsession::startarticle(int isihave)
{
    droparticle();
    std::string givenid;
    if (isihave) {
        // A feeding peer stops offering what we answer 435 for.
        std::string arg = trimmed(wordsafter(linebuffer, 1, 512));
        if (arg.size() >= 2 && arg.front() == '<' && arg.back() == '>')
            givenid = arg.substr(1, arg.size() - 2);
        if (!validmessageid(givenid)) {
            reply("435 Bad Message-ID\r\n");
            return 1;
        }
        if (newshistory::known(store, config->setting(&configsettings::NEWSBOX), givenid)) {
            reply("435 Duplicate\r\n");
            return 1;
        }
    }
    articlefile = store->newtempfile(tempname, config->setting(&configsettings::QUEUE));
    if (!articlefile) {
        tempname = "";
        reply(isihave ? "436 Can't store message!\r\n" : "441 Can't store message!\r\n");
        return 1;
    }
    const char* prompt = isihave ? "335 Send article to be transferred, end with \".\" on a line by itself\r\n"
                                 : "340 Send article to be posted, end with \".\" on a line by itself\r\n";
    if (reply(prompt) <= 0) {
        droparticle();
        return 0;
    }
    messageid = isihave ? givenid.c_str() : newmessageid(localhostname.c_str()).c_str();
    ihave = isihave;
    messageidseen = dateseen = badmessageid = 0;
    groupsnamed.clear();
    newsgroupsnames = 0;
    sender = "USENET";
    newsgroups.clear();
    delete receiver;
    receiver = new nntppostreceiver(*this);
    uint64_t ceiling = config->SIZELIMIT > 0 ? config->SIZELIMIT : articleceiling;
    receiver->begin(store, articlefile, ceiling);
    state = statearticle;
    return 1;
}

int nntpsession::articleinput()
{
    activitytime = now();
    int n = connected ? readlinepiece(*this, linebuffer, linebuffersize - 1, timeout) : -1;
    if (n <= 0) {
        session::close();
        return -1;
    }
    linebuffer[n] = 0;
    if (receiver->feed(linebuffer, n))
        endarticle();
    return 1;
}

void nntpsession::droparticle()
{
    if (articlefile) {
        store->close(articlefile);
        articlefile = nullptr;
    }
    if (!tempname.isempty()) {
        store->remove(tempname);
        tempname = "";
    }
    delete receiver;
    receiver = nullptr;
}

void nntpsession::endarticle()
{
    // Synced where it is stored, moved in or queued (deliverarticle).
    articlefile->deferredsync = 1;
    int committed = store->close(articlefile);
    articlefile = nullptr;
    uint64_t bytes = receiver->bytes;
    // The refusal's text; `later`: our own failure, which a feeding peer
    // may try again, against an article it should not offer again.
    const char* answer = nullptr;
    bool later = false;
    if (!committed || receiver->writefailed || bytes == 0) {
        answer = "Storage failure";
        later = true;
    } else if (receiver->toobig || (config->SIZELIMIT > 0 && bytes > config->SIZELIMIT))
        answer = "... Size too big";
    else if (receiver->headerlines > maxheaderlines)
        answer = "... Too many header lines";
    else if (newsgroups.empty())
        answer = "No valid Newsgroups: header";
    else if (badmessageid)
        answer = "Bad Message-ID";
    else {
        // Held until the copies are in the history, whatever ends the delivery.
        messageidclaim claim(store, config->setting(&configsettings::NEWSBOX), messageid.c_str());
        if (!claim.held())
            answer = ihave ? "Duplicate" : "Duplicate Message-ID";
        else if (!deliverarticle()) {
            answer = "article not delivered";
            later = true;
        }
    }

    if (answer) {
        store->remove(tempname);
        reply(std::string(!ihave ? "441 " : later ? "436 " : "437 ") + answer + "\r\n");
    } else {
        reply(std::string(ihave ? "235 " : "240 ") + messageid.c_str() + " article received ok\r\n");
        lockguard g(12);
        config->log(0) << "Message from='" << logescape(sender) << "' with id='" << logescape(messageid) << "' size=" << bytes
                       << " accepted for delivery\n"
                       << std::flush;
    }
    tempname = "";
    newsgroups.clear();
    delete receiver;
    receiver = nullptr;
    state = stateserving;
}

int nntpsession::deliverarticle()
{
    refstring newsbox = config->setting(&configsettings::NEWSBOX);
    uint32_t count = newsgroups.count();
    int moved = count == 1 ? 1 : 0;
    int tookover = 0;
    int queued = 0;
    uint64_t bytes = receiver ? receiver->bytes : 0;
    std::string line = receiver ? receiver->overview.line(0, bytes, messageid.c_str()) : std::string();
    std::vector<std::pair<refstring, refstring>> delivered; // (folder, path)
    // A copy's overview line and history entry are written while the
    // store syncs the group's new entry; a copy taken back takes them along.
    auto forget = [&](const refstring& folder, const refstring& path) {
        uint32_t number = store->uidofpath(path);
        if (number != 0)
            newsoverview::removed(store, newsbox, folder, {number});
    };
    auto takeback = [&] {
        for (const auto& d : delivered) {
            store->remove(d.second);
            forget(d.first, d.second);
        }
    };

    stringlistiter it(newsgroups);
    refstring name;
    for (int more = it.first(name); more; more = it.next(name)) {
        if (islocalgroup(name)) {
            refstring folder = newsgroupfolder(name);
            refstring path, listed;
            int take = moved;
            store->deliver(path, tempname, newsbox, "#news", folder, 6, messageid, &take,
                           [&](const refstring& named) {
                               listed = named;
                               newsoverview::added(store, newsbox, folder, named, line);
                           });
            if (path.isempty()) {
                if (!listed.isempty())
                    forget(folder, listed);
                lockguard g(12);
                config->log(0) << "Could not deliver to '" << name << "'\n" << std::flush;
                takeback();
                return 0;
            }
            if (take)
                tookover = 1;
            delivered.emplace_back(folder, path);
            clearcache(folder);
        } else if (!queued) {
            // The article is whole on disk before its queue entry names it.
            bool ok = store->syncfile(tempname) == 1;
            storefile* control = ok ? store->createqueuecontrol(tempname) : nullptr;
            ok = ok && control != nullptr;
            ok = ok && store->writequeueline(control, 0, queuenews, static_cast<uint32_t>(bytes), sender, name,
                                             messageid, "", "") == 1;
            if (control && !store->close(control))
                ok = false;
            if (!ok) {
                lockguard g(12);
                config->log(0) << "Could not queue article '" << logescape(messageid) << "'\n" << std::flush;
                takeback();
                return 0;
            }
            queued = 1;
        }
    }
    if (!queued && !tookover)
        store->remove(tempname);
    return 1;
}
