// Reader commands of the NNTP session: groups, articles and listings over
// the "#news" folders of the store.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <set>
#include <string>

#include "core/configfile.h"
#include "core/linepiece.h"
#include "core/textcase.h"
#include "core/wirenumber.h"
#include "platform/nativepath.h"
#include "store/mailstore.h"
#include "webnews/news/newsgroups.h"
#include "webnews/news/newsoverview.h"
#include "webnews/news/nntpsession.h"

namespace {

// sendarticle uses these values as an index into its table of reply codes, so their order must
// match it: kindhead is 1 and picks "221 ".
enum { kindarticle = 0, kindhead = 1, kindbody = 2, kindstat = 3 };

// How long a reader waits for the pull to fetch a group, and how often it looks.
constexpr int groupwaitseconds = 120;
constexpr int grouplookseconds = 15;

// The argument words of a command line: word `index` (0 is the command).
std::string word(const char* line, int index, size_t max)
{
    // For "ARTICLE 12\r\n" index 1 gives "12". Any index past the last word gives an empty string,
    // because the walk never steps over the line end. A word longer than max is cut, and its rest
    // is not taken as the next word.
    const char* p = line;
    for (int i = 0;; ++i) {
        while (*p == ' ' || *p == '\t')
            ++p;
        const char* start = p;
        while (*p && *p != ' ' && *p != '\t' && *p != '\r' && *p != '\n')
            ++p;
        if (i == index)
            return std::string(start, std::min(static_cast<size_t>(p - start), max));
        if (p == start)
            return std::string();
    }
}

// A header value as "%*s %510[^\r\n]" takes it, tabs made blanks (an
// overview line separates its fields with tabs).
std::string headervalue(const char* line, size_t max)
{
    // The first word, the header name with its colon, is skipped. "Subject: a\tb\r\n" gives "a b".
    const char* p = line;
    while (*p && *p != ' ' && *p != '\t' && *p != '\r' && *p != '\n')
        ++p;
    while (*p == ' ' || *p == '\t')
        ++p;
    std::string v;
    while (*p && *p != '\r' && *p != '\n' && v.size() < max) {
        v += *p == '\t' ? ' ' : *p;
        ++p;
    }
    return v;
}

std::string number(unsigned long n)
{
    return std::to_string(n);
}

// An article number as the wire gives it: digits only, at most 32 bits.
bool articlenumber(const std::string& text, uint32_t& out)
{
    // out is written only on success. The limit is the largest uint32_t, so the cast below loses
    // nothing.
    uint64_t v = 0;
    if (!parsedecimal(text.data(), text.size(), v, 4294967295u))
        return false;
    out = static_cast<uint32_t>(v);
    return true;
}

} // namespace

int nntpsession::allowed(const refstring& name)
{
    return newsgroupallowed(*config, name);
}

int nntpsession::islocalgroup(const refstring& name)
{
    // A local group is a config symbol under this prefix. cmdlist gathers the same symbols, so the
    // two spellings of the prefix must stay alike.
    refstring key = refstring("/=LOCALGROUP;") + name;
    return config->getsymbol(key);
}

// Reads the group name for GROUP and LISTGROUP. It takes the whole rest of the line, so trailing
// blanks have to be trimmed before the name is checked: "GROUP Comp.Lang.C \r\n" gives
// "comp.lang.c". An empty result means a missing or invalid name, and callers test for it before
// any lookup.
refstring nntpsession::groupargument()
{
    std::string name = wordsafter(linebuffer, 1, 255);
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t'))
        name.pop_back();
    // The cast matters: tolower is undefined for a negative char, which a byte above 127 can be.
    for (char& c : name)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (!validnewsgroupname(name.c_str()))
        return refstring("");
    return refstring(name.c_str());
}

