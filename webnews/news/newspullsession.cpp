/*
 * Runs a news client as a state machine: oninput reads one reply line, or one piece of an article,
 * and state picks the handler, which sends the next command and sets the state for its reply. The
 * listing fills the shared newsgrouptable, subscribed groups become groupstovisit, their GROUP
 * replies fill work, and nextarticle empties work article by article through a temporary file and
 * a receiver into the store. Progress lives in a group's next number, which moves when an article
 * is requested, not when it is stored. After a lost connection oninput enters reconnect, which
 * drops unfinished work, sleeps and connects again.
 */
#include "webnews/news/newspullsession.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "core/configfile.h"
#include "core/linepiece.h"
#include "core/textcase.h"
#include "store/mailstore.h"
#include "webnews/news/newsgroups.h"
#include "webnews/news/newshistory.h"
#include "webnews/news/newsoverview.h"

namespace {

// Articles of one group fetched in one cycle.
constexpr uint64_t articlespercycle = 500;
// Without SIZELIMIT a pulled article may still not fill the disk.
constexpr uint64_t articleceiling = 64ull * 1024 * 1024;
// Changes after which the table is saved in the middle of a cycle.
constexpr uint32_t savechanges = 100;

// Makes text from the server fit for one log line: it stops at the first line end or after max
// bytes and turns control bytes into '?'. The unsigned cast keeps bytes from 0x80 up from counting
// as negative, so UTF-8 text passes unchanged.
std::string printable(const char* text, size_t max)
{
    std::string out;
    for (const char* p = text; *p && *p != '\r' && *p != '\n' && out.size() < max; ++p)
        out += (static_cast<unsigned char>(*p) < 0x20 || *p == 0x7f) ? '?' : *p;
    return out;
}

// The day of the month, 1 to 31, so 0 stays free to mean that no expiry day is set yet.
int localday()
{
    time_t t = time(nullptr);
    struct tm l;
    localtime_r(&t, &l);
    return l.tm_mday;
}

} // namespace

std::atomic<int> newspullsession::lastexpiryday{0};

// Takes the message id from the header when the ARTICLE reply gave none.
class pullreceiver : public articlereceiver {
public:
    explicit pullreceiver(newspullsession& owner) : s(owner) {}
    void headerline(const char* line, int) override
    {
        // An id from the ARTICLE reply wins; the first header that yields one fills the gap, and
        // later ones are then ignored.
        if (!s.articleid.isempty() || !startsnocase(line, "Message-ID:"))
            return;
        char id[511] = "";
        if (std::sscanf(line, "%*s <%510[^>\r\n]", id) == 1)
            s.articleid = id;
    }

private:
    newspullsession& s;
};

newspullsession::newspullsession(mailstore* liststore, configfile* configuration, uint32_t socketflags,
                                 char terminatorbyte)
    : session(liststore, configuration, socketflags, terminatorbyte)
{
    nolookup = 1;
    if (store && config)
        store->sharedfs = config->SHAREDFS;
    takenewspullwake();
    int exists = 0;
    newest = newsgrouptable::readfile(groupsfile(), exists);
    rebuildsubscribed();
}

newspullsession::~newspullsession()
{
    droparticle();
}

refstring newspullsession::groupsfile()
{
    return config->setting(&configsettings::NEWSBOX) + "/newsgroups.txt";
}

// Replaces the set of groups to fetch with the current subscriptions. It runs again after each
// listing and each reconnection, so a group subscribed meanwhile is picked up without a restart.
void newspullsession::rebuildsubscribed()
{
    stringlist names;
    store->listsubscriptions(names, config->setting(&configsettings::NEWSBOX), "#news");
    newsgrouptable::setsubscribed(names);
}

void newspullsession::cancel()
{
    // Set before the wake, so a sleeper that wakes finds the flag and does not go back to sleep.
    stopped = 1;
    wakenewssleepers();
}

void newspullsession::trace(const char* text)
{
    if (config->VERBOSE > 1)
        debuglog(refstring("==> ") + printable(text, 1000).c_str());
}

