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
#include "platform/nativepath.h"
#include "store/mailstore.h"
#include "webnews/news/newsgroups.h"
#include "webnews/news/nntpsession.h"

namespace {

enum { kindarticle = 0, kindhead = 1, kindbody = 2, kindstat = 3 };

// How long a reader waits for the pull to fetch a group, and how often it looks.
constexpr int groupwaitseconds = 120;
constexpr int grouplookseconds = 15;

// The argument words of a command line: word `index` (0 is the command).
std::string word(const char* line, int index, size_t max)
{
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

} // namespace

int nntpsession::allowed(const refstring& name)
{
    return newsgroupallowed(*config, name);
}

int nntpsession::islocalgroup(const refstring& name)
{
    refstring key = refstring("/=LOCALGROUP;") + name;
    return config->getsymbol(key);
}

refstring nntpsession::groupargument()
{
    std::string name = wordsafter(linebuffer, 1, 255);
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t'))
        name.pop_back();
    for (char& c : name)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (!validnewsgroupname(name.c_str()))
        return refstring("");
    return refstring(name.c_str());
}

int nntpsession::listgroup(const refstring& name, std::vector<std::pair<refstring, uint32_t>>& out)
{
    out.clear();
    pairlist list;
    if (!store->listexistingmessages(list, config->setting(&configsettings::NEWSBOX), "#news", newsgroupfolder(name),
                                     0, 0))
        return 0;
    refstring path;
    uint32_t t;
    while (list.popfront(path, t))
        out.emplace_back(path, store->uidofpath(path));
    return 1;
}

void nntpsession::firstlast(const std::vector<std::pair<refstring, uint32_t>>& list, uint32_t& first, uint32_t& last)
{
    first = list.empty() ? 0 : list.front().second;
    last = list.empty() ? 0 : list.back().second;
}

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

void nntpsession::clearlisting()
{
    articles.clear();
    cursor = -1;
}

int nntpsession::cmdgroup()
{
    refstring name = groupargument();
    newsgroupinfo info;
    bool known = !name.isempty() && (newsgrouptable::find(name, info) || islocalgroup(name));
    std::vector<std::pair<refstring, uint32_t>> list;
    if (!known || !allowed(name) || !listgroup(name, list)) {
        reply("411 no such newsgroup or not allowed\r\n");
        return 1;
    }
    grouppending = 0;
    currentgroup = name;
    articles.swap(list);
    // RFC 3977: the group's first article becomes the current one, so that
    // NEXT walks the group from its start.
    cursor = articles.empty() ? -1 : 0;
    currentarticle = articles.empty() ? 0 : articles.front().second;
    unsigned long count, first, last;
    if (!articles.empty()) {
        count = articles.size();
        first = articles.front().second;
        last = articles.back().second;
    } else if (info.next < info.last) {
        grouppending = 1;
        count = info.last - info.next + 1;
        first = 1;
        last = count;
    } else {
        count = 0;
        first = 1;
        last = 0;
    }
    reply("211 " + number(count) + " " + number(first) + " " + number(last) + " " + name.c_str() + "\r\n");
    return 1;
}

int nntpsession::subscribegroup(const refstring& name)
{
    refstring newsbox = config->setting(&configsettings::NEWSBOX);
    int added = 0;
    if (!store->issubscribed(newsbox, "#news", name)) {
        store->subscribe(newsbox, "#news", name);
        added = 1;
        wakenewspull();
    }
    if (loggedin && !user.isempty()) {
        refstring mailbox;
        config->getmailboxdir(mailbox, user);
        refstring account = user;
        account.lower();
        store->subscribe(mailbox, account, newsgroupfolder(name));
    }
    return added;
}

void nntpsession::waitforgroup()
{
    if (!grouppending || currentgroup.isempty())
        return;
    grouppending = 0;
    subscribegroup(currentgroup);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(groupwaitseconds);
    while (isrunning() && !cancelled.load()) {
        std::vector<std::pair<refstring, uint32_t>> list;
        if (listgroup(currentgroup, list) && !list.empty()) {
            articles.swap(list);
            cursor = 0;
            return;
        }
        auto left = std::chrono::duration_cast<std::chrono::seconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return;
        // The pull wakes us at the end of its cycle; else we look again in a while.
        newssleep(static_cast<int>(std::min<long long>(left.count(), grouplookseconds)), cancelled);
        activitytime = now();
    }
}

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
    grouppending = list.empty() && info.next < info.last;
    waitforgroup();
    if (!list.empty())
        articles.swap(list);
    multiline m(*this);
    m.add("211 List of article numbers follows\r\n");
    for (auto& a : articles)
        m.add(number(a.second) + "\r\n");
    m.add(".\r\n");
    cursor = -1;
    return m.finish() ? 1 : 0;
}