// Returns 0 when the overview cannot give the numbers and 1 with an empty list when the group
// merely has no articles; LISTGROUP answers 411 only to the first. The numbers have to come in
// ascending order, since waitforgroup and choosearticle search the list with lower_bound.
int nntpsession::listgroup(const refstring& name, std::vector<std::pair<refstring, uint32_t>>& out)
{
    out.clear();
    refstring newsbox = config->setting(&configsettings::NEWSBOX);
    refstring folder = newsgroupfolder(name);
    std::vector<uint32_t> numbers;
    if (!newsoverview::numbers(store, newsbox, folder, numbers))
        return 0;
    // Numbers alone: a path is made when an article is opened (articlepath),
    // so a big group's list costs a few bytes an article.
    out.reserve(numbers.size());
    for (uint32_t n : numbers)
        out.emplace_back(refstring(), n);
    return 1;
}

// Builds the path of an article from the group's folder and its number, and gives an empty path
// when the folder cannot be resolved. Nothing here checks that the article exists.
refstring nntpsession::articlepath(const refstring& group, uint32_t n)
{
    refstring dir;
    if (!store->folderpath(dir, config->setting(&configsettings::NEWSBOX), "#news", newsgroupfolder(group), 0))
        return refstring();
    // The number is padded to ten digits, the width of the largest 32-bit value: article 42
    // becomes "/0000000042". Slash, digits and terminator take 12 of the 16 bytes.
    char digits[16];
    std::snprintf(digits, sizeof digits, "/%010u", n);
    return refstring((std::string(dir.c_str()) + digits).c_str());
}

int nntpsession::groupsummary(const refstring& name, uint32_t& count, uint32_t& first, uint32_t& last)
{
    // Cleared first, so that the caller does not read leftovers when the summary fails.
    count = first = last = 0;
    return newsoverview::summary(store, config->setting(&configsettings::NEWSBOX), newsgroupfolder(name), count,
                                 first, last);
}

// Relies on the list being in ascending order, so its ends are the lowest and highest number. An
// empty list gives 0 and 0.
void nntpsession::firstlast(const std::vector<std::pair<refstring, uint32_t>>& list, uint32_t& first, uint32_t& last)
{
    first = list.empty() ? 0 : list.front().second;
    last = list.empty() ? 0 : list.back().second;
}

// Reads the message id from the article's status header, without going through its text. When the
// file does not open, the id is empty and the arrival time 0, and cmdnewnews leaves such an
// article out. arrival may be null.
refstring nntpsession::articleid(const refstring& path, uint32_t* arrival)
{
    storefile* f = store->openstatus(path, 1);
    uint32_t statusflags = 0, when = 0, size = 0, number = 0;
    refstring id;
    if (f) {
        store->readstatusheader(f, statusflags, when, size, number, id);
        store->close(f);
    }
    if (arrival)
        *arrival = when;
    return id;
}

// Forgets the article list but not currentgroup. As listingdue goes off too, waitforgroup does not
// build the list again until another GROUP asks for it.
void nntpsession::clearlisting()
{
    articles.clear();
    cursor = -1;
    listingdue = 0;
}

// Selects a group and answers from its summary. There are three cases: articles are stored, none
// are stored but the table shows some to fetch, or the group is empty. Only the second sets
// grouppending, which makes the next command that needs articles wait for the pull.
int nntpsession::cmdgroup()
{
    refstring name = groupargument();
    newsgroupinfo info;
    bool known = !name.isempty() && (newsgrouptable::find(name, info) || islocalgroup(name));
    uint32_t stored = 0, low = 0, high = 0;
    // The tests run left to right, so the store is asked only about a known and permitted group.
    // Both refusals share one reply, which does not tell a forbidden group from an unknown one.
    if (!known || !allowed(name) || !groupsummary(name, stored, low, high)) {
        reply("411 no such newsgroup or not allowed\r\n");
        return 1;
    }
    // Drops a wait still due for the group selected before.
    grouppending = 0;
    currentgroup = name;
    // The article list is made when a command needs it (waitforgroup): GROUP
    // itself costs the same for any size of group.
    articles.clear();
    listingdue = 1;
    // RFC 3977: the group's first article becomes the current one, so that
    // NEXT walks the group from its start.
    cursor = stored ? 0 : -1;
    // The list is still empty here, so cursor 0 is provisional. waitforgroup finds the real index
    // again from this number.
    currentarticle = stored ? low : 0;
    unsigned long count, first, last;
    if (stored) {
        count = stored;
        first = low;
        last = high;
    } else if (info.next < info.last) {
        grouppending = 1;
        // The count is an estimate from the table, given as if numbering began at 1. With next 100
        // and last 150 the reply says 51 articles, 1 to 51.
        count = info.last - info.next + 1;
        first = 1;
        last = count;
    } else {
        count = 0;
        // A last number below the first is how NNTP reports an empty group.
        first = 1;
        last = 0;
    }
    reply("211 " + number(count) + " " + number(first) + " " + number(last) + " " + name.c_str() + "\r\n");
    return 1;
}