void newspullsession::send(const std::string& command)
{
    trace(command.c_str());
    std::string line = command + "\r\n";
    write(line.data(), static_cast<int>(line.size()));
}

int newspullsession::onstart()
{
    refstring newshost = config->setting(&configsettings::NEWSHOST);
    refstring newsport = config->setting(&configsettings::NNTP_PORT);
    // When this fails the answer is still 1: oninput then finds no connection and goes to
    // reconnect, which does the waiting and retrying.
    if (connect(newshost, newsport) > 0) {
        session::onstart();
        state = stategreeting;
    }
    return 1;
}

int newspullsession::onclose()
{
    session::onclose();
    // Comes after the base call so that whatever that does to running is overridden; a pull that
    // is being stopped keeps the base's result.
    if (!stopped.load() && !session::stopping())
        running = 1;
    return 1;
}

int newspullsession::close()
{
    // The session base runs onclose for the first connection only; every
    // later one ends here too, and the pull goes on to its next cycle.
    session::close();
    if (!stopped.load() && !session::stopping())
        running = 1;
    return 1;
}

int newspullsession::oninput()
{
    if (stopped.load())
        return 0;
    if (firstinput) {
        firstinput = 0;
        int expected = 0;
        // Takes effect only while the value is 0. The day the pull starts thus counts as already
        // expired, and the first expiry waits for reconnect to see another day.
        lastexpiryday.compare_exchange_strong(expected, localday());
    }
    if (!connected) {
        reconnect();
        return stopped.load() ? 0 : 1;
    }
    if (state == statearticle) {
        activitytime = now();
        int n = readlinepiece(*this, linebuffer, linebuffersize - 1, timeout);
        if (n <= 0) {
            // The partial file has to go before the connection does; nothing of a half-received
            // article may reach a folder.
            droparticle();
            close();
            return 1;
        }
        articlepiece(linebuffer, n);
        return 1;
    }
    int n = session::oninput();
    if (n <= 0)
        return 1;
    trace(linebuffer);
    switch (state) {
    case stategreeting:
        send("MODE READER");
        state = statemodereply;
        break;
    case statemodereply: {
        work.clear();
        int exists = 0;
        {
            // Opened only to learn whether the file exists. Without it the whole group list is
            // needed; with it, just the groups added since newest.
            FILE* f = std::fopen(groupsfile().c_str(), "rb");
            exists = f != nullptr;
            if (f)
                std::fclose(f);
        }
        if (!exists) {
            send("LIST");
            listingmode = 0;
        } else {
            time_t t = newest;
            struct tm l;
            localtime_r(&t, &l);
            char command[64];
            // tm_year counts from 1900 and tm_mon from 0, so March 2025 (125 and 2) becomes 2503
            // at the start of the date.
            std::snprintf(command, sizeof command, "NEWGROUPS %02d%02d%02d %02d%02d%02d GMT", l.tm_year % 100,
                          l.tm_mon + 1, l.tm_mday, l.tm_hour, l.tm_min, l.tm_sec);
            send(command);
            listingmode = 1;
        }
        state = statelistreply;
        break;
    }
    case statelistreply: {
        int code = 0;
        // A reply without a leading number leaves code at 0, which is treated like a refusal: no
        // listing is read.
        std::sscanf(linebuffer, "%d", &code);
        state = code > 0 && code < 300 ? statelisting : stateclosing;
        break;
    }
    case statelisting:
        // Only a dot directly followed by a line end closes the list.
        if (linebuffer[0] == '.' && (linebuffer[1] == '\r' || linebuffer[1] == '\n'))
            endlisting();
        else
            listingline(linebuffer);
        break;
    case stategroupreply:
        groupreply(linebuffer);
        break;
    case statearticlereply:
        articlereply(linebuffer);
        break;
    default:
        close();
        break;
    }
    return 1;
}