int nntpsession::choosearticle(int which, refstring& path, uint32_t& numberout, refstring& id)
{
    waitforgroup();
    std::string arg = word(linebuffer, 1, 511);
    id = "";
    if (!arg.empty() && std::isdigit(static_cast<unsigned char>(arg[0]))) {
        uint32_t wanted = static_cast<uint32_t>(std::strtoul(arg.c_str(), nullptr, 10));
        cursor = -1;
        for (size_t i = 0; i < articles.size(); ++i)
            if (articles[i].second == wanted) {
                cursor = static_cast<long>(i);
                break;
            }
        if (cursor < 0) {
            reply("423 No such article\r\n");
            return 0;
        }
        currentarticle = wanted;
    } else if (!arg.empty() && arg[0] == '<') {
        std::string wanted = arg.substr(1);
        size_t gt = wanted.find('>');
        if (gt != std::string::npos)
            wanted.resize(gt);
        long found = -1;
        for (size_t i = 0; i < articles.size() && found < 0; ++i)
            if (articleid(articles[i].first).equals(wanted.c_str()))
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
    path = articles[static_cast<size_t>(cursor)].first;
    numberout = articles[static_cast<size_t>(cursor)].second;
    if (id.isempty())
        id = articleid(path);
    return 1;
}

int nntpsession::sendarticle(int which)
{
    refstring path, id;
    uint32_t n = 0;
    if (!choosearticle(which, path, n, id))
        return 1;
    static const char* codes[] = {"220 ", "221 ", "222 ", "223 "};
    std::string head = std::string(codes[which]) + number(n) + " <" + id.c_str() + ">\r\n";
    if (which == kindstat) {
        reply(head);
        return 1;
    }
    storefile* f = store->openfile(path, 1);
    multiline m(*this);
    m.add(head);
    textendtracker ending;
    if (f) {
        if (which == kindarticle) {
            char buffer[8192];
            int r;
            while ((r = store->read(f, buffer, sizeof buffer)) > 0 && !m.failed) {
                m.add(std::string(buffer, static_cast<size_t>(r)));
                ending.sent(buffer, r);
            }
        } else {
            char line[8192];
            int r;
            bool linestart = true, inheader = true;
            while ((r = store->readline(f, line, sizeof line, '\n', 0)) > 0 && !m.failed) {
                bool start = linestart;
                linestart = line[r - 1] == '\n';
                if (inheader && start && r <= 2 && linestart) {
                    inheader = false;
                    if (which == kindhead)
                        break;
                    continue;
                }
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
    long next = cursor < 0 ? 0 : cursor + 1;
    if (articles.empty() || static_cast<size_t>(next) >= articles.size()) {
        reply("421 No next article\r\n");
        return 1;
    }
    cursor = next;
    currentarticle = articles[static_cast<size_t>(cursor)].second;
    reply("223 " + number(currentarticle) + " <" + articleid(articles[static_cast<size_t>(cursor)].first).c_str() +
          ">\r\n");
    return 1;
}

int nntpsession::cmdlast()
{
    waitforgroup();
    if (cursor <= 0 || static_cast<size_t>(cursor) > articles.size()) {
        reply("422 No previous article\r\n");
        return 1;
    }
    --cursor;
    currentarticle = articles[static_cast<size_t>(cursor)].second;
    reply("223 " + number(currentarticle) + " <" + articleid(articles[static_cast<size_t>(cursor)].first).c_str() +
          ">\r\n");
    return 1;
}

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
    std::set<std::string> seen;
    refstring name;
    while (names.popfront(name)) {
        name.lower();
        if (!validnewsgroupname(name.c_str()) || !seen.insert(name.c_str()).second || !allowed(name))
            continue;
        std::vector<std::pair<refstring, uint32_t>> list;
        if (!listgroup(name, list))
            continue;
        uint32_t first, last;
        firstlast(list, first, last);
        newsgroupinfo info;
        newsgrouptable::find(name, info);
        if (!m.add(std::string(name.c_str()) + " " + number(last) + " " + number(first) + " " +
                   (info.flags.isempty() ? "y" : info.flags.c_str()) + "\r\n"))
            break;
    }
    m.add(".\r\n");
    return m.finish() ? 1 : 0;
}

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
    auto two = [](const char* p) { return (p[0] - '0') * 10 + (p[1] - '0'); };
    struct tm t = {};
    int year;
    const char* md;
    if (dl == 8) {
        year = two(date) * 100 + two(date + 2);
        md = date + 4;
    } else {
        int yy = two(date);
        year = yy < 98 ? 2000 + yy : 1900 + yy;
        md = date + 2;
    }
    t.tm_year = year - 1900;
    t.tm_mon = two(md) - 1;
    t.tm_mday = two(md + 2);
    t.tm_hour = two(timeofday);
    t.tm_min = two(timeofday + 2);
    t.tm_sec = two(timeofday + 4);
    t.tm_isdst = -1;
    out = mktime(&t);
    return out == static_cast<time_t>(-1) ? 0 : 1;
}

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
    lockgrouplist();
    refstring path = config->setting(&configsettings::NEWSBOX) + "/newsgroups.txt";
    FILE* f = std::fopen(nativepath(path.c_str()).c_str(), "rb");
    std::vector<std::pair<std::string, std::string>> found;
    if (f) {
        char line[1024];
        while (std::fgets(line, sizeof line, f)) {
            char name[511] = "", status[256] = "";
            unsigned long created = 0;
            if (std::sscanf(line, "%510s %*s %*s %255s %lu", name, status, &created) < 3)
                continue;
            if (static_cast<long long>(created) > static_cast<long long>(since))
                found.emplace_back(name, status);
        }
        std::fclose(f);
    }
    unlockgrouplist();
    multiline m(*this);
    m.add("231 list of newsgroups follows\r\n");
    for (auto& g : found) {
        refstring name = g.first.c_str();
        name.lower();
        if (!validnewsgroupname(name.c_str()) || !allowed(name))
            continue;
        std::vector<std::pair<refstring, uint32_t>> list;
        if (!listgroup(name, list))
            continue;
        uint32_t first, last;
        firstlast(list, first, last);
        if (!m.add(g.first + " " + number(last) + " " + number(first) + " " + g.second + "\r\n"))
            break;
    }
    m.add(".\r\n");
    return m.finish() ? 1 : 0;
}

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
        refstring id = articleid(a.first, &arrival);
        if (static_cast<long long>(arrival) > static_cast<long long>(since) && !id.isempty())
            if (!m.add(std::string("<") + id.c_str() + ">\r\n"))
                break;
        activitytime = now();
    }
    m.add(".\r\n");
    subscribegroup(name);
    return m.finish() ? 1 : 0;
}

