// What a resolved GET, HEAD or POST gets: the redirect to an index file, a
// directory listing, a file (whole, conditional or by byte ranges) or 404.
#include <cstdio>
#include <ctime>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/configfile.h"
#include "core/httpdate.h"
#include "webnews/http/byteranges.h"
#include "webnews/http/httpsession.h"

namespace {

const char* const upgradeline = "Upgrade: TLS/1.0, HTTP/1.1\r\n";

// A strong validator that changes with the file: its modification time to
// the nanosecond and its size.
std::string entitytag(time_t seconds, long nanoseconds, uint64_t size)
{
    char tag[80];
    std::snprintf(tag, sizeof tag, "\"%llx.%lx-%llx\"", static_cast<unsigned long long>(seconds),
                  static_cast<unsigned long>(nanoseconds), static_cast<unsigned long long>(size));
    return tag;
}

} // namespace

const std::string* httpsession::headervalue(const char* key) const
{
    auto it = headermap.find(key);
    return it == headermap.end() ? nullptr : &it->second;
}

std::string httpsession::contenttypeof(const std::string& path)
{
    size_t slash = path.rfind('/');
    size_t dot = path.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
        return "application/octet-stream";
    std::string ext = path.substr(dot);
    std::string mapped;
    if (findsymbol("MIME" + ext, mapped) && !mapped.empty())
        return mapped;
    static const struct {
        const char* ext;
        const char* type;
    } table[] = {
        {".html", "text/html"},       {".htm", "text/html"},         {".stm", "text/html"},
        {".shtml", "text/html"},      {".css", "text/css"},          {".gif", "image/gif"},
        {".jpg", "image/jpeg"},       {".jpeg", "image/jpeg"},       {".png", "image/png"},
        {".txt", "text/plain"},       {".mp3", "audio/mpeg"},        {".mpg", "video/mpeg"},
        {".mov", "video/quicktime"},  {".au", "audio/basic"},        {".ps", "application/postscript"},
        {".pdf", "application/pdf"},  {".sdp", "application/sdp"},
    };
    for (const auto& t : table)
        if (strcasecmp(ext.c_str(), t.ext) == 0)
            return t.type;
    std::string ssi = config->setting(&configsettings::SSI).c_str();
    if (!ssi.empty() && strcasecmp(ext.c_str(), ssi.c_str()) == 0)
        return "text/html";
    return "application/octet-stream";
}

void httpsession::serveget()
{
    // A POST body is not wanted by a file: drop it before the answer (a
    // gateway reads it).
    if (!(isgateway && fileexists))
        finishbody();
    if (!incgibin && direxists && fileexists && indexfound) {
        status = 302;
        std::string page = fixedpage(302);
        std::string head = headstart(302);
        if (!tlson)
            head += upgradeline;
        head += "Content-Type: text/html\r\nLocation: " + url + "\r\nContent-Length: " + std::to_string(page.size()) +
                "\r\n\r\n";
        if (!ishead)
            head += page;
        sendall(head);
        return;
    }
    if (isgateway && fileexists) {
        servegateway();
        return;
    }
    // Every HTML page with SSIALL, else the SSI extension's pages.
    bool ssipage = isssi && contenttypeof(filepath) == "text/html";
    if (ssipage && fileexists) {
        servessi();
        return;
    }
    // A gateway or included page that is not there: its source is never sent.
    if (isgateway || ssipage) {
        sendfixed(404);
        return;
    }
    if (!fileexists && direxists && dirlistok) {
        servelisting();
        return;
    }
    if (fileexists && pathinfo.empty()) {
        servefile();
        return;
    }
    sendfixed(404);
}