// Makes up to two subscriptions: the news box's own, and one in the mailbox of a logged-in user.
// Returns 1 only when the first is new. The user's is made even if the news box had the group
// already.
int nntpsession::subscribegroup(const refstring& name)
{
    refstring newsbox = config->setting(&configsettings::NEWSBOX);
    int added = 0;
    if (!store->issubscribed(newsbox, "#news", name)) {
        store->subscribe(newsbox, "#news", name);
        added = 1;
        // Without this a newly wanted group would wait for the pull's next cycle. An existing
        // subscription wakes nothing.
        wakenewspull();
    }
    if (loggedin && !user.isempty()) {
        refstring mailbox;
        config->getmailboxdir(mailbox, user);
        refstring account = user;
        // The copy is lowered, so that user keeps its spelling.
        account.lower();
        store->subscribe(mailbox, account, newsgroupfolder(name));
    }
    return added;
}

// Does the work GROUP put off: it builds the article list, then, if nothing was stored, subscribes
// the group and waits for articles. A command has to call it before it uses articles or cursor. It
// can hold the session for about groupwaitseconds.
void nntpsession::waitforgroup()
{
    if (listingdue) {
        // Cleared before the attempt, so a listing that fails is not tried again by each later
        // command.
        listingdue = 0;
        std::vector<std::pair<refstring, uint32_t>> list;
        if (!currentgroup.isempty() && listgroup(currentgroup, list))
            articles.swap(list);
        // Stay on the current article when it is still there.
        if (cursor >= 0) {
            auto at = std::lower_bound(articles.begin(), articles.end(), currentarticle,
                                       [](const std::pair<refstring, uint32_t>& a, uint32_t n) { return a.second < n; });
            // lower_bound stops at the first number not below the wanted one, so equality has to
            // be tested as well. With current article 5 and a list of 3, 4 and 7 it stops at 7,
            // and the cursor becomes -1.
            cursor = at != articles.end() && at->second == currentarticle ? at - articles.begin() : -1;
        }
    }
    if (!grouppending || currentgroup.isempty())
        return;
    // Cleared before the wait, so one GROUP causes one wait at most. If it runs out, later
    // commands find an empty list at once.
    grouppending = 0;
    subscribegroup(currentgroup);
    // A steady clock keeps the limit right when the system time is changed.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(groupwaitseconds);
    while (isrunning() && !cancelled.load()) {
        std::vector<std::pair<refstring, uint32_t>> list;
        // An empty list means the pull has not delivered yet. articles is replaced only once there
        // is something to show.
        if (listgroup(currentgroup, list) && !list.empty()) {
            articles.swap(list);
            cursor = 0;
            return;
        }
        // The cast drops fractions, so less than a whole second left counts as none and ends the
        // wait.
        auto left = std::chrono::duration_cast<std::chrono::seconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return;
        // The pull wakes us at the end of its cycle; else we look again in a while.
        newssleep(static_cast<int>(std::min<long long>(left.count(), grouplookseconds)), cancelled);
        activitytime = now();
    }
}

