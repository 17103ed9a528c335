// Directory listings: the parent, the subdirectories and the files of the
// directory, each group in name order, with the directory's welcome and
// goodbye texts. Names and the URL are escaped for HTML, links encoded.
#include <algorithm>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/htmlescape.h"
#include "core/httpdate.h"
#include "core/pathcheck.h"
#include "core/urlcodec.h"
#include "platform/beneath.h"
#include "webnews/http/httpsession.h"

namespace {

// For a symbolic link, size and time are those of its target.
struct listentry {
    std::string name;
    uint64_t size;
    time_t time;
};

// Puts link and shown into the HTML as they are, so the caller must have encoded and escaped them.
std::string row(const std::string& link, const std::string& shown, uint64_t size, time_t t)
{
    char kb[32];
    // Whole kilobytes, rounded down: 1023 bytes show as 0 and 2047 as 1.
    std::snprintf(kb, sizeof kb, "%llu", static_cast<unsigned long long>(size / 1024));
    return "<tr><td><pre><a href=\"" + link + "\">" + shown + "</a></pre></td><td align=right><pre>" + kb +
           " Kb</pre></td><td align=right><pre>" + httpdate(t).c_str() + "</pre></td></tr>\n";
}

} // namespace

// Builds the whole page in memory before the head, because Content-Length needs its final size. If
// the directory cannot be read, the page still goes out, with the parent row alone.
void httpsession::servelisting()
{
    status = 200;
    std::vector<listentry> dirs, files;
    // closedir also closes the descriptor given to fdopendir, so it gets a duplicate: targetfd
    // must stay open for the fstat further down.
    int fd = ::fcntl(targetfd, F_DUPFD_CLOEXEC, 0);
    DIR* d = fd >= 0 ? ::fdopendir(fd) : nullptr;
    if (!d && fd >= 0)
        ::close(fd);
    while (dirent* e = d ? ::readdir(d) : nullptr) {
        std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
        struct stat sb;
        // Not following links lets the next test see them as links. An entry removed since readdir
        // returned it fails here and is left out.
        if (::fstatat(::dirfd(d), name.c_str(), &sb, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        if (S_ISLNK(sb.st_mode)) {
            // A link is shown only when it leads to something inside the root.
            int lfd = openbeneath(rootfd, relpath.empty() ? name : relpath + "/" + name, O_PATH);
            if (lfd < 0)
                continue;
            // Overwrites the link's own data with its target's, so the type test, size and time
            // below describe the target. O_PATH is enough for fstat and needs no read permission
            // on the file.
            bool ok = ::fstat(lfd, &sb) == 0;
            ::close(lfd);
            if (!ok)
                continue;
        }
        // Other types, such as sockets, pipes and devices, go in neither group and are not shown.
        if (S_ISDIR(sb.st_mode))
            dirs.push_back({name, 0, sb.st_mtime});
        else if (S_ISREG(sb.st_mode))
            files.push_back({name, static_cast<uint64_t>(sb.st_size), sb.st_mtime});
    }
    if (d)
        ::closedir(d);
    // Compares bytes, so "Zoo" comes before "apple".
    auto byname = [](const listentry& a, const listentry& b) { return a.name < b.name; };
    std::sort(dirs.begin(), dirs.end(), byname);
    std::sort(files.begin(), files.end(), byname);

    // A text file of the directory (welcome or goodbye) as preformatted text.
    auto message = [this](const char* key, const char* fallback) -> std::string {
        // A symbol that is missing or empty falls back to the default file name.
        std::string name;
        if (!findsymbol(key, name) || name.empty())
            name = fallback;
        if (!issaferelative(name))
            return "";
        // O_NONBLOCK keeps a FIFO of this name from blocking the open until a writer comes; the
        // regular file test below then turns it down.
        int mfd = openbeneath(rootfd, relpath.empty() ? name : relpath + "/" + name, O_RDONLY | O_NONBLOCK);
        if (mfd < 0)
            return "";
        struct stat sb;
        std::string text;
        if (::fstat(mfd, &sb) == 0 && S_ISREG(sb.st_mode)) {
            char buf[4096];
            ssize_t n;
            // The bound is tested before each read, so a long file is cut at no more than 65535 +
            // 4096 = 69631 bytes.
            while (text.size() < 65536 && (n = ::read(mfd, buf, sizeof buf)) > 0)
                text.append(buf, static_cast<size_t>(n));
        }
        ::close(mfd);
        if (text.empty())
            return "";
        if (text.back() != '\n')
            text += '\n';
        return "<p><pre>" + htmlescape(text) + "</pre></p>";
    };

    std::string shownurl = htmlescape(url);
    std::string body = "<html><head><title>Directory Listing - " + shownurl +
                       "</title></head><body bgcolor=#ffffff text=#000000><font face=\"sans-serif\">";
    body += message("/=WELCOME", "welcome.msg");
    body += "<h3>Directory Listing - " + shownurl + "</h3><center><table border=0 width=90%>";
    // back() needs at least one character, so encodedpath() must not return an empty string. The
    // added slash makes "/a" into "/a/", to which the names below are appended.
    std::string prefix = encodedpath();
    if (prefix.back() != '/')
        prefix += '/';
    struct stat self;
    time_t selftime = ::fstat(targetfd, &self) == 0 ? self.st_mtime : 0;
    body += row(prefix + "../", "../", 0, selftime);
    for (const listentry& e : dirs)
        body += row(prefix + urlencode(refstring(e.name.c_str())).c_str() + "/", htmlescape(e.name) + "/", 0, e.time);
    for (const listentry& e : files)
        body += row(prefix + urlencode(refstring(e.name.c_str())).c_str(), htmlescape(e.name), e.size, e.time);
    body += "</table></center><h3>End Listing</h3>";
    body += message("/=GOODBYE", "goodbye.msg");
    body += "</font></body></html>";

    std::string head = headstart(200);
    if (requestcount != 1)
        head += "Date: " + std::string(httpdate(time(nullptr)).c_str()) + "\r\n";
    head += "Content-Type: text/html\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    // A HEAD request gets the same Content-Length as a GET, without the body.
    if (!ishead)
        head += body;
    sendall(head);
}
