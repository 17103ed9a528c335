// PUT and DELETE of files below a document root. A PUT replaces the file
// only whole: the body goes to a temporary file beside it, which is synced
// and renamed into place before the answer; a body that ends early or a
// failed write leaves the old file as it was.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/configfile.h"
#include "core/wirenumber.h"
#include "platform/durablefile.h"
#include "platform/beneath.h"
#include "webnews/http/httpsession.h"

namespace {

// The directory part and the name of a relative path.
void splitname(const std::string& rel, std::string& dir, std::string& name)
{
    size_t slash = rel.rfind('/');
    dir = slash == std::string::npos ? "" : rel.substr(0, slash);
    name = slash == std::string::npos ? rel : rel.substr(slash + 1);
}

// Copies the whole of `from` into `to` from the start.
bool copyall(int from, int to)
{
    char buf[65536];
    off_t at = 0;
    for (;;) {
        ssize_t n = ::pread(from, buf, sizeof buf, at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        if (!writeall(to, buf, static_cast<size_t>(n)))
            return false;
        at += n;
    }
}

} // namespace

void httpsession::serveput()
{
    // A target that a gateway would run is never written through the web.
    if (!relpath.empty())
        scriptkind();
    if (isgateway) {
        sendfixed(405);
        return;
    }
    if (!pathinfo.empty()) {
        // The path runs through a file: there is no such place to write.
        keepalive = 0;
        sendfixed(409);
        return;
    }
    std::string dir, name;
    splitname(relpath, dir, name);
    int dirfd = rootfd < 0 || name.empty() || direxists ? -1 : openbeneath(rootfd, dir, O_RDONLY | O_DIRECTORY);
    if (dirfd < 0) {
        keepalive = 0;
        sendfixed(409);
        return;
    }
    // Content-Range: the body replaces those bytes, the others stay.
    uint64_t first = 0;
    if (!contentrange.empty()) {
        size_t dash = contentrange.find('-');
        if (dash == std::string::npos || !parsedecimal(std::string_view(contentrange).substr(0, dash), first)) {
            ::close(dirfd);
            keepalive = 0;
            sendfixed(400);
            return;
        }
    }
    // A start past the end would leave a hole of any size (as FTP REST
    // past the end, refused); what the file grows to counts against SIZELIMIT.
    uint64_t oldsize = fileexists ? filesize : 0;
    if (!contentrange.empty() && first > oldsize) {
        ::close(dirfd);
        sendfixed(416, "Content-Range: bytes */" + std::to_string(oldsize) + "\r\n");
        return;
    }
    uint64_t resulting = contentrange.empty() ? contentlength : std::max(oldsize, first + contentlength);
    if (config->SIZELIMIT && resulting > config->SIZELIMIT) {
        ::close(dirfd);
        sendfixed(413);
        return;
    }
    int code = fileexists ? 200 : 201;
    durablewriter out;
    bool ok = out.open(dirfd, name, 0644);
    if (ok && !contentrange.empty() && fileexists)
        ok = copyall(targetfd, out.fd());
    if (ok && first > 0)
        ok = ::lseek(out.fd(), static_cast<off_t>(first), SEEK_SET) != -1;
    bool complete = true;
    char buf[65536];
    while (bodyleft > 0) {
        int n = readbody(buf, static_cast<size_t>(std::min<uint64_t>(bodyleft, sizeof buf)));
        if (n <= 0) {
            complete = false;
            break;
        }
        bodyleft -= static_cast<uint64_t>(n);
        activitytime = now();
        if (ok && !out.write(buf, static_cast<size_t>(n)))
            ok = false;
    }
    if (ok && complete)
        ok = out.commit();
    else
        out.abandon();
    ::close(dirfd);
    if (!complete) {
        // The client went away or stalled: nothing was stored.
        keepalive = 0;
        bodyleft = 0;
        sendfixed(500);
        return;
    }
    if (!ok) {
        debuglog(refstring(("PUT of '" + filepath + "' failed: " + std::strerror(errno)).c_str()));
        sendfixed(500);
        return;
    }
    status = code;
    std::string page = fixedpage(200);
    std::string head = headstart(code, "OK");
    head += "Content-Length: " + std::to_string(page.size()) + "\r\n\r\n" + page;
    sendall(head);
}

void httpsession::servedelete()
{
    scriptkind();
    if (isgateway) {
        sendfixed(405);
        return;
    }
    finishbody();
    if ((!fileexists && !direxists) || rootfd < 0 || !pathinfo.empty()) {
        sendfixed(404);
        return;
    }
    std::string dir, name;
    splitname(relpath, dir, name);
    int dirfd = name.empty() ? -1 : openbeneath(rootfd, dir, O_RDONLY | O_DIRECTORY);
    if (dirfd < 0) {
        sendfixed(409);
        return;
    }
    int r = ::unlinkat(dirfd, name.c_str(), direxists ? AT_REMOVEDIR : 0);
    int err = errno;
    if (r == 0)
        ::fsync(dirfd);
    ::close(dirfd);
    if (r != 0) {
        // A directory that still holds files stays, and the client is told.
        sendfixed(err == ENOTEMPTY || err == EEXIST ? 409 : 500);
        return;
    }
    status = 200;
    std::string page = fixedpage(200);
    std::string head = headstart(200);
    head += "Content-Length: " + std::to_string(page.size()) + "\r\n\r\n" + page;
    sendall(head);
}