// Enters one "name last first status" line into the table if the group is new; a known group keeps
// its stored numbers. Groups that are not allowed are entered too but get no folder, and nextgroup
// passes over them.
void newspullsession::listingline(const char* line)
{
    char name[511] = "", status[256] = "";
    unsigned long last = 0, first = 0;
    if (std::sscanf(line, "%510s %lu %lu %255[^ \r\n]", name, &last, &first, status) < 1)
        return;
    if (!validnewsgroupname(name)) {
        config->log(0) << "==> Skipped newsgroup: '" << printable(name, 100).c_str() << "'\n" << std::flush;
        return;
    }
    // The table holds article numbers in 32 bits, so larger ones are capped before the casts
    // below.
    if (last > 4294967295ul)
        last = 4294967295ul;
    // An empty group can be listed with first above last, such as last 5 and first 6. Lowering
    // first keeps the unsigned subtraction below from wrapping.
    if (first > last)
        first = last;
    // A new group starts near its end instead of with its whole backlog: last 10000 and first 1
    // give first 9501, which leaves 500 articles.
    if (last - first > articlespercycle)
        first = last - (articlespercycle - 1);
    refstring key = name;
    key.lower();
    uint32_t now = newscreationtime(time(nullptr));
    newsgroupinfo info;
    if (!newsgrouptable::find(key, info)) {
        if (listingmode == 1)
            config->log(0) << "==> NEWGROUP: " << name << "\n" << std::flush;
        if (newsgroupallowed(*config, key))
            store->createfolder(config->setting(&configsettings::NEWSBOX), "#news", newsgroupfolder(key));
        info.next = static_cast<uint32_t>(first);
        info.last = static_cast<uint32_t>(last);
        info.created = now;
        info.flags = status;
        info.name = name;
        newsgrouptable::insert(key, info);
        ++changes;
    }
    newest = now;
}

void newspullsession::endlisting()
{
    // After a full LIST the file is written even if nothing was added, since its existence is what
    // makes the next cycle ask for NEWGROUPS.
    if (changes || listingmode == 0)
        savegroups();
    rebuildsubscribed();
    groupstovisit.clear();
    newsgrouptable::subscribedkeys(groupstovisit);
    work.clear();
    nextgroup();
}

// Asks for the next group's range, or starts on the articles once no group is left. Groups missing
// from the table or no longer allowed are skipped without a command.
void newspullsession::nextgroup()
{
    refstring name;
    while (groupstovisit.popfront(name)) {
        newsgroupinfo info;
        if (!newsgrouptable::find(name, info) || !newsgroupallowed(*config, name))
            continue;
        currentgroup = name;
        groupnext = info.next;
        grouplast = info.last;
        send(std::string("GROUP ") + name.c_str());
        state = stategroupreply;
        return;
    }
    // Cleared because the server's selected group is now the last one visited; the first work item
    // then differs from it and makes nextarticle send GROUP again.
    currentgroup = "";
    nextarticle();
}

// Turns a 211 reply into work items; a refused group adds none and the visit goes on. With
// groupnext 120 and a range of 100 to 900, from is 120 and to is 619, so the next cycle begins at
// 620. An empty group, with last below first, gives no pass of the loop.
void newspullsession::groupreply(const char* line)
{
    int code = 0;
    unsigned long count = 0, first = 0, last = 0;
    if (std::sscanf(line, "%d %lu %lu %lu", &code, &count, &first, &last) >= 4 && code == 211) {
        // At most 500 numbers per group and cycle, from what is new.
        uint64_t from = std::max<uint64_t>(groupnext, first);
        uint64_t to = std::min<uint64_t>(last, from + articlespercycle - 1);
        // The counter has 64 bits so that it can step past 4294967295 and end the loop instead of
        // wrapping to 0.
        for (uint64_t n = from; n <= to && n <= 4294967295ull; ++n)
            work.emplace_back(currentgroup, static_cast<uint32_t>(n));
    }
    nextgroup();
}