// Selects the group as GROUP does, but reads the list at once because the reply consists of it.
// When nothing is stored yet and the table shows articles to fetch, the reply is held back until
// waitforgroup has them or gives up.
int nntpsession::cmdlistgroup()
{
    refstring name = groupargument();
    newsgroupinfo info;
    bool known = !name.isempty() && (newsgrouptable::find(name, info) || islocalgroup(name));
    std::vector<std::pair<refstring, uint32_t>> list;
    if (!known || !allowed(name) || !listgroup(name, list)) {
        reply("411 no such newsgroup\r\n");
        return 1;
    }
    currentgroup = name;
    currentarticle = 0;
    // The list is already in hand, so waitforgroup must not build it a second time.
    listingdue = 0;
    grouppending = list.empty() && info.next < info.last;
    waitforgroup();
    // When list is empty the wait may have filled articles itself, and swapping in the empty list
    // would throw that away.
    if (!list.empty())
        articles.swap(list);
    multiline m(*this);
    m.add("211 List of article numbers follows\r\n");
    for (auto& a : articles)
        m.add(number(a.second) + "\r\n");
    m.add(".\r\n");
    // With no current article, a following NEXT starts at the first number of the list.
    cursor = -1;
    return m.finish() ? 1 : 0;
}

// Resolves the argument of ARTICLE, HEAD, BODY and STAT, which is a number, a message id in angle
// brackets or nothing. On success it returns 1 with path, number and id set. On failure it has
// already sent the error reply and returns 0, so the caller must not answer again.
int nntpsession::choosearticle(int which, refstring& path, uint32_t& numberout, refstring& id)
{
    waitforgroup();
    std::string arg = word(linebuffer, 1, 511);
    id = "";
    if (!arg.empty() && arg[0] != '<') {
        // A number too big for 32 bits, a sign or any other byte names no article.
        uint32_t wanted = 0;
        bool valid = articlenumber(arg, wanted);
        // The search also runs for an invalid number, with wanted still 0. That is harmless, as
        // valid is tested before the result is used.
        auto at = std::lower_bound(articles.begin(), articles.end(), wanted,
                                   [](const std::pair<refstring, uint32_t>& a, uint32_t n) { return a.second < n; });
        cursor = valid && at != articles.end() && at->second == wanted ? at - articles.begin() : -1;
        if (cursor < 0) {
            reply("423 No such article\r\n");
            return 0;
        }
        // Kept in step with cursor, as waitforgroup uses the number to find the position again.
        currentarticle = wanted;
    } else if (!arg.empty() && arg[0] == '<') {
        // The id is looked up without its brackets: "<abc@host>" becomes "abc@host". sendarticle
        // puts them back in the reply.
        std::string wanted = arg.substr(1);
        size_t gt = wanted.find('>');
        if (gt != std::string::npos)
            wanted.resize(gt);
        long found = -1;
        // An id is searched for in the current group alone. 0 stands for no such article, which is
        // why the loop below does not run for it.
        uint32_t n = currentgroup.isempty() ? 0
                                            : newsoverview::numberof(store, config->setting(&configsettings::NEWSBOX),
                                                                     newsgroupfolder(currentgroup), wanted);
        // The overview may know an article that this session's list, read earlier, does not hold.
        // Only one found in both can become current.
        for (size_t i = 0; n != 0 && i < articles.size() && found < 0; ++i)
            if (articles[i].second == n)
                found = static_cast<long>(i);
        if (found < 0) {
            reply("423 No such article\r\n");
            return 0;
        }
        cursor = found;
        currentarticle = articles[static_cast<size_t>(found)].second;
        id = wanted.c_str();
    } else {
        // Without an argument the current article stays current.
        if (cursor < 0 || static_cast<size_t>(cursor) >= articles.size()) {
            reply(which == kindstat ? "411 No current article\r\n" : "420 No current article\r\n");
            return 0;
        }
    }
    numberout = articles[static_cast<size_t>(cursor)].second;
    path = articlepath(currentgroup, numberout);
    // The overview is asked first, as it spares opening the article. The status header is read
    // only when the overview has no id.
    if (id.isempty())
        id = newsoverview::idof(store, config->setting(&configsettings::NEWSBOX), newsgroupfolder(currentgroup),
                                numberout)
                 .c_str();
    if (id.isempty())
        id = articleid(path);
    return 1;
}