void nntpsession::parserange(const char* text, uint32_t& low, uint32_t& high)
{
    low = 0;
    high = 4294967295u;
    const char* p = text;
    while (*p == ' ')
        ++p;
    if (std::isdigit(static_cast<unsigned char>(*p))) {
        unsigned long long v = std::strtoull(p, const_cast<char**>(&p), 10);
        low = v > 4294967295ull ? 4294967295u : static_cast<uint32_t>(v);
    }
    if (*p != '-') {
        high = low;
        return;
    }
    ++p;
    if (std::isdigit(static_cast<unsigned char>(*p))) {
        unsigned long long v = std::strtoull(p, nullptr, 10);
        high = v > 4294967295ull ? 4294967295u : static_cast<uint32_t>(v);
    }
}

int nntpsession::cmdover()
{
    waitforgroup();
    uint32_t low, high;
    parserange(wordsafter(linebuffer, 1, 255).c_str(), low, high);
    multiline m(*this);
    m.add("224 Overview information follows\r\n");
    for (auto& a : articles) {
        if (!inrange(low, high, a.second))
            continue;
        storefile* f = store->openfile(a.first, 1);
        if (!f)
            continue;
        std::string subject, author, date, id, references, lines;
        char line[1024];
        int r;
        bool linestart = true;
        while ((r = store->readline(f, line, sizeof line, '\n', 1)) > 0) {
            bool start = linestart;
            linestart = line[r - 1] == '\n';
            if (!start)
                continue;
            if (r <= 2 && linestart)
                break;
            if (startsnocase(line, "Subject:"))
                subject = headervalue(line, 510);
            else if (startsnocase(line, "Author:") || startsnocase(line, "From:"))
                author = headervalue(line, 510);
            else if (startsnocase(line, "Date:"))
                date = headervalue(line, 510);
            else if (startsnocase(line, "Message-ID:"))
                id = headervalue(line, 510);
            else if (startsnocase(line, "References:"))
                references = headervalue(line, 510);
            else if (startsnocase(line, "Lines:"))
                lines = headervalue(line, 510);
        }
        uint64_t size = store->filesize(f);
        store->close(f);
        if (!m.add(number(a.second) + "\t" + subject + "\t" + author + "\t" + date + "\t" + id + "\t" + references +
                   "\t" + number(static_cast<unsigned long>(size)) + "\t" + lines + "\r\n"))
            break;
        activitytime = now();
    }
    m.add(".\r\n");
    return m.finish() ? 1 : 0;
}

int nntpsession::cmdpat()
{
    waitforgroup();
    std::string header = word(linebuffer, 1, 255) + ":";
    uint32_t low, high;
    parserange(wordsafter(linebuffer, 2, 255).c_str(), low, high);
    multiline m(*this);
    m.add("221 Pattern information follows\r\n");
    for (auto& a : articles) {
        if (!inrange(low, high, a.second))
            continue;
        storefile* f = store->openfile(a.first, 1);
        if (!f)
            continue;
        std::string value;
        char line[1024];
        int r;
        bool linestart = true;
        while ((r = store->readline(f, line, sizeof line, '\n', 1)) > 0) {
            bool start = linestart;
            linestart = line[r - 1] == '\n';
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
        if (!m.add(number(a.second) + " " + value + "\r\n"))
            break;
        activitytime = now();
    }
    m.add(".\r\n");
    return m.finish() ? 1 : 0;
}
