// File actions: write, append, log to, load and remove files below the
// script's root, and list a directory. Every name goes through scriptpath; a
// refused name only logs.
#include <cstdio>
#include <cstring>
#include <string>
#include <strings.h>
#include <time.h>
#include <vector>

#include "core/dirscanner.h"
#include "core/htmlescape.h"
#include "platform/nativepath.h"
#include "script/argpattern.h"
#include "script/scriptactions.h"
#include "script/scriptengine.h"

namespace {

// The native path of a script's file name; empty (and a log line) when refused.
std::string filepath(scriptengine& e, const char* action, const refstring& name)
{
    refstring path = e.scriptpath(e.rootdir, name);
    if (path.isempty()) {
        e.debuglog("Script '" + e.runningscript + "': " + action + " refused the file name '" + name + "'");
        return std::string();
    }
    return nativepath(path.c_str());
}

void writefile(const std::string& path, const refstring& content, const char* mode)
{
    if (path.empty())
        return;
    FILE* f = fopen(path.c_str(), mode);
    if (!f)
        return;
    fwrite(content.c_str(), 1, content.length(), f);
    fclose(f);
}

// The 24 characters of ctime for a moment.
std::string ctimetext(int64_t moment)
{
    time_t t = (time_t)moment;
    char buf[32];
    if (!ctime_r(&t, buf))
        return std::string(24, ' ');
    return std::string(buf, 24);
}

// A time-stamped line appended in text mode: each LF written as CR LF.
void flogline(scriptengine& e, const std::string& path, const refstring& value)
{
    refstring line = refstring((ctimetext(e.now()) + " ").c_str());
    line += value;
    line += "\n";
    writefile(path, line.replace("\n", "\r\n"), "ab");
}

std::vector<refstring> fields(const char* text, const char* pattern)
{
    std::vector<refstring> f;
    argpattern(text, pattern, f);
    return f;
}

} // namespace

int fileaction(scriptengine& e, const char* text)
{
    auto f = fields(text, "file(%255[^)])");
    writefile(filepath(e, "file(", e.prepared(f[0])), e.getvar("b"), "wb");
    return 0;
}

int appendaction(scriptengine& e, const char* text)
{
    auto f = fields(text, "append(%255[^)])");
    writefile(filepath(e, "append(", e.prepared(f[0])), e.getvar("b"), "ab");
    return 0;
}

int storeaction(scriptengine& e, const char* text)
{
    auto f = fields(text, "store(%255[^,], %1023[^)]");
    writefile(filepath(e, "store(", e.prepared(f[1])), e.prepared(f[0]), "wb");
    return 0;
}

int storebinaction(scriptengine& e, const char* text)
{
    auto f = fields(text, "storebin($%255[^,], %1023[^)]");
    writefile(filepath(e, "storebin(", e.prepared(f[1])), e.getvar(f[0]), "wb");
    return 0;
}

int flogaction(scriptengine& e, const char* text)
{
    auto f = fields(text, "flog(%255[^,], %1023[^)]");
    std::string path = filepath(e, "flog(", e.prepared(f[1]));
    if (!path.empty())
        flogline(e, path, e.prepared(f[0]));
    return 0;
}

int flogbinaction(scriptengine& e, const char* text)
{
    auto f = fields(text, "flogbin($%255[^,], %1023[^)]");
    std::string path = filepath(e, "flogbin(", e.prepared(f[1]));
    if (!path.empty())
        flogline(e, path, e.getvar(f[0]));
    return 0;
}

int loadaction(scriptengine& e, const char* text)
{
    auto f = fields(text, "load($%255[^,], %1023[^)]");
    std::string path = filepath(e, "load(", e.prepared(f[1]));
    std::string content;
    if (FILE* in = path.empty() ? nullptr : fopen(path.c_str(), "rb")) {
        char piece[1024];
        size_t n;
        while ((n = fread(piece, 1, sizeof piece, in)) > 0)
            content.append(piece, n);
        fclose(in);
    }
    e.setvar(f[0], refstring(content.data(), content.size()));
    e.setvar("#", formatnumber((double)content.size()));
    return 0;
}

int removeaction(scriptengine& e, const char* text)
{
    auto f = fields(text, "remove(%1023[^)]");
    std::string path = filepath(e, "remove(", e.prepared(f[0]));
    if (!path.empty())
        ::remove(path.c_str());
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
    bool html = strncasecmp(type.c_str(), "text/html", 9) == 0 ||
                strncasecmp(type.c_str(), "multipart/alternative", 21) == 0;
    std::string root = nativepath(base.c_str());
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
            std::string name = std::string(r.path.c_str()).substr(root.size() + 1);
            std::string shown = html ? htmlescape(name) : name;
            if (html)
                value += "<pre> <a href=\"mailto:" + htmlescape(std::string(e.recipient.c_str())) +
                         "?subject=get+" + shown + "\">";
            value += shown;
            if (html)
                value += "</a>";
            value += ' ';
            size_t fill = name.size() < 29 ? 30 - name.size() : name.size() <= 30 ? 1 : 0;
            value.append(fill, ' ');
            value += ' ';
            char size[32];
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
