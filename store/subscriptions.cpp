// The subscription list subscribed.ctl in the user's directory: one name a
// line; '!' in front marks a removed entry, '#' a comment.
#include <cstring>
#include <fcntl.h>
#include <strings.h>
#include <sys/file.h>
#include <unistd.h>
#include <vector>

#include "store/mailstore.h"
#include "store/storeinternal.h"
#include "platform/durablefile.h"

using namespace storeinternal;

namespace {

constexpr size_t linemax = 510;

// The offset is where the line begins in the file, so that unsubscribe can mark it in place.
struct subline {
    off_t offset;
    std::string text;
};

struct sublist {
    std::vector<subline> lines;
    bool exists = false;

    // A blank line counts as live and keeps the file; a list with no lines at all does not.
    bool anylive() const
    {
        for (const subline& l : lines)
            if (l.text.empty() || (l.text[0] != '!' && l.text[0] != '#'))
                return true;
        return false;
    }
    // Compares whole lines without regard to case. A removed entry keeps its '!' and so no longer
    // matches its old name.
    int find(const refstring& name) const
    {
        for (size_t i = 0; i < lines.size(); i++)
            if (strcasecmp(lines[i].text.c_str(), name.c_str()) == 0)
                return static_cast<int>(i);
        return -1;
    }
};

// Empty when folderpath refuses the user; openlist turns that into -1.
std::string listpath(mailstorebase& store, const refstring& root, const refstring& user)
{
    refstring dir;
    if (!store.folderpath(dir, root, user, "", 0))
        return "";
    return str(dir) + "/subscribed.ctl";
}

// Splits the file into lines with their offsets: "Work\r\nNews\r\n" gives Work at 0 and News at 6.
// A last line without a line end still counts.
sublist readlist(int fd)
{
    sublist list;
    std::string all;
    char buffer[4096];
    ssize_t n;
    off_t at = 0;
    while ((n = pread(fd, buffer, sizeof buffer, at)) > 0) {
        all.append(buffer, static_cast<size_t>(n));
        at += n;
    }
    list.exists = true;
    size_t start = 0;
    while (start < all.size()) {
        size_t end = all.find('\n', start);
        if (end == std::string::npos)
            end = all.size();
        std::string text = all.substr(start, end - start);
        if (!text.empty() && text.back() == '\r')
            text.pop_back();
        // Cut in memory only: the next offset still follows from the full line in the file.
        if (text.size() > linemax)
            text.resize(linemax);
        list.lines.push_back(subline{static_cast<off_t>(start), text});
        start = end + 1;
    }
    return list;
}

// Opens (and holds) the list; fd -1 when it does not exist.
int openlist(const std::string& path, bool create)
{
    if (path.empty())
        return -1;
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC | (create ? O_CREAT : 0), 0600);
    // Waits for another holder and lasts until the caller closes the descriptor, so a lookup and
    // the write after it share one lock.
    if (fd >= 0)
        flock(fd, LOCK_EX);
    return fd;
}

// Judges by the list in memory, so a caller that changed the file must change the list too. Called
// before the descriptor is closed, with the lock still held.
void dropwhenempty(const std::string& path, const sublist& list)
{
    if (list.exists && !list.anylive())
        unlink(path.c_str());
}

bool plainname(const refstring& name)
{
    for (unsigned i = 0; i < name.length(); i++)
        if (name.c_str()[i] == '\r' || name.c_str()[i] == '\n' || name.c_str()[i] == 0)
            return false;
    return true;
}

} // namespace

// Appends to out in file order without clearing it; a missing list also answers 1.
int mailstore::listsubscriptions(stringlist& out, const refstring& root, const refstring& user)
{
    std::string path = listpath(*this, root, user);
    int fd = openlist(path, false);
    if (fd < 0)
        return 1;
    sublist list = readlist(fd);
    for (const subline& l : list.lines)
        if (!l.text.empty() && l.text[0] != '!' && l.text[0] != '#')
            out.pushback(rs(l.text));
    dropwhenempty(path, list);
    ::close(fd);
    return 1;
}

int mailstore::issubscribed(const refstring& root, const refstring& user, const refstring& name)
{
    std::string path = listpath(*this, root, user);
    int fd = openlist(path, false);
    if (fd < 0)
        return 0;
    sublist list = readlist(fd);
    int found = list.find(name) >= 0 ? 1 : 0;
    if (!found)
        dropwhenempty(path, list);
    ::close(fd);
    return found;
}

int mailstore::subscribe(const refstring& root, const refstring& user, const refstring& name)
{
    // A name with a line end would add lines of its own.
    if (!plainname(name))
        return 0;
    std::string path = listpath(*this, root, user);
    int fd = openlist(path, true);
    if (fd < 0)
        return 0;
    sublist list = readlist(fd);
    // An entry already there answers 0, just as a failure does.
    if (list.find(name) >= 0) {
        ::close(fd);
        return 0;
    }
    std::string line = str(name) + "\r\n";
    off_t end = lseek(fd, 0, SEEK_END);
    bool ok = end >= 0 && pwrite(fd, line.data(), line.size(), end) == static_cast<ssize_t>(line.size());
    ::close(fd);
    return ok ? 1 : 0;
}

int mailstore::unsubscribe(const refstring& root, const refstring& user, const refstring& name)
{
    // An empty name would match a blank line, and the mark would overwrite its line end.
    if (name.isempty())
        return 0;
    std::string path = listpath(*this, root, user);
    int fd = openlist(path, false);
    if (fd < 0)
        return 0;
    sublist list = readlist(fd);
    int at = list.find(name);
    if (at >= 0) {
        // The mark replaces the first byte, so "Work" becomes "!ork" and no other line moves. If
        // the write fails, the entry stays live and the answer is 0.
        if (pwrite(fd, "!", 1, list.lines[static_cast<size_t>(at)].offset) == 1)
            list.lines[static_cast<size_t>(at)].text[0] = '!';
        else
            at = -1;
    }
    dropwhenempty(path, list);
    ::close(fd);
    return at >= 0 ? 1 : 0;
}