// Requests one article and returns; articlereply or finisharticle calls it again when that one is
// settled. With work empty it ends the cycle.
void newspullsession::nextarticle()
{
    while (!work.empty()) {
        auto item = work.front();
        work.pop_front();
        if (!item.first.equals(currentgroup.c_str())) {
            // A change of group is a convenient point to put the finished group's progress on
            // disk.
            if (changes)
                savegroups();
            send(std::string("GROUP ") + item.first.c_str());
            // Only logged: the reply tells nothing the work list needs.
            int n = session::oninput();
            // This item's number has not been marked as passed yet, so a later cycle will ask for
            // it again.
            if (n <= 0)
                return;
            trace(linebuffer);
            currentgroup = item.first;
        }
        char command[32];
        std::snprintf(command, sizeof command, "ARTICLE %lu", static_cast<unsigned long>(item.second));
        send(command);
        newsgroupinfo info;
        if (newsgrouptable::find(item.first, info)) {
            info.last = std::max(info.last, item.second);
            // Moved on before the answer is known, so an article that is missing, refused or too
            // big is not requested again every cycle.
            info.next = item.second + 1;
            newsgrouptable::insert(item.first, info);
        }
        articlenumber = item.second;
        articleid = "";
        state = statearticlereply;
        return;
    }
    send("QUIT");
    if (changes)
        savegroups();
    state = stateclosing;
    // Readers waiting for a group look again now rather than at their next turn.
    wakenewssleepers();
}

// Opens the temporary file and receiver for an accepted article. "220 1234 <a@b>" yields two
// fields and the id a@b; without the bracketed id only the code is read, and pullreceiver looks
// for the id in the header.
void newspullsession::articlereply(const char* line)
{
    int code = 0;
    char id[511] = "";
    int fields = std::sscanf(line, "%d %*s <%510[^>]", &code, id);
    if (fields < 1 || code >= 300 || code <= 0) {
        // No article comes, yet nextarticle has already moved the group's next number, and that
        // has to be saved some time.
        ++changes;
        nextarticle();
        return;
    }
    articleid = fields >= 2 ? id : "";
    articlefile = store->newtempfile(articlename, config->setting(&configsettings::QUEUE));
    delete receiver;
    receiver = new pullreceiver(*this);
    receiver->begin(store, articlefile, config->SIZELIMIT > 0 ? config->SIZELIMIT : articleceiling);
    state = statearticle;
}

void newspullsession::articlepiece(const char* piece, int length)
{
    // Tested first, and followed by a return, because finisharticle deletes the receiver and the
    // check below would read freed memory.
    if (receiver->feed(piece, length)) {
        finisharticle();
        return;
    }
    if (receiver->toobig) {
        // An article that does not end within the ceiling is dropped with
        // the connection; its number is passed already, so the next cycle
        // goes on after it.
        config->log(0) << "==> Article too big: " << currentgroup << " " << articlenumber << "\n" << std::flush;
        droparticle();
        savegroups();
        close();
    }
}

// Stores a completely received article or discards it, then asks for the next. Closing the file
// comes first, as its result tells whether the data was committed.
void newspullsession::finisharticle()
{
    int committed = articlefile ? store->close(articlefile) : 0;
    articlefile = nullptr;
    bool good = committed && !receiver->writefailed && !receiver->toobig && receiver->bytes > 0;
    refstring newsbox = config->setting(&configsettings::NEWSBOX);
    refstring folder = newsgroupfolder(currentgroup);
    std::string id = articleid.isempty() ? receiver->overview.headerid() : std::string(articleid.c_str());
    // An article some group holds already, or a post is storing now, is not
    // stored twice.
    messageidclaim claim(store, newsbox, id);
    // An article without any id cannot be checked for duplicates and is stored as it is.
    if (good && !id.empty() && !claim.held())
        good = false;
    if (good) {
        refstring path;
        // Goes in as permission to move the temporary file and comes back as whether that
        // happened; if not, the file is still in the queue directory and is removed here.
        int moved = 1;
        store->deliver(path, articlename, newsbox, "#news", folder, 6, id.c_str(), &moved);
        if (path.isempty() || !moved)
            store->remove(articlename);
        if (!path.isempty())
            newsoverview::added(store, newsbox, folder, path, receiver->overview.line(0, receiver->bytes, id));
        clearcache(folder);
    } else {
        store->remove(articlename);
    }
    // Forgotten before the next request, so that a later droparticle does not touch a file that
    // now belongs to the folder.
    articlename = "";
    delete receiver;
    receiver = nullptr;
    uint32_t before = changes++;
    // Long cycles save on the way, so a restart resumes near the last article rather than at the
    // start of the group.
    if (before > savechanges)
        savegroups();
    state = stategreeting; // replaced by nextarticle
    nextarticle();
}