void httpsession::servefile()
{
    std::string lastmodified = httpdate(filetime).c_str();
    std::string etag = entitytag(filetime, filetimensec, filesize);
    int code;
    // If-None-Match, when given, decides alone (RFC 9110 13.2.2).
    if (const std::string* nonematch = headervalue("HTTP_IF_NONE_MATCH"))
        code = !etag.empty() && etaglistmatches(*nonematch, etag) ? 304 : 200;
    else
        code = !ifmodifiedsince.empty() && ifmodifiedsince == lastmodified ? 304 : 200;
    // A range of a file that changed since the client's copy would be
    // glued to the old bytes: If-Range that does not match gets it whole.
    bool rangeapplies = rangeheader;
    if (const std::string* ifrange = headervalue("HTTP_IF_RANGE")) {
        bool istag = !ifrange->empty() && ((*ifrange)[0] == '"' || ifrange->rfind("W/", 0) == 0);
        rangeapplies = rangeheader && (istag ? !etag.empty() && *ifrange == etag : *ifrange == lastmodified);
    }
    std::vector<byterange> ranges;
    if (code == 200 && rangeapplies) {
        int verdict = parsebyterange(range, filesize, ranges, maxranges);
        if (verdict == rangesunsatisfiable) {
            sendfixed(416, "Content-Range: bytes */" + std::to_string(filesize) + "\r\n");
            return;
        }
        if (verdict == rangespartial)
            code = 206;
    }
    status = code;
    std::string type = contenttypeof(relpath);
    contenttype = type;
    std::string head = headstart(code);
    if (!etag.empty())
        head += "ETag: " + etag + "\r\n";
    if (!tlson)
        head += upgradeline;
    if (code == 304) {
        head += "Content-Length: 0\r\n\r\n";
        sendall(head);
        return;
    }
    head += "Last-Modified: " + lastmodified + "\r\n";

    if (ranges.size() > 1) {
        // Each part: its boundary, type, range and length lines, its bytes.
        char boundary[96];
        std::snprintf(boundary, sizeof boundary, "%lu.%lu.%lu_NEXT_PART", static_cast<unsigned long>(time(nullptr)),
                      static_cast<unsigned long>(clock()), static_cast<unsigned long>(sessionnumber));
        std::vector<std::string> partheads;
        uint64_t total = 0;
        for (const byterange& r : ranges) {
            uint64_t n = r.last - r.first + 1;
            std::string p = "\r\n--" + std::string(boundary) + "\r\nContent-Type: " + type +
                            "\r\nContent-Range: bytes " + std::to_string(r.first) + "-" + std::to_string(r.last) + "/" +
                            std::to_string(filesize) + "\r\nContent-Length: " + std::to_string(n) + "\r\n\r\n";
            total += p.size() + n;
            partheads.push_back(std::move(p));
        }
        std::string closing = "\r\n--" + std::string(boundary) + "--\r\n";
        total += closing.size();
        head += "Content-Type: multipart/byteranges; boundary=" + std::string(boundary) +
                "\r\nContent-Length: " + std::to_string(total) + "\r\n\r\n";
        if (ishead) {
            sendall(head);
            return;
        }
        bool ok = sendall(head, true);
        for (size_t i = 0; ok && i < ranges.size(); i++) {
            activitytime = now();
            ok = sendall(partheads[i], true) &&
                 sendfiledata(targetfd, ranges[i].first, ranges[i].last - ranges[i].first + 1);
        }
        if (!ok || !sendall(closing))
            keepalive = 0;
        return;
    }

    uint64_t first = 0, count = filesize;
    head += "Content-Type: " + type + "\r\n";
    if (code == 206) {
        first = ranges[0].first;
        count = ranges[0].last - ranges[0].first + 1;
        head += "Content-Range: bytes " + std::to_string(first) + "-" + std::to_string(ranges[0].last) + "/" +
                std::to_string(filesize) + "\r\n";
    }
    head += "Content-Length: " + std::to_string(count) + "\r\n\r\n";
    if (ishead || count == 0) {
        sendall(head);
        return;
    }
    if (count <= smallbody) {
        // Head and body in one write.
        size_t headsize = head.size();
        head.resize(headsize + count);
        ssize_t got = ::pread(targetfd, head.data() + headsize, count, static_cast<off_t>(first));
        if (got == static_cast<ssize_t>(count)) {
            if (!sendall(head))
                keepalive = 0;
            return;
        }
        head.resize(headsize);
    }
    // A file that ends early leaves the client short: the connection closes.
    if (!sendall(head, true) || !sendfiledata(targetfd, first, count))
        keepalive = 0;
}