// Common body of ARTICLE, HEAD, BODY and STAT. It returns 1 after an error reply as well, since
// the session goes on; 0 means that the text could not be written to the client.
int nntpsession::sendarticle(int which)
{
    refstring path, id;
    uint32_t n = 0;
    if (!choosearticle(which, path, n, id))
        return 1;
    static const char* codes[] = {"220 ", "221 ", "222 ", "223 "};
    std::string head = std::string(codes[which]) + number(n) + " <" + id.c_str() + ">\r\n";
    // STAT sends no text, so it ends before the article is opened for reading. It does not notice
    // a file that has vanished.
    if (which == kindstat) {
        reply(head);
        return 1;
    }
    storefile* f = store->openfile(path, 1);
    if (!store->good(f)) {
        // Removed since the group was read (expiry, another client): gone
        // from the overview too.
        store->close(f);
        newsoverview::removed(store, config->setting(&configsettings::NEWSBOX), newsgroupfolder(currentgroup), {n});
        reply("423 No such article\r\n");
        return 1;
    }
    // Begun only after the file has opened, as a 423 can no longer be sent once the success line
    // is out.
    multiline m(*this);
    m.add(head);
    // Fed with each piece of text sent after the status line, so that endline can close the reply
    // according to how the text ended.
    textendtracker ending;
    if (f) {
        if (which == kindarticle) {
            // The whole article is wanted, so it is copied in blocks with no search for line ends.
            char buffer[8192];
            int r;
            while ((r = store->read(f, buffer, sizeof buffer)) > 0 && !m.failed) {
                m.add(std::string(buffer, static_cast<size_t>(r)));
                ending.sent(buffer, r);
            }
        } else {
            char line[8192];
            int r;
            // readline hands over a line longer than the buffer in pieces. linestart tells whether
            // the next piece begins a line, so the tail of a long header line is not taken for the
            // blank line.
            bool linestart = true, inheader = true;
            while ((r = store->readline(f, line, sizeof line, '\n', 0)) > 0 && !m.failed) {
                bool start = linestart;
                linestart = line[r - 1] == '\n';
                // A piece of one or two bytes that begins a line and ends it, such as "\r\n" or
                // "\n", closes the header. This happens once: later blank lines belong to the body
                // and are sent.
                if (inheader && start && r <= 2 && linestart) {
                    inheader = false;
                    if (which == kindhead)
                        break;
                    continue;
                }
                // One comparison serves both commands: HEAD sends while inheader is true, BODY
                // while it is false. The blank line between them goes out with neither.
                if ((which == kindhead) == inheader) {
                    m.add(std::string(line, static_cast<size_t>(r)));
                    ending.sent(line, r);
                }
            }
        }
        store->close(f);
    }
    m.add(ending.endline());
    return m.finish() ? 1 : 0;
}

int nntpsession::cmdarticle() { return sendarticle(kindarticle); }
int nntpsession::cmdhead() { return sendarticle(kindhead); }
int nntpsession::cmdbody() { return sendarticle(kindbody); }
int nntpsession::cmdstat() { return sendarticle(kindstat); }

int nntpsession::cmdnext()
{
    waitforgroup();
    // A cursor of -1 leads to index 0, and a cursor of 2 to index 3. cursor itself is moved only
    // after the check, so a 421 leaves the reader where it was.
    long next = cursor < 0 ? 0 : cursor + 1;
    if (articles.empty() || static_cast<size_t>(next) >= articles.size()) {
        reply("421 No next article\r\n");
        return 1;
    }
    cursor = next;
    currentarticle = articles[static_cast<size_t>(cursor)].second;
    reply("223 " + number(currentarticle) + " <" + articleid(articlepath(currentgroup, currentarticle)).c_str() +
          ">\r\n");
    return 1;
}

