// File actions: write, append, log to, load and remove files below the
// script's root, and list a directory. Every name goes through scriptpath and
// is opened beneath the root; a refused name only logs.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <strings.h>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "core/dirscanner.h"
#include "core/htmlescape.h"
#include "platform/beneath.h"
#include "platform/nativepath.h"
#include "script/argpattern.h"
#include "script/scriptactions.h"
#include "script/scriptengine.h"

namespace {

// The native path of a script's file name; empty (and a log line) when refused.
std::string filepath(scriptengine& e, const char* action, const refstring& name)
{
    // The check runs on the script's own spelling of the name; only a path that passed it is
    // turned into native form. An empty string is the refusal signal for both splitpath and its
    // callers.
    refstring path = e.scriptpath(e.rootdir, name);
    if (path.isempty()) {
        e.debuglog("Script '" + e.runningscript + "': " + action + " refused the file name '" + name + "'");
        return std::string();
    }
    return nativepath(path.c_str());
}

// The script's root and a checked name's path below it; false (and a log
// line) when the name is refused.
bool splitpath(scriptengine& e, const char* action, const refstring& name, std::string& root, std::string& relative)
{
    std::string path = filepath(e, action, name);
    if (path.empty())
        return false;
    root = nativepath(e.rootdir.c_str());
    // The separator after the root must go too, so that the rest is relative. Root "/srv/w" has 6
    // characters and skips 7, while "/srv/w/" has 7 and skips 7: both turn "/srv/w/a/b.txt" into
    // "a/b.txt". The min below keeps substr from throwing when the path is shorter than the skip.
    size_t skip = root.empty() ? 0 : root.back() == '/' ? root.size() : root.size() + 1;
    relative = path.substr(std::min(skip, path.size()));
    // An empty root means the current directory. It is replaced only after skip was computed,
    // because "." would otherwise count as a prefix that the path does not have.
    if (root.empty())
        root = ".";
    return true;
}

// Takes over the descriptor and closes it. A descriptor of -1 is accepted and does nothing, so the
// actions can pass the result of openscriptfile straight in.
void writefile(int fd, const refstring& content)
{
    if (fd == -1)
        return;
    const char* data = content.c_str();
    size_t left = content.length();
    // write may take fewer bytes than asked, so the pointer and the rest move on by n until
    // nothing is left. An interrupted call is repeated; any other error ends the loop without a
    // report.
    while (left > 0) {
        ssize_t n = ::write(fd, data, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        data += n;
        left -= static_cast<size_t>(n);
    }
    ::close(fd);
}

// O_TRUNC empties an existing file at open, so a shorter new text leaves no tail of the old one.
constexpr int replaceflags = O_WRONLY | O_CREAT | O_TRUNC;
// With O_APPEND the kernel moves each write to the current end of the file, so runs logging to the
// same file do not write over each other's entries.
constexpr int appendflags = O_WRONLY | O_CREAT | O_APPEND;

// The 24 characters of ctime for a moment.
std::string ctimetext(int64_t moment)
{
    time_t t = (time_t)moment;
    char buf[32];
    // ctime_r gives null for a moment it cannot express; 24 blanks keep the columns of a log line
    // or listing in place.
    if (!ctime_r(&t, buf))
        return std::string(24, ' ');
    // ctime_r ends its text with a line feed, which the cut at 24 drops. Callers add their own
    // line end.
    return std::string(buf, 24);
}

// A time-stamped line appended in text mode: each LF written as CR LF.
void flogline(scriptengine& e, const char* action, const refstring& name, const refstring& value)
{
    int fd = openscriptfile(e, action, name, appendflags);
    if (fd == -1)
        return;
    // The entry is the 24 time characters, one blank, the value and a line end, built whole before
    // it is written.
    refstring line = refstring((ctimetext(e.now()) + " ").c_str());
    line += value;
    line += "\n";
    writefile(fd, line.replace("\n", "\r\n"));
}

std::vector<refstring> fields(const char* text, const char* pattern)
{
    std::vector<refstring> f;
    argpattern(text, pattern, f);
    return f;
}

} // namespace

// Shared by the actions that read or write a file. The caller owns the descriptor it gets; -1
// means there is nothing to read or write. The mode 0666 matters only when the flags create the
// file, and the umask still narrows it.
int openscriptfile(scriptengine& e, const char* action, const refstring& name, int flags)
{
    std::string root, relative;
    if (!splitpath(e, action, name, root, relative))
        return -1;
    return openbeneath(root, relative, flags, 0666);
}

// The argument gives only the file name; the content is the script variable b.
int fileaction(scriptengine& e, const char* text)
{
    auto f = fields(text, "file(%255[^)])");
    writefile(openscriptfile(e, "file(", e.prepared(f[0]), replaceflags), e.getvar("b"));
    return 0;
}

int appendaction(scriptengine& e, const char* text)
{
    auto f = fields(text, "append(%255[^)])");
    writefile(openscriptfile(e, "append(", e.prepared(f[0]), appendflags), e.getvar("b"));
    return 0;
}

int storeaction(scriptengine& e, const char* text)
{
    // The text comes first and the file name second. The first field ends at the first comma, so a
    // literal text cannot hold one.
    auto f = fields(text, "store(%255[^,], %1023[^)]");
    writefile(openscriptfile(e, "store(", e.prepared(f[1]), replaceflags), e.prepared(f[0]));
    return 0;
}

int storebinaction(scriptengine& e, const char* text)
{
    // The '$' belongs to the pattern, so f[0] is the bare variable name that getvar needs. Unlike
    // store(, the value is written as it stands in the variable, without going through prepared.
    auto f = fields(text, "storebin($%255[^,], %1023[^)]");
    writefile(openscriptfile(e, "storebin(", e.prepared(f[1]), replaceflags), e.getvar(f[0]));
    return 0;
}

int flogaction(scriptengine& e, const char* text)
{
    auto f = fields(text, "flog(%255[^,], %1023[^)]");
    flogline(e, "flog(", e.prepared(f[1]), e.prepared(f[0]));
    return 0;
}

int flogbinaction(scriptengine& e, const char* text)
{
    auto f = fields(text, "flogbin($%255[^,], %1023[^)]");
    flogline(e, "flogbin(", e.prepared(f[1]), e.getvar(f[0]));
    return 0;
}

int loadaction(scriptengine& e, const char* text)
{
    auto f = fields(text, "load($%255[^,], %1023[^)]");
    std::string content;
    // O_NONBLOCK lets the open of a FIFO without a writer return at once instead of hanging the
    // script; O_NOCTTY keeps a terminal device from becoming the process's controlling terminal.
    int fd = openscriptfile(e, "load(", e.prepared(f[1]), O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (fd != -1) {
        char piece[8192];
        ssize_t n;
        // Only an interrupted read is repeated. End of file and any other error both end the loop,
        // and the bytes read so far are kept.
        while ((n = ::read(fd, piece, sizeof piece)) > 0 || (n < 0 && errno == EINTR))
            if (n > 0)
                content.append(piece, static_cast<size_t>(n));
        ::close(fd);
    }
    // Set even when the file was refused or not opened: the variable then becomes empty and #
    // becomes 0, so no value from an earlier load lingers.
    e.setvar(f[0], refstring(content.data(), content.size()));
    e.setvar("#", formatnumber((double)content.size()));
    return 0;
}

int removeaction(scriptengine& e, const char* text)
{
    auto f = fields(text, "remove(%1023[^)]");
    std::string root, relative, leaf;
    if (!splitpath(e, "remove(", e.prepared(f[0]), root, relative))
        return 0;
    // The folder is found beneath the root; the name itself is never followed.
    int rootfd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    // Yields the descriptor of the folder holding the name and puts the last part of the name into
    // leaf, so the removal below works on that folder and not on a path walked a second time.
    int parent = rootfd == -1 ? -1 : openparentbeneath(rootfd, relative, leaf);
    if (parent != -1) {
        // unlinkat without flags removes anything but a directory, for which Linux answers EISDIR.
        // The second call then removes the directory, which succeeds only when it is empty.
        if (::unlinkat(parent, leaf.c_str(), 0) != 0 && errno == EISDIR)
            ::unlinkat(parent, leaf.c_str(), AT_REMOVEDIR);
        ::close(parent);
    }
    if (rootfd != -1)
        ::close(rootfd);
    return 0;
}

int dirlistaction(scriptengine& e, const char* text)
{
    auto f = fields(text, "dirlist($%255[^,], %255[^)])");
    refstring base = e.scriptpath(e.rootdir, e.prepared(f[1]));
    if (base.isempty()) {
        e.debuglog("Script '" + e.runningscript + "': dirlist( refused the directory name");
        return 0;
    }
    refstring type = e.getvar("y");
    // Only the start is compared, ignoring case, so "text/html; charset=utf-8" counts as HTML too.
    bool html = strncasecmp(type.c_str(), "text/html", 9) == 0 ||
                strncasecmp(type.c_str(), "multipart/alternative", 21) == 0;
    std::string root = nativepath(base.c_str());
    // Without trailing slashes the names below can be cut at root.size() + 1, which is the root
    // and one separator. A lone "/" is kept.
    while (root.size() > 1 && root.back() == '/')
        root.pop_back();

    // The directory itself, then every subdirectory below it.
    std::vector<std::string> directories{root};
    dirscan subdirs;
    subdirs.scan(refstring((root + "/*").c_str()), dirscan::dirsbefore, 1);
    dirscanresult r;
    while (subdirs.next(r))
        directories.push_back(r.path.c_str());

    std::string value = "FILE INDEX:\r\n\r\n";
    for (const std::string& directory : directories) {
        dirscan files;
        files.scan(refstring((directory + "/*").c_str()), dirscan::files, 0);
        while (files.next(r)) {
            // Files of subdirectories keep their folder in the name: with root "/srv/w/docs",
            // "/srv/w/docs/sub/a.txt" is listed as "sub/a.txt".
            std::string name = std::string(r.path.c_str()).substr(root.size() + 1);
            std::string shown = html ? htmlescape(name) : name;
            if (html)
                value += "<pre> <a href=\"mailto:" + htmlescape(std::string(e.recipient.c_str())) +
                         "?subject=get+" + shown + "\">";
            value += shown;
            if (html)
                value += "</a>";
            value += ' ';
            // Pads by the plain name, since the escaped one is longer than what a reader sees.
            // With the blanks before and after, a name of 10 gets 1 + 20 + 1 and one of 29 gets 1
            // + 1 + 1, so the size column starts at 32 for both. Names over 30 get just the two
            // blanks and push the column to the right.
            size_t fill = name.size() < 29 ? 30 - name.size() : name.size() <= 30 ? 1 : 0;
            value.append(fill, ' ');
            value += ' ';
            char size[32];
            // Whole kilobytes, rounded down: 1023 bytes show as 0 and 2048 as 2.
            snprintf(size, sizeof size, "%8ld", (long)(r.size / 1024));
            value += size;
            value += "K   ";
            value += ctimetext(r.time) + "\n";
            if (html)
                value += "</pre>";
        }
    }
    value += "\r\n";
    e.setvar(f[0], refstring(value.c_str()));
    return 0;
}