// Closes before removing and clears each member afterwards, so it can be called at any time, also
// twice or with no article open.
void newspullsession::droparticle()
{
    if (articlefile) {
        store->close(articlefile);
        articlefile = nullptr;
    }
    if (!articlename.isempty()) {
        store->remove(articlename);
        articlename = "";
    }
    delete receiver;
    receiver = nullptr;
}

void newspullsession::savegroups()
{
    if (!newsgrouptable::savefile(groupsfile()))
        config->log(0) << "Could not write '" << groupsfile() << "'\n" << std::flush;
    changes = 0;
}

void newspullsession::reconnect()
{
    int day = localday();
    if (day != lastexpiryday.load()) {
        lastexpiryday = day;
        expire();
    }
    // Nothing is lost by this: unrequested numbers are still at or above their group's next
    // number, and the coming GROUP reply lists them again.
    work.clear();
    droparticle();
    for (;;) {
        if (stopped.load() || session::stopping())
            return;
        // At least a second: with NEWSINTERVAL 0 an unreachable upstream
        // would otherwise be called without pause.
        sleepfornewspull(std::max(1, static_cast<int>(config->NEWSINTERVAL)), stopped);
        takenewspullwake();
        waitgrouplistfree(300, stopped);
        if (stopped.load() || session::stopping())
            return;
        refstring newshost = config->setting(&configsettings::NEWSHOST);
        refstring newsport = config->setting(&configsettings::NNTP_PORT);
        if (connect(newshost, newsport) > 0)
            break;
    }
    running = 1;
    changes = 0;
    rebuildsubscribed();
    session::onstart();
    state = stategreeting;
}

void newspullsession::expire()
{
    refstring newsbox = config->setting(&configsettings::NEWSBOX);
    uint32_t days = config->NEWSEXPIRYDAYS > 0 ? static_cast<uint32_t>(config->NEWSEXPIRYDAYS) : 0;
    stringlist names;
    newsgrouptable::keys(names);
    uint32_t now = static_cast<uint32_t>(time(nullptr));
    refstring name;
    while (names.popfront(name) && !stopped.load()) {
        pairlist list;
        if (!store->listexistingmessages(list, newsbox, "#news", newsgroupfolder(name), 0, 0))
            continue;
        uint32_t total = list.count(), expired = 0;
        std::vector<uint32_t> gone;
        refstring path;
        uint32_t t;
        while (list.popfront(path, t)) {
            storefile* f = store->openstatus(path, 1);
            uint32_t statusflags = 0, arrival = 0, size = 0, number = 0;
            refstring id;
            if (f) {
                store->readstatusheader(f, statusflags, arrival, size, number, id);
                store->close(f);
            }
            // Whole days are compared: with 7 days, an age of 604799 seconds divides to 6 and
            // stays, 604800 gives 7 and goes. The first article young enough ends the group, and
            // those behind it are not examined.
            if ((now - arrival) / 86400 < days)
                break;
            store->remove(path);
            gone.push_back(store->uidofpath(path));
            ++expired;
        }
        // The numbers are collected first so that a group's overview is updated in one call rather
        // than once per article.
        newsoverview::removed(store, newsbox, newsgroupfolder(name), gone);
        if (expired)
            config->log(0) << "==> Newsgroup=" << name << ", Expired=" << expired << "/" << total << "\n"
                           << std::flush;
        activitytime = now;
    }
}