int nntpsession::cmdlast()
{
    waitforgroup();
    // There is nothing before the first article, nor without a current one. A cursor equal to the
    // size passes, as the decrement brings it onto the last entry.
    if (cursor <= 0 || static_cast<size_t>(cursor) > articles.size()) {
        reply("422 No previous article\r\n");
        return 1;
    }
    --cursor;
    currentarticle = articles[static_cast<size_t>(cursor)].second;
    reply("223 " + number(currentarticle) + " <" + articleid(articlepath(currentgroup, currentarticle)).c_str() +
          ">\r\n");
    return 1;
}

// Lists the groups of the table and the local ones in one pass, leaving out those the session may
// not see. Each line costs a summary and no article list.
int nntpsession::cmdlist()
{
    // Only the active list is kept: another list (OVERVIEW.FMT, NEWSGROUPS)
    // answered with it would be read as something it is not.
    std::string keyword = word(linebuffer, 1, 32);
    if (!keyword.empty() && !equalsnocase(keyword.c_str(), "ACTIVE")) {
        reply("501 unknown list keyword\r\n");
        return 1;
    }
    stringlist names;
    newsgrouptable::keys(names);
    config->getsymbols(names, "/=LOCALGROUP");
    clearlisting();
    multiline m(*this);
    m.add("215 list of newsgroups follows\r\n");
    // A group can be in both sources or differ only in case. Names are lowered first, and a failed
    // insert marks a repeat.
    std::set<std::string> seen;
    refstring name;
    while (names.popfront(name)) {
        name.lower();
        if (!validnewsgroupname(name.c_str()) || !seen.insert(name.c_str()).second || !allowed(name))
            continue;
        uint32_t count, first, last;
        if (!groupsummary(name, count, first, last))
            continue;
        newsgroupinfo info;
        // The result is not tested: a local group may be missing from the table, and its empty
        // flags then become "y" below.
        newsgrouptable::find(name, info);
        // The active format puts the last number before the first: "misc.test 120 7 y" holds
        // articles 7 to 120. A false result means the connection failed, so the remaining groups
        // are not looked up.
        if (!m.add(std::string(name.c_str()) + " " + number(last) + " " + number(first) + " " +
                   (info.flags.isempty() ? "y" : info.flags.c_str()) + "\r\n"))
            break;
    }
    m.add(".\r\n");
    return m.finish() ? 1 : 0;
}

// Turns the date and time words of NEWGROUPS and NEWNEWS into a time_t. The date is YYYYMMDD or
// YYMMDD, the time HHMMSS, digits only. Returns 0 for any other shape, and then out may not have
// been set.
int nntpsession::parsedatetime(const char* date, const char* timeofday, time_t& out)
{
    size_t dl = std::strlen(date), tl = std::strlen(timeofday);
    if ((dl != 8 && dl != 6) || tl != 6)
        return 0;
    for (size_t i = 0; i < dl; ++i)
        if (!std::isdigit(static_cast<unsigned char>(date[i])))
            return 0;
    for (size_t i = 0; i < tl; ++i)
        if (!std::isdigit(static_cast<unsigned char>(timeofday[i])))
            return 0;
    // Reads two digits with no check of its own, which is why the loops above must come first.
    auto two = [](const char* p) { return (p[0] - '0') * 10 + (p[1] - '0'); };
    struct tm t = {};
    int year;
    const char* md;
    if (dl == 8) {
        year = two(date) * 100 + two(date + 2);
        md = date + 4;
    } else {
        int yy = two(date);
        // Two-digit years from 98 up belong to the 1900s and the others to the 2000s: 98 gives
        // 1998 and 05 gives 2005.
        year = yy < 98 ? 2000 + yy : 1900 + yy;
        md = date + 2;
    }
    // struct tm counts years from 1900 and months from 0, so December 1999 is stored as 99 and 11.
    t.tm_year = year - 1900;
    t.tm_mon = two(md) - 1;
    t.tm_mday = two(md + 2);
    t.tm_hour = two(timeofday);
    t.tm_min = two(timeofday + 2);
    t.tm_sec = two(timeofday + 4);
    // A negative value leaves it to mktime to work out whether summer time applies.
    t.tm_isdst = -1;
    out = mktime(&t);
    return out == static_cast<time_t>(-1) ? 0 : 1;
}

// Reads the group list file and names the groups created after the given time. The matches are
// gathered first and answered afterwards, in two separate loops.
int nntpsession::cmdnewgroups()
{
    std::string date = word(linebuffer, 1, 255), timeofday = word(linebuffer, 2, 255);
    time_t since = 0;
    clearlisting();
    if (!parsedatetime(date.c_str(), timeofday.c_str(), since)) {
        reply("501 Syntax error\r\n");
        return 1;
    }
    std::string lines;
    // Held only while the file is read. Replying under the lock would let one slow client hold up
    // everyone else who needs the list.
    lockgrouplist();
    refstring path = config->setting(&configsettings::NEWSBOX) + "/newsgroups.txt";
    FILE* f = std::fopen(nativepath(path.c_str()).c_str(), "rb");
    std::vector<std::pair<std::string, std::string>> found;
    // A file that does not open gives an empty list and no error.
    if (f) {
        char line[1024];
        while (std::fgets(line, sizeof line, f)) {
            // The sizes go with the widths in the format below: %510s and %255s each need one more
            // byte for the terminator.
            char name[511] = "", status[256] = "";
            unsigned long created = 0;
            // Five fields are read and two skipped with %*s, which sscanf does not count, so a
            // complete line yields 3. A shorter line is passed over.
            if (std::sscanf(line, "%510s %*s %*s %255s %lu", name, status, &created) < 3)
                continue;
            // Both sides are widened to one signed type, so that signed and unsigned are not
            // mixed. A group created in the very second asked about is left out.
            if (static_cast<long long>(created) > static_cast<long long>(since))
                found.emplace_back(name, status);
        }
        std::fclose(f);
    }
    unlockgrouplist();
    multiline m(*this);
    m.add("231 list of newsgroups follows\r\n");
    for (auto& g : found) {
        // The checks use a lowered copy, while the reply gives the name as the file spells it.
        refstring name = g.first.c_str();
        name.lower();
        if (!validnewsgroupname(name.c_str()) || !allowed(name))
            continue;
        uint32_t count, first, last;
        if (!groupsummary(name, count, first, last))
            continue;
        if (!m.add(g.first + " " + number(last) + " " + number(first) + " " + g.second + "\r\n"))
            break;
    }
    m.add(".\r\n");
    return m.finish() ? 1 : 0;
}

// Goes through one group and sends the ids of articles that arrived after the given time. It opens
// the status header of each article, so its cost grows with the group and not with the number of
// matches.
int nntpsession::cmdnewnews()
{
    std::string group = word(linebuffer, 1, 255), date = word(linebuffer, 2, 255),
                timeofday = word(linebuffer, 3, 255);
    for (char& c : group)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    waitforgroup();
    clearlisting();
    time_t since = 0;
    refstring name = group.c_str();
    // A list of its own: the group asked about does not become the session's current one.
    std::vector<std::pair<refstring, uint32_t>> list;
    if (!validnewsgroupname(name.c_str()) || !allowed(name) || !listgroup(name, list)) {
        reply("411 no such newsgroup\r\n");
        return 1;
    }
    if (!parsedatetime(date.c_str(), timeofday.c_str(), since)) {
        reply("501 Syntax error\r\n");
        return 1;
    }
    multiline m(*this);
    m.add("230 list of new articles follows\r\n");
    for (auto& a : list) {
        uint32_t arrival = 0;
        // One read of the status header gives both values. For an unreadable article they are
        // empty and 0, and the test below skips it.
        refstring id = articleid(articlepath(name, a.second), &arrival);
        if (static_cast<long long>(arrival) > static_cast<long long>(since) && !id.isempty())
            if (!m.add(std::string("<") + id.c_str() + ">\r\n"))
                break;
        activitytime = now();
    }
    m.add(".\r\n");
    // Asking for news of a group also subscribes it, even when the answer was empty.
    subscribegroup(name);
    return m.finish() ? 1 : 0;
}

// Parses an article range. "12" gives 12 to 12, "7-" gives 7 to 4294967295, and "-9" gives 0 to 9.
// Text that is no number on either side of the dash returns 0 and leaves low and high untouched.
int nntpsession::parserange(const char* text, uint32_t& low, uint32_t& high)
{
    std::string t = text;
    size_t b = t.find_first_not_of(" \t");
    size_t e = t.find_last_not_of(" \t\r\n");
    t = b == std::string::npos ? std::string() : t.substr(b, e - b + 1);
    size_t dash = t.find('-');
    uint32_t l = 0, h = 4294967295u;
    // Without a dash the position is npos, and substr then takes the whole text.
    std::string left = t.substr(0, dash);
    if (!left.empty() && !articlenumber(left, l))
        return 0;
    if (dash == std::string::npos) {
        h = l;
    } else {
        std::string right = t.substr(dash + 1);
        if (!right.empty() && !articlenumber(right, h))
            return 0;
    }
    low = l;
    high = h;
    return 1;
}

int nntpsession::cmdover()
{
    // Called before the range is parsed, so a group still to be fetched is waited for here as
    // well.
    waitforgroup();
    uint32_t low, high;
    if (!parserange(wordsafter(linebuffer, 1, 255).c_str(), low, high)) {
        reply("423 No articles in that range\r\n");
        return 1;
    }
    // The group's overview, kept as articles arrive: no article is opened.
    multiline m(*this);
    m.add("224 Overview information follows\r\n");
    if (!currentgroup.isempty() && !articles.empty())
        newsoverview::lines(store, config->setting(&configsettings::NEWSBOX), newsgroupfolder(currentgroup), low,
                            high, [&](const std::string& line) { return m.add(line) != 0; });
    activitytime = now();
    m.add(".\r\n");
    return m.finish() ? 1 : 0;
}

int nntpsession::cmdpat()
{
    waitforgroup();
    // The colon ends the name, so that "Subject" does not match a header such as "Subject-Old:".
    std::string header = word(linebuffer, 1, 255) + ":";
    uint32_t low, high;
    if (!parserange(wordsafter(linebuffer, 2, 255).c_str(), low, high)) {
        reply("423 No articles in that range\r\n");
        return 1;
    }
    multiline m(*this);
    m.add("221 Pattern information follows\r\n");
    for (auto& a : articles) {
        if (!inrange(low, high, a.second))
            continue;
        // Unlike cmdover this opens each article in the range. One that does not open gets no line
        // in the reply.
        storefile* f = store->openfile(articlepath(currentgroup, a.second), 1);
        if (!f)
            continue;
        std::string value;
        char line[1024];
        int r;
        bool linestart = true;
        while ((r = store->readline(f, line, sizeof line, '\n', 1)) > 0) {
            bool start = linestart;
            linestart = line[r - 1] == '\n';
            // The rest of a line longer than the buffer is skipped, as its text could look like
            // the wanted header.
            if (!start)
                continue;
            if (r <= 2 && linestart)
                break;
            if (startsnocase(line, header.c_str())) {
                value = headervalue(line, 256);
                break;
            }
        }
        store->close(f);
        // An article without the header still gets its line, with an empty value.
        if (!m.add(number(a.second) + " " + value + "\r\n"))
            break;
        activitytime = now();
    }
    m.add(".\r\n");
    return m.finish() ? 1 : 0;
}
